#pragma once
// The individual computations behind AuCrcRegister, by name, so that tests and benchmarks can run
// each one. Production code calls AuCrcRegister, which picks the fastest path this CPU supports.
//
// Every path computes exactly the same register value as the bit-by-bit definition in au_crc.h,
// for every length, start alignment and initial value.

#include <cstdint>

enum class AuCrcPath : std::uint8_t {
    kPortable,    // slicing-by-16 tables, any architecture
    kPclmul,      // x86-64 carry-less multiply folding, 128-bit lanes (PCLMULQDQ, SSE4.1)
    kVpclmul,     // x86-64 carry-less multiply folding, 256-bit lanes (VPCLMULQDQ, AVX2)
    kVpclmul512,  // the same, 512-bit lanes for long messages (VPCLMULQDQ, AVX-512F/BW/VL)
};

using AuCrcRegisterFn = std::uint16_t (*)(const std::uint8_t* bytes, std::int32_t length,
                                          std::uint16_t init);

// The path's computation, or nullptr when this build or this CPU cannot run it.
AuCrcRegisterFn AuCrcRegisterFunction(AuCrcPath path);

// The path AuCrcRegister uses on this CPU, fixed at the first call, and its computation.
AuCrcPath ChosenAuCrcPath();
AuCrcRegisterFn ChosenAuCrcRegisterFunction();

// CheckAuCrc with the given computation: 1 when the two bytes at `crcBytes` equal the complemented
// register over the `length` bytes at `unitBytes`. Lets a caller that checks several AUs look the
// computation up once.
inline std::uint8_t CheckAuCrcWith(AuCrcRegisterFn registerFn, const std::uint8_t* unitBytes,
                                   const std::uint8_t* crcBytes, std::int32_t length) {
    const auto crc = static_cast<std::uint16_t>(~registerFn(unitBytes, length, 0xFFFF));
    return (crcBytes[0] == (crc >> 8) && crcBytes[1] == (crc & 0xFF)) ? 1 : 0;
}

// "portable", "pclmul", "vpclmul" or "vpclmul512".
const char* AuCrcPathName(AuCrcPath path);

// The portable path on its own; the same contract as AuCrcRegister.
std::uint16_t AuCrcRegisterPortable(const std::uint8_t* bytes, std::int32_t length,
                                    std::uint16_t init);
