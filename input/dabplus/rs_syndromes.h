#pragma once
// Syndromes of the interleaved RS(120,110) codewords of a DAB+ super frame: the fast, exact test
// that a codeword is intact. Codeword j of a 120*s-byte super frame is bytes j, j+s, ..., j+119s
// (row k = bytes k*s .. k*s+s-1 holds symbol k of every codeword). Its syndromes are
//
//   S_i = r(alpha^i) = sum over k = 0..119 of r_k * alpha^(i*(119-k)),   i = 0..9
//
// in GF(2^8) with the field polynomial 0x11D. They are all zero exactly when the received word is
// a codeword, which is when libfec's decoder would change nothing; only codewords with a nonzero
// syndrome need the decoder.
//
// Every path gives the same syndromes; the one used is chosen once from the CPU's features:
//   portable  one 256-entry multiply table per root, Horner's rule row by row
//   avx2      the same rule 16 or 32 codewords at a time: multiplying by a constant is two PSHUFB
//             lookups (x = hi*16 + lo: c*x = T_hi[hi] ^ T_lo[lo]); up to 16 codewords run rows
//             0-59 and 60-119 in the two halves of the register, joined as S = A*alpha^(60i) ^ B
//   gfni      the avx2 rule with each multiplication by a constant one GF2P8AFFINEQB (the
//             constant's 8x8 bit matrix), where the CPU has GFNI

#include <array>
#include <cstddef>
#include <cstdint>

#include "input/dabplus/rs_decoder.h"

namespace korvo::input {

inline constexpr std::size_t kRsSyndromeBatch = 32;  // codewords per call

struct RsSyndromes {
    // value[i][j]: syndrome S_i of codeword first + j. Entries from `count` on may hold anything.
    std::array<std::array<std::uint8_t, kRsSyndromeBatch>, kRsParitySymbols> value;
};

enum class RsSyndromePath : std::uint8_t {
    kPortable,  // any architecture
    kAvx2,      // x86-64 with AVX2
    kGfni,      // x86-64 with AVX2 and GFNI
};

// Computes the syndromes of codewords first .. first+count-1 of the 120*s-byte super frame at
// `superFrame` into *out, and returns a mask with bit j set when codeword first + j has a nonzero
// syndrome. The caller guarantees s >= 1, 1 <= count <= 32 and first + count <= s; nothing
// outside the 120*s bytes is read.
using RsSyndromeFn = std::uint32_t (*)(const std::uint8_t* superFrame, std::size_t s,
                                       std::size_t first, std::size_t count, RsSyndromes* out);

// The path's computation, or nullptr when this build or this CPU cannot run it.
RsSyndromeFn RsSyndromeFunction(RsSyndromePath path);
// The fastest path this CPU runs, fixed at the first call.
RsSyndromePath ChosenRsSyndromePath();
// "portable", "avx2" or "gfni".
const char* RsSyndromePathName(RsSyndromePath path);

}  // namespace korvo::input
