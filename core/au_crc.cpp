#include "core/au_crc.h"

#include <array>
#include <cstddef>

#include "core/detail/au_crc_paths.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define KORVO_CRC_X86 1
#else
#define KORVO_CRC_X86 0
#endif

// All paths compute the same thing: the register R = (I·x^(8n) + M(x)·x^16) mod P over GF(2),
// where M is the message read most significant bit first, I the initial register and
// P = x^16 + x^12 + x^5 + 1. Equivalently, I is XORed into the first two message bytes and the
// register then starts from 0; the folding paths rely on that form.

namespace {

constexpr std::uint32_t kPoly = 0x11021;  // P with its x^16 term

// kTables[k][v]: the register (from 0) over byte v followed by k zero bytes.
using SliceTables = std::array<std::array<std::uint16_t, 256>, 16>;

constexpr SliceTables MakeSliceTables() {
    SliceTables t{};
    for (unsigned v = 0; v < 256; ++v) {
        std::uint32_t r = v << 8;
        for (int bit = 0; bit < 8; ++bit) {
            r = (r & 0x8000) ? ((r << 1) ^ kPoly) : (r << 1);
        }
        t[0][v] = static_cast<std::uint16_t>(r);
    }
    for (std::size_t k = 1; k < 16; ++k) {
        for (unsigned v = 0; v < 256; ++v) {
            const std::uint16_t prev = t[k - 1][v];
            t[k][v] = static_cast<std::uint16_t>((prev << 8) ^ t[0][prev >> 8]);
        }
    }
    return t;
}

constexpr SliceTables kTables = MakeSliceTables();

inline std::uint16_t TableStep(std::uint16_t reg, std::uint8_t byte) {
    return static_cast<std::uint16_t>((reg << 8) ^ kTables[0][(reg >> 8) ^ byte]);
}

std::uint16_t PortableRegister(const std::uint8_t* p, std::size_t n, std::uint16_t reg) {
    while (n >= 16) {
        const unsigned c = reg ^ ((unsigned{p[0]} << 8) | p[1]);
        reg = static_cast<std::uint16_t>(
            kTables[15][c >> 8] ^ kTables[14][c & 0xFF] ^ kTables[13][p[2]] ^ kTables[12][p[3]] ^
            kTables[11][p[4]] ^ kTables[10][p[5]] ^ kTables[9][p[6]] ^ kTables[8][p[7]] ^
            kTables[7][p[8]] ^ kTables[6][p[9]] ^ kTables[5][p[10]] ^ kTables[4][p[11]] ^
            kTables[3][p[12]] ^ kTables[2][p[13]] ^ kTables[1][p[14]] ^ kTables[0][p[15]]);
        p += 16;
        n -= 16;
    }
    while (n > 0) {
        reg = TableStep(reg, *p++);
        --n;
    }
    return reg;
}

#if KORVO_CRC_X86

// x^n mod P.
constexpr std::uint64_t XPowModP(unsigned n) {
    std::uint32_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & 0x10000) {
            r ^= kPoly;
        }
    }
    return r;
}

// floor(x^80 / P) without its x^64 term, for the Barrett step of the folding paths.
constexpr std::uint64_t BarrettMuLow() {
    std::uint32_t window = 0x10000;
    std::uint64_t q = 0;
    for (int k = 64; k >= 0; --k) {
        if (window & 0x10000) {
            window ^= kPoly;
            if (k < 64) {
                q |= std::uint64_t{1} << k;
            }
        }
        window <<= 1;
    }
    return q;
}

// Folding keeps a 128-bit polynomial congruent (mod P) to the message read so far, each 16-byte
// block loaded byte-reversed so that its first byte is the most significant. Shifting the
// accumulator past D more bits is multiplying it by x^D, done as hi·(x^(D+64) mod P) +
// lo·(x^D mod P): both products stay below 2^80, so nothing is ever reduced until the end.
constexpr long long FoldHi(unsigned d) {
    return static_cast<long long>(XPowModP(d + 64));
}
constexpr long long FoldLo(unsigned d) {
    return static_cast<long long>(XPowModP(d));
}

// pshufb masks: the 16 bytes starting at kHeadShuffle + 16 - r keep the first r loaded bytes,
// byte-reversed into the low end of the register, and clear the rest. r = 16 is a plain reversal.
alignas(16) constexpr std::uint8_t kHeadShuffle[32] = {
    15,   14,   13,   12,   11,   10,   9,    8,    7,    6,    5,    4,    3,    2,    1,    0,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

#define KORVO_TARGET_PCLMUL __attribute__((target("pclmul,sse4.1,ssse3")))
#define KORVO_TARGET_VPCLMUL __attribute__((target("pclmul,sse4.1,ssse3,avx,avx2,vpclmulqdq")))
#define KORVO_TARGET_VPCLMUL512 \
    __attribute__((target("pclmul,sse4.1,ssse3,avx,avx2,vpclmulqdq,avx512f,avx512bw,avx512vl")))

KORVO_TARGET_PCLMUL inline __m128i ReverseMask() {
    return _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}

template <unsigned D>
KORVO_TARGET_PCLMUL inline __m128i FoldConst() {
    constexpr long long kHi = FoldHi(D);
    constexpr long long kLo = FoldLo(D);
    return _mm_set_epi64x(kHi, kLo);
}

KORVO_TARGET_PCLMUL inline __m128i Fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

KORVO_TARGET_PCLMUL inline __m128i LoadBlock(const std::uint8_t* p, __m128i reverse) {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

// The register from Y, a value below 2^80 congruent to X·x^16, where X is the folded message.
// Barrett: q = floor(floor(Y / x^16) · floor(x^80 / P) / x^64), exact over GF(2); R = Y - q·P.
KORVO_TARGET_PCLMUL inline std::uint16_t Barrett(__m128i y) {
    constexpr long long kMu = static_cast<long long>(BarrettMuLow());
    const __m128i mu = _mm_set_epi64x(0, kMu);
    const __m128i poly = _mm_set_epi64x(0, kPoly);
    const __m128i yq = _mm_srli_si128(y, 2);
    const __m128i q = _mm_xor_si128(_mm_srli_si128(_mm_clmulepi64_si128(yq, mu, 0x00), 8), yq);
    const __m128i r = _mm_xor_si128(y, _mm_clmulepi64_si128(q, poly, 0x00));
    return static_cast<std::uint16_t>(_mm_cvtsi128_si32(r));
}

// Loads the first r bytes (1..16) of the message, with the initial register XORed into its first
// two bytes. The load reads 16 bytes, so the caller guarantees that many.
KORVO_TARGET_PCLMUL inline __m128i LoadHead(const std::uint8_t* p, std::size_t r,
                                            std::uint16_t init) {
    const __m128i initBytes = _mm_cvtsi32_si128(((init & 0xFF) << 8) | (init >> 8));
    const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kHeadShuffle + 16 - r));
    return _mm_shuffle_epi8(
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), initBytes), mask);
}

// Splits off a head so that the rest is whole 16-byte blocks. A head of one byte cannot hold both
// init bytes; that byte goes through the table instead. Requires n >= 16.
KORVO_TARGET_PCLMUL inline __m128i StartFold(const std::uint8_t*& p, std::size_t& n,
                                             std::uint16_t init) {
    std::size_t r = ((n - 1) & 15) + 1;
    if (r == 1) {
        init = TableStep(init, *p);
        ++p;
        --n;
        r = 16;
    }
    const __m128i x = LoadHead(p, r, init);
    p += r;
    n -= r;
    return x;
}

// The last blocks are folded straight to the end, each by its own distance, so that the
// multiplications run side by side instead of one after another. The constants also carry the
// final factor x^16 of the register, so every product is already a value below 2^80 that Barrett
// takes as it is. kDistance[i] holds them for kMaxDirect - i blocks before the end; descending, so
// that one 32-byte load gives a block pair's two constants.
constexpr std::size_t kMaxDirect = 32;

struct FoldPair {
    long long lo;  // x^(D+16) mod P, the low quadword
    long long hi;  // x^(D+80) mod P
};

constexpr std::array<FoldPair, kMaxDirect + 1> MakeDistanceTable() {
    std::array<FoldPair, kMaxDirect + 1> t{};
    for (std::size_t i = 0; i <= kMaxDirect; ++i) {
        const unsigned d = static_cast<unsigned>(128 * (kMaxDirect - i));
        t[i] = {FoldLo(d + 16), FoldHi(d + 16)};
    }
    return t;
}

alignas(32) constexpr std::array<FoldPair, kMaxDirect + 1> kDistance = MakeDistanceTable();

KORVO_TARGET_PCLMUL inline __m128i DistanceConst(std::size_t blocks) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kDistance[kMaxDirect - blocks]));
}

// The register of x followed by the n / 16 blocks at p (at most kMaxDirect).
KORVO_TARGET_PCLMUL inline std::uint16_t FinishFold(__m128i x, const std::uint8_t* p,
                                                    std::size_t n) {
    const __m128i reverse = ReverseMask();
    const std::size_t k = n / 16;
    __m128i acc = Fold(x, DistanceConst(k));
    for (std::size_t j = 0; j < k; ++j) {
        acc = _mm_xor_si128(acc, Fold(LoadBlock(p + 16 * j, reverse), DistanceConst(k - 1 - j)));
    }
    return Barrett(acc);
}

KORVO_TARGET_PCLMUL inline std::uint16_t PclmulRegister(const std::uint8_t* p, std::size_t n,
                                                        std::uint16_t init) {
    if (n < 16) {
        return PortableRegister(p, n, init);
    }
    __m128i x = StartFold(p, n, init);
    if (n > 16 * kMaxDirect) {
        // Eight independent lanes, 128 bytes a row, so that the multiplier never waits.
        const __m128i reverse = ReverseMask();
        const __m128i k1024 = FoldConst<1024>();
        __m128i lane[8];
        lane[0] = _mm_xor_si128(Fold(x, FoldConst<128>()), LoadBlock(p, reverse));
        for (int i = 1; i < 8; ++i) {
            lane[i] = LoadBlock(p + 16 * i, reverse);
        }
        p += 128;
        n -= 128;
        while (n >= 128) {
            for (int i = 0; i < 8; ++i) {
                lane[i] = _mm_xor_si128(Fold(lane[i], k1024), LoadBlock(p + 16 * i, reverse));
            }
            p += 128;
            n -= 128;
        }
        // Lane i sits 128·(7 - i) bits above lane 7.
        x = _mm_xor_si128(lane[7], Fold(lane[6], FoldConst<128>()));
        x = _mm_xor_si128(x, Fold(lane[5], FoldConst<256>()));
        x = _mm_xor_si128(x, Fold(lane[4], FoldConst<384>()));
        x = _mm_xor_si128(x, Fold(lane[3], FoldConst<512>()));
        x = _mm_xor_si128(x, Fold(lane[2], FoldConst<640>()));
        x = _mm_xor_si128(x, Fold(lane[1], FoldConst<768>()));
        x = _mm_xor_si128(x, Fold(lane[0], FoldConst<896>()));
    }
    return FinishFold(x, p, n);
}

KORVO_TARGET_VPCLMUL inline __m256i Fold256(__m256i x, __m256i k) {
    return _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x11),
                            _mm256_clmulepi64_epi128(x, k, 0x00));
}

template <unsigned D>
KORVO_TARGET_VPCLMUL inline __m256i FoldConst256() {
    constexpr long long kHi = FoldHi(D);
    constexpr long long kLo = FoldLo(D);
    return _mm256_set_epi64x(kHi, kLo, kHi, kLo);
}

KORVO_TARGET_VPCLMUL inline __m256i LoadBlock256(const std::uint8_t* p, __m256i reverse) {
    return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), reverse);
}

// FinishFold with two blocks per multiplication.
KORVO_TARGET_VPCLMUL inline std::uint16_t FinishFold256(__m128i x, const std::uint8_t* p,
                                                        std::size_t n) {
    const std::size_t k = n / 16;
    const __m256i reverse = _mm256_broadcastsi128_si256(ReverseMask());
    __m128i acc = Fold(x, DistanceConst(k));
    __m256i acc2 = _mm256_setzero_si256();
    std::size_t j = 0;
    for (; j + 2 <= k; j += 2) {
        // Blocks j and j + 1 lie k - 1 - j and k - 2 - j blocks before the end.
        const __m256i c = _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(&kDistance[kMaxDirect - (k - 1 - j)]));
        acc2 = _mm256_xor_si256(acc2, Fold256(LoadBlock256(p + 16 * j, reverse), c));
    }
    if (j < k) {
        acc = _mm_xor_si128(acc, Fold(LoadBlock(p + 16 * j, ReverseMask()), DistanceConst(0)));
    }
    acc = _mm_xor_si128(acc, _mm256_castsi256_si128(acc2));
    return Barrett(_mm_xor_si128(acc, _mm256_extracti128_si256(acc2, 1)));
}

KORVO_TARGET_VPCLMUL inline std::uint16_t VpclmulRegister(const std::uint8_t* p, std::size_t n,
                                                          std::uint16_t init) {
    if (n < 16) {
        return PortableRegister(p, n, init);
    }
    __m128i x = StartFold(p, n, init);
    if (n > 16 * kMaxDirect) {
        // Four 256-bit registers hold eight 128-bit lanes of a 128-byte row; the low half of each
        // register is the earlier block.
        const __m256i reverse = _mm256_broadcastsi128_si256(ReverseMask());
        const __m256i k1024 = FoldConst256<1024>();
        const __m128i head = Fold(x, FoldConst<128>());
        __m256i lane[4];
        lane[0] = _mm256_xor_si256(_mm256_inserti128_si256(_mm256_setzero_si256(), head, 0),
                                   LoadBlock256(p, reverse));
        for (int i = 1; i < 4; ++i) {
            lane[i] = LoadBlock256(p + 32 * i, reverse);
        }
        p += 128;
        n -= 128;
        while (n >= 128) {
            for (int i = 0; i < 4; ++i) {
                lane[i] =
                    _mm256_xor_si256(Fold256(lane[i], k1024), LoadBlock256(p + 32 * i, reverse));
            }
            p += 128;
            n -= 128;
        }
        // Register i sits 256·(3 - i) bits above register 3; within one, low sits 128 above high.
        __m256i sum = _mm256_xor_si256(lane[3], Fold256(lane[0], FoldConst256<768>()));
        sum = _mm256_xor_si256(sum, Fold256(lane[1], FoldConst256<512>()));
        sum = _mm256_xor_si256(sum, Fold256(lane[2], FoldConst256<256>()));
        x = _mm_xor_si128(Fold(_mm256_castsi256_si128(sum), FoldConst<128>()),
                          _mm256_extracti128_si256(sum, 1));
    }
    return FinishFold256(x, p, n);
}

KORVO_TARGET_VPCLMUL512 inline __m512i Fold512(__m512i x, __m512i k) {
    return _mm512_xor_si512(_mm512_clmulepi64_epi128(x, k, 0x11),
                            _mm512_clmulepi64_epi128(x, k, 0x00));
}

template <unsigned D>
KORVO_TARGET_VPCLMUL512 inline __m512i FoldConst512() {
    constexpr long long kHi = FoldHi(D);
    constexpr long long kLo = FoldLo(D);
    return _mm512_set_epi64(kHi, kLo, kHi, kLo, kHi, kLo, kHi, kLo);
}

KORVO_TARGET_VPCLMUL512 inline __m512i LoadBlock512(const std::uint8_t* p, __m512i reverse) {
    return _mm512_shuffle_epi8(_mm512_loadu_si512(p), reverse);
}

// As VpclmulRegister, with a row of 256 bytes in four 512-bit registers: twice the bytes per
// multiplication, which is what bounds the long loop. Short messages take the same way as there.
KORVO_TARGET_VPCLMUL512 inline std::uint16_t Vpclmul512Register(const std::uint8_t* p,
                                                                std::size_t n, std::uint16_t init) {
    if (n < 16) {
        return PortableRegister(p, n, init);
    }
    __m128i x = StartFold(p, n, init);
    if (n > 16 * kMaxDirect) {
        // The masked forms throughout: g++ 12 warns about the unmasked ones' undefined
        // pass-through.
        const __m512i reverse = _mm512_maskz_broadcast_i32x4(0xFFFF, ReverseMask());
        const __m512i k2048 = FoldConst512<2048>();
        const __m128i head = Fold(x, FoldConst<128>());
        __m512i lane[4];
        lane[0] = _mm512_xor_si512(_mm512_zextsi128_si512(head), LoadBlock512(p, reverse));
        for (int i = 1; i < 4; ++i) {
            lane[i] = LoadBlock512(p + 64 * i, reverse);
        }
        p += 256;
        n -= 256;
        while (n >= 256) {
            for (int i = 0; i < 4; ++i) {
                // 0x96: a XOR b XOR c, the fold's two products and the next blocks in one step.
                lane[i] = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(lane[i], k2048, 0x11),
                                                    _mm512_clmulepi64_epi128(lane[i], k2048, 0x00),
                                                    LoadBlock512(p + 64 * i, reverse), 0x96);
            }
            p += 256;
            n -= 256;
        }
        // Register i sits 512·(3 - i) bits above register 3; within one, each 128-bit lane sits
        // 128 bits above the next.
        __m512i sum = _mm512_ternarylogic_epi64(lane[3], Fold512(lane[0], FoldConst512<1536>()),
                                                Fold512(lane[1], FoldConst512<1024>()), 0x96);
        sum = _mm512_xor_si512(sum, Fold512(lane[2], FoldConst512<512>()));
        const __m256i half = _mm256_xor_si256(
            Fold256(_mm512_maskz_extracti64x4_epi64(0xFF, sum, 0), FoldConst256<256>()),
            _mm512_maskz_extracti64x4_epi64(0xFF, sum, 1));
        x = _mm_xor_si128(Fold(_mm256_castsi256_si128(half), FoldConst<128>()),
                          _mm256_extracti128_si256(half, 1));
    }
    return FinishFold256(x, p, n);
}

#endif  // KORVO_CRC_X86

std::uint16_t PortableEntry(const std::uint8_t* bytes, std::int32_t length, std::uint16_t init) {
    return length > 0 ? PortableRegister(bytes, static_cast<std::size_t>(length), init) : init;
}

#if KORVO_CRC_X86
KORVO_TARGET_PCLMUL std::uint16_t PclmulEntry(const std::uint8_t* bytes, std::int32_t length,
                                              std::uint16_t init) {
    return length > 0 ? PclmulRegister(bytes, static_cast<std::size_t>(length), init) : init;
}

KORVO_TARGET_VPCLMUL std::uint16_t VpclmulEntry(const std::uint8_t* bytes, std::int32_t length,
                                                std::uint16_t init) {
    return length > 0 ? VpclmulRegister(bytes, static_cast<std::size_t>(length), init) : init;
}

KORVO_TARGET_VPCLMUL512 std::uint16_t Vpclmul512Entry(const std::uint8_t* bytes,
                                                      std::int32_t length, std::uint16_t init) {
    return length > 0 ? Vpclmul512Register(bytes, static_cast<std::size_t>(length), init) : init;
}

bool CpuHasPclmul() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1") &&
           __builtin_cpu_supports("ssse3");
}

bool CpuHasVpclmul() {
    // The avx2 test also covers the operating system saving the 256-bit registers.
    return CpuHasPclmul() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
}

bool CpuHasVpclmul512() {
    // As for avx2, the avx512f test covers the operating system saving the 512-bit registers.
    return CpuHasVpclmul() && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}
#endif

AuCrcPath PickPath() {
#if KORVO_CRC_X86
    if (CpuHasVpclmul512()) {
        return AuCrcPath::kVpclmul512;
    }
    if (CpuHasVpclmul()) {
        return AuCrcPath::kVpclmul;
    }
    if (CpuHasPclmul()) {
        return AuCrcPath::kPclmul;
    }
#endif
    return AuCrcPath::kPortable;
}

}  // namespace

AuCrcRegisterFn ChosenAuCrcRegisterFunction() {
    static const AuCrcRegisterFn chosen = AuCrcRegisterFunction(PickPath());
    return chosen;
}

AuCrcRegisterFn AuCrcRegisterFunction(AuCrcPath path) {
    switch (path) {
        case AuCrcPath::kPortable:
            return &PortableEntry;
#if KORVO_CRC_X86
        case AuCrcPath::kPclmul:
            return CpuHasPclmul() ? &PclmulEntry : nullptr;
        case AuCrcPath::kVpclmul:
            return CpuHasVpclmul() ? &VpclmulEntry : nullptr;
        case AuCrcPath::kVpclmul512:
            return CpuHasVpclmul512() ? &Vpclmul512Entry : nullptr;
#endif
        default:
            return nullptr;
    }
}

AuCrcPath ChosenAuCrcPath() {
    static const AuCrcPath chosen = PickPath();
    return chosen;
}

const char* AuCrcPathName(AuCrcPath path) {
    switch (path) {
        case AuCrcPath::kPortable:
            return "portable";
        case AuCrcPath::kPclmul:
            return "pclmul";
        case AuCrcPath::kVpclmul:
            return "vpclmul";
        case AuCrcPath::kVpclmul512:
            return "vpclmul512";
    }
    return "unknown";
}

std::uint16_t AuCrcRegisterPortable(const std::uint8_t* bytes, std::int32_t length,
                                    std::uint16_t init) {
    return PortableEntry(bytes, length, init);
}

std::uint16_t AuCrcRegister(const std::uint8_t* bytes, std::int32_t length, std::uint16_t init) {
    return ChosenAuCrcRegisterFunction()(bytes, length, init);
}

std::uint8_t CheckAuCrc(const std::uint8_t* unitBytes, const std::uint8_t* crcBytes,
                        std::int32_t length) {
    return CheckAuCrcWith(ChosenAuCrcRegisterFunction(), unitBytes, crcBytes, length);
}
