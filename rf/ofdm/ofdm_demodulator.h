#pragma once
// DAB transmission mode I: complex baseband at 2.048 Msps in, DemodulatedFrame out.
//
//   samples -> DC and I/Q balance -> null symbol (coarse timing) -> phase reference symbol
//   (integer carrier offset, fine timing) -> cyclic prefix (fractional carrier offset) -> per
//   symbol: carrier correction, FFT, coherent or differential QPSK detection, reliability
//   weights -> soft bits in frequency de-interleaved order -> DemodulatedFrame
//
// A frame is demodulated once the phase reference of the next frame has been found, so that
// its symbols lie between two measured positions: that gives the sample-clock offset and the
// check that no samples went missing inside it. The last frame of a stream has no phase
// reference after it: Finish delivers it when all its symbols came. A frame whose samples are
// known to be missing (SkipSamples) or whose end does not meet the next phase reference is not
// delivered; its index is skipped. Indices come from the
// sample positions, so a gap counts the frames it held; samples lost unannounced count right up
// to half a frame. After a loss the next null symbol is searched for, and the first whole frame
// after it is delivered.
//
// Sample-clock offsets move the FFT windows (and turn each symbol back by its fraction of a
// sample); the carrier spacing's mismatch itself is not resampled away, which at 200 ppm costs
// about as much as a carrier SNR of 16 dB at the band edges. Carrier offsets are searched over
// +-maxCarrierOffsetHz; the SNR reads at most 60 dB.
//
// TII: per sub-identifier, the four groups whose carriers average twice the null's noise
// floor over tiiFrames frames name the main identifier; level from those carriers' power,
// delay from the pairs' phase steps refined on the phase reference's impulse response (within
// 32 samples of that estimate, so transmitters closer than that in delay can be confused).
// Of two transmitters with one sub-identifier only a clearly (twice) stronger one is named.
//
// Soft bits, per frame from one of two detectors, whichever has the lower noise against its
// signal over the frame: coherent detection against a channel estimate from the phase reference
// that follows the frame by decisions (ofdm/coherent_detector.h; about 2 dB more sensitive on
// a still channel), or differential detection, which follows a channel that changes from one
// symbol to the next (fast fading). Differential: Re/Im of the differential product, weighted
// per carrier by 2a/s^2 (a the mean amplitude of the carrier's differential products, s^2 their
// spread across the decision boundary, both averaged over the frame and the frame before).
// Coherent: max-log likelihood ratios weighted by the carrier's smoothed noise. Either is then
// scaled so that the mean magnitude over the frame is kSoftBitMeanMagnitude, clipped to +-127.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "rf/ofdm/demodulated_frame.h"
#include "rf/source/sample_source.h"

namespace korvo::rf {

struct TiiTransmitter {
    int main;        // 0..69
    int sub;         // 0..23
    double levelDb;  // relative to the strongest transmitter heard (0 for that one)
    double delayUs;  // arrival relative to the strongest transmitter (positive: later)
};

struct OfdmStats {
    bool synced = false;
    double snrDb = 0;            // in-band signal against the null symbol's noise floor
    double carrierOffsetHz = 0;  // the signal sits this far above the tuned frequency
    double clockOffsetPpm = 0;   // the sample clock runs this much fast against the signal's
    std::uint64_t syncLosses = 0;
    std::uint64_t framesDelivered = 0;
    std::uint64_t framesLost = 0;  // index gaps between delivered frames
    std::vector<TiiTransmitter> tii;
};

constexpr int kSoftBitMeanMagnitude = 32;

class OfdmDemodulator {
  public:
    struct Options {
        // Only 2,048,000 is demodulated; with another rate the demodulator never syncs.
        double sampleRate = 2048000;
        // How far the integer carrier search reaches on either side.
        double maxCarrierOffsetHz = 110000;
        // Frames of null symbols averaged before TII is reported.
        int tiiFrames = 8;
    };

    explicit OfdmDemodulator(const Options& options);
    ~OfdmDemodulator();
    OfdmDemodulator(const OfdmDemodulator&) = delete;
    OfdmDemodulator& operator=(const OfdmDemodulator&) = delete;

    // Feeds samples in any chunk size (empty is fine); calls `onFrame` for each frame
    // demodulated, on this thread, before returning. Any values are accepted: silence, noise,
    // NaN-free garbage and truncated streams only keep it from syncing.
    void Push(std::span<const Sample> samples,
              const std::function<void(const DemodulatedFrame&)>& onFrame);
    // The stream has ended: the frame under way is demodulated and passed to `onFrame` if all
    // its symbols came (at the clock measured so far), though no phase reference follows it to
    // confirm its end; a frame cut short, or one over samples known to be missing, is not.
    // Finish again, or Push that continues the stream, does not deliver that frame twice.
    void Finish(const std::function<void(const DemodulatedFrame&)>& onFrame);
    // `count` samples are known to be missing here (a USB overrun): the frame timing carries
    // across the gap, and the frames that overlap it are counted as lost.
    void SkipSamples(std::uint64_t count);
    // A snapshot; safe to call from another thread while Push runs.
    OfdmStats Stats() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvo::rf
