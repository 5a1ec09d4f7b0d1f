#pragma once
// A small DAB transmission mode I modulator for tests: bit frames in the order of
// DemodulatedFrame (75 data symbols of 3072 bits, p(l,n) after frequency interleaving) to
// complex baseband at 2.048 Msps, one 196,608-sample transmission frame at a time.
//
//   | null 2656 (zero, or the TII carriers) | PRS 2552 | symbol 2 | ... | symbol 76 |
//   each: cyclic prefix (504, the null's 608) + 2048 from the inverse FFT of 1536 carriers
//
// Carriers have unit magnitude before `rms` scales the time signal; both carriers of a TII pair
// take the phase reference's phase of the lower one, as the standard's TII symbol does.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rf/ofdm/demodulated_frame.h"
#include "rf/ofdm/fft.h"
#include "rf/source/sample_source.h"

namespace korvo::rf::test {

struct TiiCode {
    int main;  // 0..69
    int sub;   // 0..23
};

class OfdmModulator {
  public:
    struct Options {
        double rms = 0.25;  // of the symbols (the null is not counted)
        std::optional<TiiCode> tii;
    };
    explicit OfdmModulator(const Options& options);

    static constexpr std::size_t kFrameBits =
        static_cast<std::size_t>(kDataSymbols) * kBitsPerSymbol;

    // `bits` holds kFrameBits values, 0 or 1 (anything else counts as 1).
    void AppendFrame(std::span<const std::uint8_t> bits, std::vector<Sample>& out);
    // Soft bits: negative is 1, anything else 0.
    void AppendFrame(const DemodulatedFrame& frame, std::vector<Sample>& out);

  private:
    void AppendSymbol(const Sample* carriers, int prefix, std::vector<Sample>& out);

    Options options_;
    ofdm::Fft inverse_;
    ofdm::SampleBuffer bins_;
    ofdm::SampleBuffer time_;
    std::vector<Sample> carriers_;
    std::vector<std::uint8_t> bitScratch_;
};

// Random bits for kFrameBits x `frames`, from a seed.
std::vector<std::uint8_t> RandomBits(std::size_t count, std::uint64_t seed);

}  // namespace korvo::rf::test
