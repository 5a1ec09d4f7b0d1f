#pragma once
// What happens between a transmitter and a cheap tuner, for tests, in this order: two-path
// Rayleigh fading with Doppler, a sample-clock offset (resampling), a carrier offset, white
// Gaussian noise, I/Q imbalance, a DC offset. Every random draw comes from `seed`.
//
// The SNR is the in-band one: signal power (the mean over the whole input, after fading) against
// the noise that falls within +-768 kHz, i.e. 1536/2048 of the white noise's power.

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "rf/source/sample_source.h"

namespace korvo::rf::test {

struct ChannelOptions {
    double snrDb = std::numeric_limits<double>::infinity();
    double carrierOffsetHz = 0;
    double clockOffsetPpm = 0;  // positive: the receiver takes more samples per second
    bool fading = false;        // two paths, each Rayleigh with a Jakes spectrum
    double dopplerHz = 0;
    double secondPathDelayUs = 0;
    double secondPathDb = -3;  // average power of the second path against the first
    Sample dcOffset{0, 0};
    double iqGainDb = 0;    // Q against I
    double iqPhaseDeg = 0;  // Q's phase error
    std::uint64_t seed = 1;
};

// The whole signal through the channel at once.
std::vector<Sample> ApplyChannel(std::span<const Sample> in, const ChannelOptions& options);

// `in` without [at, at + count).
std::vector<Sample> DropSamples(std::span<const Sample> in, std::size_t at, std::size_t count);

// a + b delayed by `delaySamples` and scaled by `gainDb` (a single-frequency network's two
// transmitters); as long as a.
std::vector<Sample> Superpose(std::span<const Sample> a, std::span<const Sample> b, double gainDb,
                              int delaySamples);

// A second transmitter of a single-frequency network made from a recording of the first: `in`
// with the TII carriers of every null symbol moved from identifier fromMain/fromSub to
// toMain/toSub, at the level and in the phase convention they had (each carrier of a pair with
// its own phase reference phase, or both with the lower one's, whichever the recording shows).
// Null symbols are found as the quietest kNullLength samples of each kFrameLength period, so
// the recording's clock must be the nominal one. Everything outside the null symbols is `in`.
std::vector<Sample> RecodeTii(std::span<const Sample> in, int fromMain, int fromSub, int toMain,
                              int toSub);

// White Gaussian noise of the given total power.
std::vector<Sample> Noise(std::size_t count, double power, std::uint64_t seed);

}  // namespace korvo::rf::test
