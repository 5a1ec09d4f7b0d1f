#pragma once
// Soft-decision Viterbi decoding of the DAB mother code (rf/fec/convolutional_code.h) over a
// whole terminated block: the path metrics start in state 0, the traceback starts from state 0
// after the 6 tail bits, and runs once over the block, so the result is the maximum-likelihood
// path exactly (no truncation window).
//
// Input: 4 * (bits + 6) soft bits (positive: 0, negative: 1, 0: erased or punctured), in the
// encoder's output order x0 x1 x2 x3 per input bit. Output: `bits` decoded bits packed MSB first
// (bits is a multiple of 8). Ties between two paths go to the predecessor whose oldest bit is 0,
// on every path, so every path gives the same bits.
//
// Every path gives the same output; the one used is chosen once from the CPU's features:
//   portable  32-bit metrics, one butterfly at a time, without branches
//   avx2      16-bit metrics, all 64 states in four registers (states labelled newest bit
//             first, so that a butterfly reads states i and i + 32 from matching lanes and only
//             one interleave and one lane exchange per register sit on the loop's critical path),
//             branch metrics by PMADDUBSW, renormalised every 8 steps

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "rf/ofdm/demodulated_frame.h"

namespace korvo::rf {

enum class ViterbiPath : std::uint8_t {
    kPortable,  // any architecture
    kAvx2,      // x86-64 with AVX2
};

// True when this build and this CPU run the path.
bool ViterbiPathAvailable(ViterbiPath path);
// The fastest path this CPU runs, fixed at the first call.
ViterbiPath ChosenViterbiPath();
// "portable" or "avx2".
const char* ViterbiPathName(ViterbiPath path);

class ViterbiDecoder {
  public:
    // Blocks of up to `maxBits` input bits; the decision memory is taken here, once.
    explicit ViterbiDecoder(int maxBits, ViterbiPath path = ChosenViterbiPath());

    // Decodes a block of `bits` (a multiple of 8, at most maxBits) from 4 * (bits + 6) soft bits
    // into bits / 8 bytes at `out`. False, with nothing written, when bits is out of range.
    bool Decode(const SoftBit* soft, int bits, std::uint8_t* out);

    // Runs the add-compare-select over `steps` input bits and writes one 64-bit word of decisions
    // per step: bit T says that the state whose 6 bits reversed are T (newest bit in bit 0) came
    // from its predecessor with oldest bit 1.
    using ForwardFn = void (*)(const SoftBit* soft, int steps, std::uint64_t* decisions);

  private:
    int maxBits_;
    ForwardFn forward_;
    std::vector<std::uint64_t> decisions_;
};

// Encodes `bits` bits (packed MSB first) and the 6 tail bits into 4 * (bits + 6) mother-code
// bits, one per byte (0 or 1). For encoders and for re-encoding a decoded block.
void ConvolutionalEncode(const std::uint8_t* bytes, int bits, std::uint8_t* mother);

// Bit errors of the hard decisions at `soft` (4 * (bits + 6) soft bits) against the re-encoded
// block `bytes`; erased and punctured positions (0) are not counted. Returns {errors, compared}.
struct BitErrorCount {
    std::uint64_t errors = 0;
    std::uint64_t compared = 0;
};
BitErrorCount CountChannelBitErrors(const SoftBit* soft, const std::uint8_t* bytes, int bits);

}  // namespace korvo::rf
