#pragma once
// Energy dispersal: every block of bits (the FIC's 768 bits of a CIF, a sub-channel's bits of a
// CIF) is XORed with the PRBS of x^9 + x^5 + 1 from a register of all ones, restarted per block:
//
//   p_i = p_i-5 XOR p_i-9,   the register holding p_-1 .. p_-9 = 1 at the start
//   first bits: 0000 0111 1011 1110 ...
//
// The same XOR scrambles and descrambles.

#include <cstdint>
#include <span>

namespace korvo::rf {

// The longest block: a whole CIF of 55296 bits.
inline constexpr int kMaxDispersalBytes = 6912;

// XORs the first bytes.size() bytes of the sequence into `bytes` (at most kMaxDispersalBytes;
// longer spans are dispersed only that far).
void ApplyEnergyDispersal(std::span<std::uint8_t> bytes);

// The sequence itself, packed MSB first.
std::span<const std::uint8_t, kMaxDispersalBytes> EnergyDispersalSequence();

}  // namespace korvo::rf
