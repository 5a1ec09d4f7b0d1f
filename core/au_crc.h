#pragma once
// Access-unit CRC of a DAB+ audio super frame: CRC-16, polynomial 0x1021 (x^16 + x^12 + x^5 + 1),
// register preset 0xFFFF, bits most significant first, no reflection. The stored CRC is the one's
// complement of the register, high byte first ("123456789" gives 0xD64E).
//
//   AU bytes ............................ | CRC hi | CRC lo |
//   <------------- length ------------->  ~register, MSB first
//
// Definition, bit by bit: for each bit of each byte, most significant first, feedback = bit XOR
// register bit 15; shift the register left by one; on feedback 1, XOR it with 0x1021. The
// computation actually used is chosen once from the CPU's features (carry-less multiply folding
// or slicing tables, core/detail/au_crc_paths.h) and gives that register for every input.

#include <cstdint>

// Runs the CRC register over `length` bytes starting from `init` and returns it, without the final
// inversion. A length of zero or below reads nothing and returns `init`.
std::uint16_t AuCrcRegister(const std::uint8_t* bytes, std::int32_t length,
                            std::uint16_t init = 0xFFFF);

// 1 when the two bytes at `crcBytes` equal the complemented register over the `length` bytes at
// `unitBytes`, else 0. A length of zero or below reads no AU byte and passes exactly for 0x00 0x00.
// The caller guarantees that both CRC bytes, and the AU when `length` > 0, are readable.
std::uint8_t CheckAuCrc(const std::uint8_t* unitBytes, const std::uint8_t* crcBytes,
                        std::int32_t length);
