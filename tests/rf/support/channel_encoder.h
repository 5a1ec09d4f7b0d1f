#pragma once
// A small, plain DAB channel encoder for the tests: energy dispersal, the mother code,
// puncturing, time interleaving and the FIC, from ETI-NI frames or from synthetic CIFs to the
// DemodulatedFrames an ideal demodulator would give (soft bits of +/- a magnitude, with optional
// Gaussian noise). Written for clarity, not speed.

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "rf/fec/puncturing.h"
#include "rf/frame/subchannel_organisation.h"
#include "rf/ofdm/demodulated_frame.h"

namespace korvo::rf::test {

// Coded bits (0/1, padding included) of one block of bytes under `profile`, with or without
// energy dispersal first.
std::vector<std::uint8_t> EncodeBlock(std::span<const std::uint8_t> bytes,
                                      const PunctureProfile& profile, bool disperse = true);

// Soft bits for coded bits: +magnitude for 0, -magnitude for 1, plus noise of this standard
// deviation (0: none), clamped to -127..127.
class SoftBitChannel {
  public:
    SoftBitChannel(int magnitude, double noiseSigma, std::uint32_t seed = 1);
    SoftBit operator()(std::uint8_t bit);

  private:
    int magnitude_;
    double sigma_;
    std::mt19937 random_;
    std::normal_distribution<double> noise_{0.0, 1.0};
};

// Sub-channel descriptions as a FIG 0/1 would give them.
Subchannel EepSubchannel(int id, int startCu, EepOption option, int level, int sizeCu);
Subchannel UepSubchannel(int id, int startCu, int tableIndex);
// The description an ETI-NI stream header implies (start, TPL, STL), if any profile fits.
std::optional<Subchannel> SubchannelFromEti(int id, int startCu, int tpl, int stl);

// FIG 0/1 in one FIG (short or long form per sub-channel) and a FIB of FIGs with its CRC.
std::vector<std::uint8_t> Fig01(std::span<const Subchannel> subchannels);
std::vector<std::uint8_t> MakeFib(std::span<const std::uint8_t> figs);

struct CifContent {
    std::vector<std::uint8_t> fic;  // 96 bytes (3 FIBs)
    struct Stream {
        Subchannel sub;
        std::vector<std::uint8_t> bytes;  // BytesPerCif()
    };
    std::vector<Stream> streams;
};

// The FIC bytes and streams of an ETI-NI frame (6144 bytes); nothing when its header is unusable.
std::optional<CifContent> CifFromEti(std::span<const std::uint8_t> eti);

class ChannelEncoder {
  public:
    ChannelEncoder(int magnitude = 64, double noiseSigma = 0, std::uint32_t seed = 1);

    // One CIF in; every fourth completes a transmission frame, which is returned.
    std::unique_ptr<DemodulatedFrame> PushCif(const CifContent& cif);

  private:
    SoftBitChannel channel_;
    std::vector<std::vector<std::uint8_t>> history_;  // logical frames' MSC bits, 16 deep
    std::uint64_t cifCount_ = 0;
    std::uint64_t frameIndex_ = 0;
    std::unique_ptr<DemodulatedFrame> building_;
};

}  // namespace korvo::rf::test
