#pragma once
// Header firecode of a DAB+ audio super frame.
//
//   byte  0      1      2 .. 10                       11 ...
//        +------+------+-----------------------------+--------
//        | fire | code | byte 2 (rates/flags), AU table | AUs
//        +------+------+-----------------------------+--------
//         CRC-16 over bytes 2..10, generator
//         x^16+x^14+x^13+x^12+x^11+x^5+x^3+x^2+x+1 (0x782F), register preset 0,
//         no final inversion, most significant byte first.

#include <cstdint>
#include <span>

namespace korvo::input {

inline constexpr int kFirecodeHeaderBytes = 11;  // bytes 0..10 take part in the check

// The firecode register over `bytes` (preset 0, no inversion).
std::uint16_t FirecodeRegister(std::span<const std::uint8_t> bytes);

// True when bytes 0-1 hold the firecode of bytes 2..10. Fewer than 11 bytes, or bytes 0..10 all
// zero (which the code would accept, but which is what silence and padding look like), give false.
bool CheckFirecode(std::span<const std::uint8_t> superFrame);

// Writes the firecode of bytes 2..10 into bytes 0-1; does nothing for fewer than 11 bytes.
void WriteFirecode(std::span<std::uint8_t> superFrame);

}  // namespace korvo::input
