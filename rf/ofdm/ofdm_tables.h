#pragma once
// The fixed tables of DAB transmission mode I that the demodulator and the test modulator share:
// the phase reference symbol, the frequency interleaver and the TII carrier patterns.
//
// Carriers are indexed k = -768..768 without 0; arrays over the 1536 carriers use the natural
// order i = 0..1535 (k = i - 768 for i < 768, k = i - 767 above), see CarrierOfIndex.

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>

#include "rf/ofdm/demodulated_frame.h"

namespace korvo::rf::ofdm {

constexpr int CarrierOfIndex(int i) {
    return i < kCarriers / 2 ? i - kCarriers / 2 : i - 767;
}
constexpr int IndexOfCarrier(int k) {
    return k < 0 ? k + kCarriers / 2 : k + 767;
}
// FFT bin of carrier k for a 2048-point transform (negative frequencies in the upper half).
constexpr int BinOfCarrier(int k) {
    return k < 0 ? k + kFftLength : k;
}

// re[i] + j im[i] = exp(j (phase + step k_i)) over the carriers in natural order, as eight
// independent recurrences over each half (k = -768..-1, then 1..768), so that the loop
// vectorises; inline, so that a caller built a second time for wider vectors has its own.
inline void FillCarrierRamp(double phase, double step, float* __restrict re, float* __restrict im) {
    constexpr int kLanes = 8;
    constexpr int kHalf = kCarriers / 2;
    const auto ar = static_cast<float>(std::cos(step * kLanes));
    const auto ai = static_cast<float>(std::sin(step * kLanes));
    for (const int half : {0, 1}) {
        const int firstCarrier = half == 0 ? -kHalf : 1;
        float lr[kLanes];
        float li[kLanes];
        for (int j = 0; j < kLanes; ++j) {
            lr[j] = static_cast<float>(std::cos(phase + step * (firstCarrier + j)));
            li[j] = static_cast<float>(std::sin(phase + step * (firstCarrier + j)));
        }
        float* __restrict outRe = re + half * kHalf;
        float* __restrict outIm = im + half * kHalf;
        for (int n = 0; n < kHalf; n += kLanes) {
            for (int j = 0; j < kLanes; ++j) {
                outRe[n + j] = lr[j];
                outIm[n + j] = li[j];
                const float nr = lr[j] * ar - li[j] * ai;
                li[j] = lr[j] * ai + li[j] * ar;
                lr[j] = nr;
            }
        }
    }
}

// Phase of the phase reference symbol on each carrier, in quarter turns (0..3), natural order.
const std::array<std::uint8_t, kCarriers>& PrsQuarterTurns();
// The phase reference symbol's unit-magnitude carriers, natural order.
const std::array<std::complex<float>, kCarriers>& PrsCarriers();

// Frequency interleaving: QPSK symbol n (0..1535) of a data symbol goes to carrier F(n).
const std::array<std::int16_t, kCarriers>& FrequencyInterleaver();

// Transmitter identification in the null symbol. Main identifier p (0..69) selects four of
// eight carrier groups b; sub-identifier c (0..23) the pair of adjacent carriers in each group:
//
//   k = base(q) + 2c + 48b and k + 1, base(q) = -768, -384, 1, 385 for the four quarters q
//
// so that each identifier occupies 4 groups x 4 quarters x 2 = 32 carriers.
constexpr int kTiiMainIds = 70;
constexpr int kTiiSubIds = 24;
constexpr int kTiiGroups = 8;
constexpr int kTiiQuarters = 4;
// Bit b of the result set: group b is on for main identifier p. Zero for p out of range.
std::uint8_t TiiGroupMask(int mainId);
// The main identifier whose groups are `mask`, or -1 when no identifier has that pattern.
int TiiMainIdOfMask(std::uint8_t mask);
// First carrier k of the pair of sub-identifier c, group b, quarter q.
constexpr int TiiFirstCarrier(int c, int b, int q) {
    constexpr int kBase[kTiiQuarters] = {-768, -384, 1, 385};
    return kBase[q] + 2 * c + 48 * b;
}

}  // namespace korvo::rf::ofdm
