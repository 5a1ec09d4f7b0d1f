#include "rf/ofdm/ofdm_tables.h"

#include <bit>
#include <cmath>

namespace korvo::rf::ofdm {
namespace {

// The phase reference symbol: carrier k in the block of 32 that starts at k' takes the phase
// (pi/2)(h[i][k - k'] + n).
struct PrsBlock {
    int firstCarrier;
    int i;
    int n;
};
constexpr PrsBlock kPrsBlocks[48] = {
    {-768, 0, 1}, {-736, 1, 2}, {-704, 2, 0}, {-672, 3, 1}, {-640, 0, 3}, {-608, 1, 2},
    {-576, 2, 2}, {-544, 3, 3}, {-512, 0, 2}, {-480, 1, 1}, {-448, 2, 2}, {-416, 3, 3},
    {-384, 0, 1}, {-352, 1, 2}, {-320, 2, 3}, {-288, 3, 3}, {-256, 0, 2}, {-224, 1, 2},
    {-192, 2, 2}, {-160, 3, 1}, {-128, 0, 1}, {-96, 1, 3},  {-64, 2, 1},  {-32, 3, 2},
    {1, 0, 3},    {33, 3, 1},   {65, 2, 1},   {97, 1, 1},   {129, 0, 2},  {161, 3, 2},
    {193, 2, 1},  {225, 1, 0},  {257, 0, 2},  {289, 3, 2},  {321, 2, 3},  {353, 1, 3},
    {385, 0, 0},  {417, 3, 2},  {449, 2, 1},  {481, 1, 3},  {513, 0, 3},  {545, 3, 3},
    {577, 2, 3},  {609, 1, 0},  {641, 0, 3},  {673, 3, 0},  {705, 2, 1},  {737, 1, 1},
};
constexpr std::uint8_t kPrsH[4][32] = {
    {0, 2, 0, 0, 0, 0, 1, 1, 2, 0, 0, 0, 2, 2, 1, 1,
     0, 2, 0, 0, 0, 0, 1, 1, 2, 0, 0, 0, 2, 2, 1, 1},
    {0, 3, 2, 3, 0, 1, 3, 0, 2, 1, 2, 3, 2, 3, 3, 0,
     0, 3, 2, 3, 0, 1, 3, 0, 2, 1, 2, 3, 2, 3, 3, 0},
    {0, 0, 0, 2, 0, 2, 1, 3, 2, 2, 0, 2, 2, 0, 1, 3,
     0, 0, 0, 2, 0, 2, 1, 3, 2, 2, 0, 2, 2, 0, 1, 3},
    {0, 1, 2, 1, 0, 3, 3, 2, 2, 3, 2, 1, 2, 1, 3, 2,
     0, 1, 2, 1, 0, 3, 3, 2, 2, 3, 2, 1, 2, 1, 3, 2},
};

std::array<std::uint8_t, kCarriers> MakePrsQuarterTurns() {
    std::array<std::uint8_t, kCarriers> turns{};
    for (const PrsBlock& block : kPrsBlocks) {
        for (int j = 0; j < 32; ++j) {
            const int k = block.firstCarrier + j;
            turns[IndexOfCarrier(k)] = static_cast<std::uint8_t>((kPrsH[block.i][j] + block.n) & 3);
        }
    }
    return turns;
}

std::array<std::int16_t, kCarriers> MakeFrequencyInterleaver() {
    std::array<std::int16_t, kCarriers> table{};
    int pi = 0;
    int n = 0;
    for (int i = 0; i < kFftLength; ++i) {
        if (i > 0) {
            pi = (13 * pi + 511) % kFftLength;
        }
        if (pi >= 256 && pi <= 1792 && pi != 1024) {
            table[n++] = static_cast<std::int16_t>(pi - 1024);
        }
    }
    return table;
}

// The 70 patterns of four groups out of eight, in ascending order with group 0 as the most
// significant bit of the written pattern (pattern 0 is groups 4..7).
std::array<std::uint8_t, kTiiMainIds> MakeTiiMasks() {
    std::array<std::uint8_t, kTiiMainIds> masks{};
    int p = 0;
    for (int written = 0; written < 256; ++written) {
        if (std::popcount(static_cast<unsigned>(written)) != 4) {
            continue;
        }
        std::uint8_t mask = 0;
        for (int b = 0; b < kTiiGroups; ++b) {
            if (written & (0x80 >> b)) {
                mask = static_cast<std::uint8_t>(mask | (1u << b));
            }
        }
        masks[p++] = mask;
    }
    return masks;
}

const std::array<std::uint8_t, kTiiMainIds>& TiiMasks() {
    static const std::array<std::uint8_t, kTiiMainIds> masks = MakeTiiMasks();
    return masks;
}

}  // namespace

const std::array<std::uint8_t, kCarriers>& PrsQuarterTurns() {
    static const std::array<std::uint8_t, kCarriers> turns = MakePrsQuarterTurns();
    return turns;
}

const std::array<std::complex<float>, kCarriers>& PrsCarriers() {
    static const std::array<std::complex<float>, kCarriers> carriers = [] {
        constexpr std::complex<float> kTurns[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
        std::array<std::complex<float>, kCarriers> out{};
        for (int i = 0; i < kCarriers; ++i) {
            out[i] = kTurns[PrsQuarterTurns()[i]];
        }
        return out;
    }();
    return carriers;
}

const std::array<std::int16_t, kCarriers>& FrequencyInterleaver() {
    static const std::array<std::int16_t, kCarriers> table = MakeFrequencyInterleaver();
    return table;
}

std::uint8_t TiiGroupMask(int mainId) {
    if (mainId < 0 || mainId >= kTiiMainIds) {
        return 0;
    }
    return TiiMasks()[mainId];
}

int TiiMainIdOfMask(std::uint8_t mask) {
    for (int p = 0; p < kTiiMainIds; ++p) {
        if (TiiMasks()[p] == mask) {
            return p;
        }
    }
    return -1;
}

}  // namespace korvo::rf::ofdm
