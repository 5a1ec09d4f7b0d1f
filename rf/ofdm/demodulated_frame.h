#pragma once
// What the OFDM demodulator hands to the channel decoder: one transmission frame of DAB
// transmission mode I, as soft bits in the order the transmitter's QPSK mapper took them.
//
//   96 ms frame: | null (2656) | PRS (2552) | FIC symbols 2..4 | MSC symbols 5..76 |
//   each symbol: 504-sample guard + 2048-sample FFT, 1536 carriers (k = -768..768, k != 0)
//
// For symbol l the demodulator undoes differential QPSK and frequency interleaving, so that bit
// n of the symbol's 3072 soft bits is p(l,n): n < 1536 from the real part of carrier F(n), n >=
// 1536 from the imaginary part of carrier F(n - 1536).
//
//   bits: | symbol 2 (3072) | symbol 3 | symbol 4 | symbol 5 ............ symbol 76 |
//         |<------ FIC: 9216 = 4 x 2304 ------->|<- MSC: 72 x 3072 = 4 CIFs x 55296 ->|

#include <array>
#include <cstdint>

namespace korvo::rf {

constexpr int kCarriers = 1536;
constexpr int kFftLength = 2048;
constexpr int kGuardLength = 504;
constexpr int kSymbolLength = kFftLength + kGuardLength;  // 2552
constexpr int kNullLength = 2656;
constexpr int kSymbolsPerFrame = 76;  // the phase reference and 75 data symbols
constexpr int kFrameLength = kNullLength + kSymbolsPerFrame * kSymbolLength;  // 196608
constexpr int kSampleRate = 2048000;
constexpr int kBitsPerSymbol = 2 * kCarriers;
constexpr int kFicSymbols = 3;
constexpr int kMscSymbols = 72;
constexpr int kDataSymbols = kFicSymbols + kMscSymbols;
constexpr int kCifsPerFrame = 4;
constexpr int kFicBitsPerCif = kFicSymbols * kBitsPerSymbol / kCifsPerFrame;  // 2304
constexpr int kCifBits = kMscSymbols * kBitsPerSymbol / kCifsPerFrame;         // 55296

// A soft bit: the sign is the decision (positive: 0, negative: 1, as the mapper's 1 - 2p), the
// magnitude the confidence; 0 says nothing is known (a lost symbol, a punctured position).
using SoftBit = std::int8_t;

struct DemodulatedFrame {
    // Transmission frames since the demodulator started, counting those it could not deliver,
    // so that index - previous index - 1 frames were lost in between.
    std::uint64_t index = 0;
    std::array<SoftBit, kDataSymbols * kBitsPerSymbol> bits{};

    const SoftBit* FicBits() const { return bits.data(); }
    const SoftBit* MscBits() const { return bits.data() + kFicSymbols * kBitsPerSymbol; }
};

}  // namespace korvo::rf
