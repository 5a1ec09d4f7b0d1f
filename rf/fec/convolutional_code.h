#pragma once
// The mother code of every DAB channel: rate 1/4, constraint length 7, generators 133, 171, 145
// and 133 (octal). For input bit a_i the encoder emits, in this order,
//
//   x0 = a_i ^ a_i-2 ^ a_i-3 ^ a_i-5 ^ a_i-6        (133)
//   x1 = a_i ^ a_i-1 ^ a_i-2 ^ a_i-3 ^ a_i-6        (171)
//   x2 = a_i ^ a_i-1 ^ a_i-4 ^ a_i-6                (145)
//   x3 = x0                                         (133)
//
// from a register that starts at zero. Every block (the FIC's 768 bits, a sub-channel's bits of
// one CIF) is followed by 6 zero tail bits, which bring the register back to zero: a block of N
// bits is 4 * (N + 6) mother-code bits.
//
// A 7-bit register value r holds a_i in bit 6 down to a_i-6 in bit 0; output k is the parity of
// r & kGenerators[k]. The decoder's state is the 6 most recent bits, r >> 1.

#include <array>
#include <cstdint>

namespace korvo::rf {

inline constexpr int kConstraintLength = 7;
inline constexpr int kStates = 64;
inline constexpr int kTailBits = 6;
inline constexpr int kMotherRate = 4;  // mother-code bits per input bit
inline constexpr std::array<std::uint8_t, 4> kGenerators{0133, 0171, 0145, 0133};

// The four output bits (x0 in bit 3 .. x3 in bit 0) for each 7-bit register value.
constexpr std::array<std::uint8_t, 128> MakeEncoderOutputs() {
    std::array<std::uint8_t, 128> table{};
    for (int reg = 0; reg < 128; ++reg) {
        int out = 0;
        for (const std::uint8_t g : kGenerators) {
            out = (out << 1) | (__builtin_popcount(static_cast<unsigned>(reg & g)) & 1);
        }
        table[static_cast<std::size_t>(reg)] = static_cast<std::uint8_t>(out);
    }
    return table;
}
inline constexpr std::array<std::uint8_t, 128> kEncoderOutputs = MakeEncoderOutputs();

}  // namespace korvo::rf
