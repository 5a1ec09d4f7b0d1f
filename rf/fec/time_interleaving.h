#pragma once
// Time interleaving of the MSC over 16 CIFs: bit i of a sub-channel's logical frame r goes out in
// CIF r + kInterleavingDelay[i mod 16]. A receiver has logical frame r complete at CIF r + 15.
// Sub-channels start on CU boundaries (64 bits), so the index within the CIF works as well as the
// index within the sub-channel.

#include <array>
#include <cstdint>

namespace korvo::rf {

inline constexpr int kInterleavingDepth = 16;
inline constexpr std::array<std::uint8_t, kInterleavingDepth> kInterleavingDelay{
    0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

}  // namespace korvo::rf
