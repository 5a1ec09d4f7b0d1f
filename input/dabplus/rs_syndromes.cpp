#include "input/dabplus/rs_syndromes.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KORVO_RS_X86 1
#include <immintrin.h>
#else
#define KORVO_RS_X86 0
#endif

namespace korvo::input {
namespace {

constexpr std::size_t kRows = kRsCodewordSymbols;
constexpr std::size_t kHalfRows = kRows / 2;

// Carry-less product in GF(2^8), reduced by the field polynomial 0x11D.
constexpr std::uint8_t GfMul(unsigned a, unsigned b) {
    unsigned product = 0;
    while (b != 0) {
        if (b & 1) {
            product ^= a;
        }
        a <<= 1;
        if (a & 0x100) {
            a ^= 0x11D;
        }
        b >>= 1;
    }
    return static_cast<std::uint8_t>(product);
}

constexpr std::uint8_t AlphaPower(int exponent) {
    std::uint8_t power = 1;
    for (int e = 0; e < exponent; ++e) {
        power = GfMul(power, 2);
    }
    return power;
}

// Table lookups gain nothing from GCC's packing of neighbouring bytes into vector registers, which
// made this loop a fifth slower.
#if defined(__GNUC__) && !defined(__clang__)
#define KORVO_SCALAR __attribute__((optimize("no-tree-slp-vectorize")))
#else
#define KORVO_SCALAR
#endif

// The portable path: mul[i][x] = x * alpha^i.
struct RootTables {
    std::array<std::array<std::uint8_t, 256>, kRsParitySymbols> mul{};
    constexpr RootTables() {
        for (int i = 0; i < kRsParitySymbols; ++i) {
            const std::uint8_t root = AlphaPower(i);
            for (unsigned x = 0; x < 256; ++x) {
                mul[i][x] = GfMul(x, root);
            }
        }
    }
};

constexpr RootTables kRootTables;

KORVO_SCALAR std::uint32_t PortableSyndromes(const std::uint8_t* superFrame, std::size_t s,
                                             std::size_t first, std::size_t count,
                                             RsSyndromes* out) {
    // Row by row in memory order; each codeword's ten syndromes follow Horner's rule, side by side
    // so that each received byte is loaded once.
    std::array<std::array<std::uint8_t, kRsParitySymbols>, kRsSyndromeBatch> byCodeword{};
    for (std::size_t k = 0; k < kRows; ++k) {
        const std::uint8_t* row = superFrame + k * s + first;
        for (std::size_t j = 0; j < count; ++j) {
            std::array<std::uint8_t, kRsParitySymbols>& syndrome = byCodeword[j];
            const std::uint8_t symbol = row[j];
            for (int i = 0; i < kRsParitySymbols; ++i) {
                syndrome[i] = static_cast<std::uint8_t>(kRootTables.mul[i][syndrome[i]] ^ symbol);
            }
        }
    }
    std::uint32_t damaged = 0;
    for (std::size_t j = 0; j < count; ++j) {
        std::uint8_t any = 0;
        for (int i = 0; i < kRsParitySymbols; ++i) {
            out->value[i][j] = byCodeword[j][i];
            any |= byCodeword[j][i];
        }
        damaged |= any != 0 ? std::uint32_t{1} << j : 0;
    }
    return damaged;
}

#if KORVO_RS_X86

#define KORVO_TARGET_AVX2 __attribute__((target("avx2")))

// Multiplication by one constant as two 16-entry lookups, each table repeated in both 128-bit
// halves because PSHUFB looks up within a half.
struct alignas(32) NibbleTable {
    std::uint8_t low[32];
    std::uint8_t high[32];
};

constexpr NibbleTable MakeNibbleTable(std::uint8_t constant) {
    NibbleTable table{};
    for (unsigned n = 0; n < 32; ++n) {
        table.low[n] = GfMul(n % 16, constant);
        table.high[n] = GfMul((n % 16) << 4, constant);
    }
    return table;
}

struct NibbleTables {
    std::array<NibbleTable, kRsParitySymbols> root{};  // alpha^i
    std::array<NibbleTable, kRsParitySymbols> join{};  // alpha^(60i), for the two halves
    constexpr NibbleTables() {
        for (int i = 0; i < kRsParitySymbols; ++i) {
            root[i] = MakeNibbleTable(AlphaPower(i));
            join[i] = MakeNibbleTable(AlphaPower(i * static_cast<int>(kHalfRows) % 255));
        }
    }
};

constexpr NibbleTables kNibbles;

KORVO_TARGET_AVX2 inline __m256i MulConst(__m256i x, const NibbleTable& table, __m256i low4) {
    const __m256i low = _mm256_and_si256(x, low4);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(x, 4), low4);
    const __m256i lowTable = _mm256_load_si256(reinterpret_cast<const __m256i*>(table.low));
    const __m256i highTable = _mm256_load_si256(reinterpret_cast<const __m256i*>(table.high));
    return _mm256_xor_si256(_mm256_shuffle_epi8(lowTable, low),
                            _mm256_shuffle_epi8(highTable, high));
}

KORVO_TARGET_AVX2 inline __m128i MulConst128(__m128i x, const NibbleTable& table) {
    const __m128i low4 = _mm_set1_epi8(0x0F);
    const __m128i low = _mm_and_si128(x, low4);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(x, 4), low4);
    const __m128i lowTable = _mm_load_si128(reinterpret_cast<const __m128i*>(table.low));
    const __m128i highTable = _mm_load_si128(reinterpret_cast<const __m128i*>(table.high));
    return _mm_xor_si128(_mm_shuffle_epi8(lowTable, low), _mm_shuffle_epi8(highTable, high));
}

// 16 or 32 bytes from `offset`; the bytes of a row beyond the batch belong to other codewords and
// are ignored, and a load that would run past the super frame's end is taken from a copy.
KORVO_TARGET_AVX2 inline __m128i LoadRow16(const std::uint8_t* base, std::size_t size,
                                           std::size_t offset) {
    if (offset + 16 <= size) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + offset));
    }
    alignas(16) std::uint8_t tail[16] = {};
    std::memcpy(tail, base + offset, size - offset);
    return _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
}

KORVO_TARGET_AVX2 inline __m256i LoadRow32(const std::uint8_t* base, std::size_t size,
                                           std::size_t offset) {
    if (offset + 32 <= size) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + offset));
    }
    alignas(32) std::uint8_t tail[32] = {};
    std::memcpy(tail, base + offset, size - offset);
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
}

// Multiplication by the constants as two nibble lookups each (AVX2 alone).
struct NibbleMul {
    KORVO_TARGET_AVX2 __m256i Root(__m256i x, int i) const {
        return MulConst(x, kNibbles.root[i], _mm256_set1_epi8(0x0F));
    }
    KORVO_TARGET_AVX2 __m128i Join(__m128i x, int i) const {
        return MulConst128(x, kNibbles.join[i]);
    }
};

// Multiplying by a constant c is linear over GF(2): bit r of c*x is the parity of x AND row r,
// where bit k of row r is bit r of c*x^k. GF2P8AFFINEQB applies such a matrix to every byte in
// one instruction, whatever the field polynomial; row r sits in byte 7 - r of the operand.
constexpr std::uint64_t MulMatrix(std::uint8_t constant) {
    std::uint64_t matrix = 0;
    for (int r = 0; r < 8; ++r) {
        std::uint64_t row = 0;
        for (int k = 0; k < 8; ++k) {
            row |= static_cast<std::uint64_t>((GfMul(constant, 1u << k) >> r) & 1) << k;
        }
        matrix |= row << (8 * (7 - r));
    }
    return matrix;
}

struct MulMatrices {
    std::array<std::uint64_t, kRsParitySymbols> root{};
    std::array<std::uint64_t, kRsParitySymbols> join{};
    constexpr MulMatrices() {
        for (int i = 0; i < kRsParitySymbols; ++i) {
            root[i] = MulMatrix(AlphaPower(i));
            join[i] = MulMatrix(AlphaPower(i * static_cast<int>(kHalfRows) % 255));
        }
    }
};

constexpr MulMatrices kMatrices;

// Written as assembly so that one AVX2 loop serves both paths: a function's target features
// must cover those of every function inlined into it, and the dispatch has checked for GFNI.
KORVO_TARGET_AVX2 inline __m256i Affine(__m256i x, std::uint64_t matrix) {
    const __m256i m = _mm256_set1_epi64x(static_cast<long long>(matrix));
    __m256i result;
    asm("vgf2p8affineqb $0, %2, %1, %0" : "=x"(result) : "x"(x), "x"(m));
    return result;
}

KORVO_TARGET_AVX2 inline __m128i Affine128(__m128i x, std::uint64_t matrix) {
    const __m128i m = _mm_set1_epi64x(static_cast<long long>(matrix));
    __m128i result;
    asm("vgf2p8affineqb $0, %2, %1, %0" : "=x"(result) : "x"(x), "x"(m));
    return result;
}

struct AffineMul {
    KORVO_TARGET_AVX2 __m256i Root(__m256i x, int i) const { return Affine(x, kMatrices.root[i]); }
    KORVO_TARGET_AVX2 __m128i Join(__m128i x, int i) const {
        return Affine128(x, kMatrices.join[i]);
    }
};

// One Horner step for all ten syndromes: S_i = S_i * alpha^i ^ row (alpha^0 = 1).
template <typename Mul>
KORVO_TARGET_AVX2 inline void HornerStep(__m256i (&syndrome)[kRsParitySymbols], __m256i row,
                                         Mul mul) {
    syndrome[0] = _mm256_xor_si256(syndrome[0], row);
    for (int i = 1; i < kRsParitySymbols; ++i) {
        syndrome[i] = _mm256_xor_si256(mul.Root(syndrome[i], i), row);
    }
}

template <typename Mul>
KORVO_TARGET_AVX2 inline std::uint32_t VectorSyndromes(const std::uint8_t* superFrame,
                                                       std::size_t s, std::size_t first,
                                                       std::size_t count, RsSyndromes* out,
                                                       Mul mul) {
    const std::size_t size = kRows * s;
    __m256i syndrome[kRsParitySymbols];
    for (__m256i& v : syndrome) {
        v = _mm256_setzero_si256();
    }
    std::uint32_t damaged = 0;
    if (count <= 16) {
        // Rows 0-59 in the low half (A), rows 60-119 in the high half (B).
        for (std::size_t k = 0; k < kHalfRows; ++k) {
            const __m128i a = LoadRow16(superFrame, size, k * s + first);
            const __m128i b = LoadRow16(superFrame, size, (k + kHalfRows) * s + first);
            HornerStep(syndrome, _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1), mul);
        }
        __m128i any = _mm_setzero_si128();
        for (int i = 0; i < kRsParitySymbols; ++i) {
            const __m128i a = _mm256_castsi256_si128(syndrome[i]);
            const __m128i b = _mm256_extracti128_si256(syndrome[i], 1);
            const __m128i joined = _mm_xor_si128(mul.Join(a, i), b);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out->value[i].data()), joined);
            any = _mm_or_si128(any, joined);
        }
        const int zero = _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128()));
        damaged = ~static_cast<std::uint32_t>(zero) & 0xFFFF;
    } else {
        for (std::size_t k = 0; k < kRows; ++k) {
            HornerStep(syndrome, LoadRow32(superFrame, size, k * s + first), mul);
        }
        __m256i any = _mm256_setzero_si256();
        for (int i = 0; i < kRsParitySymbols; ++i) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out->value[i].data()), syndrome[i]);
            any = _mm256_or_si256(any, syndrome[i]);
        }
        const int zero = _mm256_movemask_epi8(_mm256_cmpeq_epi8(any, _mm256_setzero_si256()));
        damaged = ~static_cast<std::uint32_t>(zero);
    }
    return count >= 32 ? damaged : damaged & ((std::uint32_t{1} << count) - 1);
}

KORVO_TARGET_AVX2 std::uint32_t Avx2Syndromes(const std::uint8_t* superFrame, std::size_t s,
                                              std::size_t first, std::size_t count,
                                              RsSyndromes* out) {
    return VectorSyndromes(superFrame, s, first, count, out, NibbleMul{});
}

KORVO_TARGET_AVX2 std::uint32_t GfniSyndromes(const std::uint8_t* superFrame, std::size_t s,
                                              std::size_t first, std::size_t count,
                                              RsSyndromes* out) {
    return VectorSyndromes(superFrame, s, first, count, out, AffineMul{});
}

bool CpuHasAvx2() {
    __builtin_cpu_init();
    // The avx2 test also covers the operating system saving the 256-bit registers.
    return __builtin_cpu_supports("avx2");
}

bool CpuHasGfni() {
    return CpuHasAvx2() && __builtin_cpu_supports("gfni");
}

#endif

RsSyndromePath PickPath() {
#if KORVO_RS_X86
    if (CpuHasGfni()) {
        return RsSyndromePath::kGfni;
    }
    if (CpuHasAvx2()) {
        return RsSyndromePath::kAvx2;
    }
#endif
    return RsSyndromePath::kPortable;
}

}  // namespace

RsSyndromeFn RsSyndromeFunction(RsSyndromePath path) {
    switch (path) {
        case RsSyndromePath::kPortable:
            return &PortableSyndromes;
        case RsSyndromePath::kAvx2:
#if KORVO_RS_X86
            return CpuHasAvx2() ? &Avx2Syndromes : nullptr;
#else
            return nullptr;
#endif
        case RsSyndromePath::kGfni:
#if KORVO_RS_X86
            return CpuHasGfni() ? &GfniSyndromes : nullptr;
#else
            return nullptr;
#endif
    }
    return nullptr;
}

RsSyndromePath ChosenRsSyndromePath() {
    static const RsSyndromePath chosen = PickPath();
    return chosen;
}

const char* RsSyndromePathName(RsSyndromePath path) {
    switch (path) {
        case RsSyndromePath::kPortable:
            return "portable";
        case RsSyndromePath::kAvx2:
            return "avx2";
        case RsSyndromePath::kGfni:
            return "gfni";
    }
    return "unknown";
}

}  // namespace korvo::input
