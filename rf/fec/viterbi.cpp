#include "rf/fec/viterbi.h"

#include <array>
#include <bit>
#include <cstring>

#include "rf/fec/convolutional_code.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KORVO_VITERBI_X86 1
#include <immintrin.h>
#else
#define KORVO_VITERBI_X86 0
#endif

namespace korvo::rf {

namespace {

// The butterfly of new states j and j + 32 from old states 2j and 2j + 1: with input bit b and the
// oldest bit x, the register is b << 6 | j << 1 | x. Every generator taps both ends, so flipping b
// or x flips all four outputs and the four branch metrics are +m, -m, -m, +m for the metric m of
// register j << 1. The outputs of that register, x0 x1 x2 (x3 = x0), per j:
constexpr std::array<std::uint8_t, 32> MakeButterflyOutputs() {
    std::array<std::uint8_t, 32> out{};
    for (int j = 0; j < 32; ++j) {
        out[static_cast<std::size_t>(j)] =
            static_cast<std::uint8_t>(kEncoderOutputs[static_cast<std::size_t>(j << 1)] >> 1);
    }
    return out;
}
constexpr std::array<std::uint8_t, 32> kButterflyOutputs = MakeButterflyOutputs();

// Far enough below any reachable metric that no path from a state other than 0 survives the
// first 6 steps, and small enough for 16 bits with the growth of those steps.
constexpr int kUnreachable = -16384;

constexpr int Reverse6(int value) {
    int out = 0;
    for (int k = 0; k < 6; ++k) {
        out |= ((value >> k) & 1) << (5 - k);
    }
    return out;
}

// Decision words hold state S's decision in bit Reverse6(S) (see the header).
constexpr std::array<std::uint8_t, 64> MakeDecisionBits() {
    std::array<std::uint8_t, 64> bits{};
    for (int s = 0; s < 64; ++s) {
        bits[static_cast<std::size_t>(s)] = static_cast<std::uint8_t>(Reverse6(s));
    }
    return bits;
}
constexpr std::array<std::uint8_t, 64> kDecisionBits = MakeDecisionBits();

void PortableForward(const SoftBit* soft, int steps, std::uint64_t* decisions) {
    // 32 bits hold any block's growth (at most 512 a step over 55302 steps): no renormalising.
    std::array<std::array<std::int32_t, kStates>, 2> metrics;
    metrics[0].fill(kUnreachable);
    metrics[0][0] = 0;
    for (int t = 0; t < steps; ++t, soft += 4) {
        const std::int32_t* metric = metrics[static_cast<std::size_t>(t & 1)].data();
        std::int32_t* next = metrics[static_cast<std::size_t>((t + 1) & 1)].data();
        const int a = soft[0] + soft[3];
        const int b = soft[1];
        const int c = soft[2];
        // Branch metric for each x0 x1 x2: the correlation with the soft bits (0 sends +).
        std::array<std::int32_t, 8> branch;
        for (int code = 0; code < 8; ++code) {
            branch[static_cast<std::size_t>(code)] =
                ((code & 4) ? -a : a) + ((code & 2) ? -b : b) + ((code & 1) ? -c : c);
        }
        std::uint64_t decided = 0;
        for (int j = 0; j < 32; ++j) {
            const std::int32_t m = branch[kButterflyOutputs[static_cast<std::size_t>(j)]];
            const std::int32_t even = metric[2 * j];
            const std::int32_t odd = metric[2 * j + 1];
            // Without branches: on noisy bits they would go either way.
            const bool zeroFromOdd = odd - m > even + m;
            const bool oneFromOdd = odd + m > even - m;
            next[j] = zeroFromOdd ? odd - m : even + m;
            next[j + 32] = oneFromOdd ? odd + m : even - m;
            decided |= (static_cast<std::uint64_t>(zeroFromOdd)
                        << kDecisionBits[static_cast<std::size_t>(j)]) |
                       (static_cast<std::uint64_t>(oneFromOdd)
                        << kDecisionBits[static_cast<std::size_t>(j + 32)]);
        }
        decisions[t] = decided;
    }
}

const ViterbiDecoder::ForwardFn kPortableForward = &PortableForward;

#if KORVO_VITERBI_X86

#define KORVO_TARGET_AVX2 __attribute__((target("avx2")))

// The avx2 kernel labels a state T = Reverse6(S): the newest bit in bit 0. Then state T moves to
// 2T + b mod 64, so the butterfly i takes old states i (oldest bit 0) and i + 32 (oldest bit 1) to
// new states 2i and 2i + 1, with branch metrics +m, -m (to 2i) and -m, +m (to 2i + 1), m being
// that of register Reverse6(i). The metrics live in four registers of 16 states as
//   R0 = T 0-7 | 16-23,  R1 = T 8-15 | 24-31,  R2 = R0 + 32,  R3 = R1 + 32   (128-bit lanes)
// so that (R0, R2) and (R1, R3) are butterflies lane by lane, for i in the order of R0 and R1.

// Lane order of i in the butterflies of (R0, R2), then (R1, R3).
constexpr int ButterflyOfLane(int pair, int lane) {
    const int base = pair == 0 ? 0 : 8;
    return lane < 8 ? base + lane : base + 16 + (lane - 8);
}

struct SignTables {
    // Per pair, bytes 2l and 2l + 1 of lane l: +1 where register Reverse6(i) emits 0, else -1,
    // for outputs x0 and x1 (first table) and x2 and x3 (second).
    alignas(32) std::array<std::array<std::array<std::int8_t, 32>, 2>, 2> value;
};

constexpr SignTables MakeSignTables() {
    SignTables tables{};
    for (int pair = 0; pair < 2; ++pair) {
        for (int lane = 0; lane < 16; ++lane) {
            const int out =
                kEncoderOutputs[static_cast<std::size_t>(Reverse6(ButterflyOfLane(pair, lane)))];
            for (int k = 0; k < 4; ++k) {
                const int bit = (out >> (3 - k)) & 1;
                tables.value[static_cast<std::size_t>(pair)][static_cast<std::size_t>(k / 2)]
                            [static_cast<std::size_t>(2 * lane + k % 2)] =
                    static_cast<std::int8_t>(bit ? -1 : 1);
            }
        }
    }
    return tables;
}
alignas(32) constexpr SignTables kSignTables = MakeSignTables();

KORVO_TARGET_AVX2 inline __m256i LoadSigns(int pair, int half) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(
        kSignTables.value[static_cast<std::size_t>(pair)][static_cast<std::size_t>(half)].data()));
}

// The branch metric of each lane: |s| times the sign of s times the table's sign, summed over
// the four outputs by PMADDUBSW (unsigned times signed bytes), so that -128 needs no care.
KORVO_TARGET_AVX2 inline __m256i BranchMetrics(__m256i magnitude01, __m256i soft01,
                                               __m256i magnitude23, __m256i soft23, __m256i signs01,
                                               __m256i signs23) {
    return _mm256_add_epi16(_mm256_maddubs_epi16(magnitude01, _mm256_sign_epi8(signs01, soft01)),
                            _mm256_maddubs_epi16(magnitude23, _mm256_sign_epi8(signs23, soft23)));
}

KORVO_TARGET_AVX2 void Avx2Forward(const SoftBit* soft, int steps, std::uint64_t* decisions) {
    const __m256i signs001 = LoadSigns(0, 0);
    const __m256i signs023 = LoadSigns(0, 1);
    const __m256i signs101 = LoadSigns(1, 0);
    const __m256i signs123 = LoadSigns(1, 1);
    const __m256i byteOrder =
        _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10, 3,
                         11, 4, 12, 5, 13, 6, 14, 7, 15);
    const __m256i unreachable = _mm256_set1_epi16(static_cast<std::int16_t>(kUnreachable));
    __m256i r0 = _mm256_insert_epi16(unreachable, 0, 0);  // T = 0 is state 0
    __m256i r1 = unreachable;
    __m256i r2 = unreachable;
    __m256i r3 = unreachable;
    for (int t = 0; t < steps; ++t, soft += 4) {
        const __m256i soft01 = _mm256_broadcastw_epi16(_mm_loadu_si16(soft));
        const __m256i soft23 = _mm256_broadcastw_epi16(_mm_loadu_si16(soft + 2));
        const __m256i magnitude01 = _mm256_abs_epi8(soft01);
        const __m256i magnitude23 = _mm256_abs_epi8(soft23);
        const __m256i m0 =
            BranchMetrics(magnitude01, soft01, magnitude23, soft23, signs001, signs023);
        const __m256i m1 =
            BranchMetrics(magnitude01, soft01, magnitude23, soft23, signs101, signs123);

        const __m256i evenFromLow0 = _mm256_adds_epi16(r0, m0);
        const __m256i evenFromHigh0 = _mm256_subs_epi16(r2, m0);
        const __m256i oddFromLow0 = _mm256_subs_epi16(r0, m0);
        const __m256i oddFromHigh0 = _mm256_adds_epi16(r2, m0);
        const __m256i evenFromLow1 = _mm256_adds_epi16(r1, m1);
        const __m256i evenFromHigh1 = _mm256_subs_epi16(r3, m1);
        const __m256i oddFromLow1 = _mm256_subs_epi16(r1, m1);
        const __m256i oddFromHigh1 = _mm256_adds_epi16(r3, m1);

        const __m256i even0 = _mm256_max_epi16(evenFromLow0, evenFromHigh0);
        const __m256i odd0 = _mm256_max_epi16(oddFromLow0, oddFromHigh0);
        const __m256i even1 = _mm256_max_epi16(evenFromLow1, evenFromHigh1);
        const __m256i odd1 = _mm256_max_epi16(oddFromLow1, oddFromHigh1);

        // Per lane, PACKSSWB gives the bytes of 2i, then of 2i + 1; the shuffle puts them in
        // order of T, and the lane exchange T 0-31 in one register, T 32-63 in the other.
        const __m256i decided0 = _mm256_packs_epi16(_mm256_cmpgt_epi16(evenFromHigh0, evenFromLow0),
                                                    _mm256_cmpgt_epi16(oddFromHigh0, oddFromLow0));
        const __m256i decided1 = _mm256_packs_epi16(_mm256_cmpgt_epi16(evenFromHigh1, evenFromLow1),
                                                    _mm256_cmpgt_epi16(oddFromHigh1, oddFromLow1));
        const __m256i ordered0 = _mm256_shuffle_epi8(decided0, byteOrder);  // T 0-15 | 32-47
        const __m256i ordered1 = _mm256_shuffle_epi8(decided1, byteOrder);  // T 16-31 | 48-63
        const __m256i low = _mm256_permute2x128_si256(ordered0, ordered1, 0x20);
        const __m256i high = _mm256_permute2x128_si256(ordered0, ordered1, 0x31);
        decisions[t] =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high)))
             << 32);

        // Interleave 2i and 2i + 1 back into state order, then exchange lanes.
        const __m256i s0 = _mm256_unpacklo_epi16(even0, odd0);  // T 0-7 | 32-39
        const __m256i s1 = _mm256_unpackhi_epi16(even0, odd0);  // T 8-15 | 40-47
        const __m256i s2 = _mm256_unpacklo_epi16(even1, odd1);  // T 16-23 | 48-55
        const __m256i s3 = _mm256_unpackhi_epi16(even1, odd1);  // T 24-31 | 56-63
        r0 = _mm256_permute2x128_si256(s0, s2, 0x20);
        r1 = _mm256_permute2x128_si256(s1, s3, 0x20);
        r2 = _mm256_permute2x128_si256(s0, s2, 0x31);
        r3 = _mm256_permute2x128_si256(s1, s3, 0x31);
        if ((t & 7) == 7) {
            // 8 steps grow a metric by at most 8 x 512: far from 16 bits' end.
            const __m256i reference = _mm256_broadcastw_epi16(_mm256_castsi256_si128(r0));
            r0 = _mm256_subs_epi16(r0, reference);
            r1 = _mm256_subs_epi16(r1, reference);
            r2 = _mm256_subs_epi16(r2, reference);
            r3 = _mm256_subs_epi16(r3, reference);
        }
    }
}

bool CpuHasAvx2() {
    __builtin_cpu_init();
    // The avx2 test also covers the operating system saving the 256-bit registers.
    return __builtin_cpu_supports("avx2");
}

#endif

ViterbiPath PickPath() {
#if KORVO_VITERBI_X86
    if (CpuHasAvx2()) {
        return ViterbiPath::kAvx2;
    }
#endif
    return ViterbiPath::kPortable;
}

ViterbiDecoder::ForwardFn KernelFor(ViterbiPath path) {
    switch (path) {
        case ViterbiPath::kPortable:
            return kPortableForward;
        case ViterbiPath::kAvx2:
#if KORVO_VITERBI_X86
            return CpuHasAvx2() ? &Avx2Forward : nullptr;
#else
            return nullptr;
#endif
    }
    return nullptr;
}

}  // namespace

bool ViterbiPathAvailable(ViterbiPath path) {
    return KernelFor(path) != nullptr;
}

ViterbiPath ChosenViterbiPath() {
    static const ViterbiPath chosen = PickPath();
    return chosen;
}

const char* ViterbiPathName(ViterbiPath path) {
    switch (path) {
        case ViterbiPath::kPortable:
            return "portable";
        case ViterbiPath::kAvx2:
            return "avx2";
    }
    return "unknown";
}

ViterbiDecoder::ViterbiDecoder(int maxBits, ViterbiPath path)
    : maxBits_(maxBits < 0 ? 0 : maxBits),
      forward_(KernelFor(path)),
      decisions_(static_cast<std::size_t>(maxBits_ + kTailBits)) {
    if (forward_ == nullptr) {
        forward_ = kPortableForward;
    }
}

bool ViterbiDecoder::Decode(const SoftBit* soft, int bits, std::uint8_t* out) {
    if (bits < 0 || bits > maxBits_ || bits % 8 != 0) {
        return false;
    }
    const int steps = bits + kTailBits;
    forward_(soft, steps, decisions_.data());
    // The tail brings the encoder back to state 0; from there the survivors lead back to the
    // start. Labelled T (newest bit in bit 0), a state's bit 0 is the input bit of the step that
    // entered it, and its predecessor is T >> 1 with the decision as the oldest bit (bit 5).
    unsigned state = 0;
    const std::uint64_t* decision = decisions_.data();
    for (int t = steps - 1; t >= bits; --t) {
        state = (state >> 1) | ((static_cast<unsigned>(decision[t] >> state) & 1u) << 5);
    }
    for (int byte = bits / 8 - 1; byte >= 0; --byte) {
        unsigned value = 0;
        for (int bit = 0; bit < 8; ++bit) {
            const int t = byte * 8 + 7 - bit;
            value |= (state & 1u) << bit;
            state = (state >> 1) | ((static_cast<unsigned>(decision[t] >> state) & 1u) << 5);
        }
        out[byte] = static_cast<std::uint8_t>(value);
    }
    return true;
}

void ConvolutionalEncode(const std::uint8_t* bytes, int bits, std::uint8_t* mother) {
    unsigned reg = 0;
    for (int i = 0; i < bits + kTailBits; ++i) {
        const unsigned bit = i < bits ? (bytes[i >> 3] >> (7 - (i & 7))) & 1u : 0u;
        reg = (bit << 6) | (reg >> 1);
        const std::uint8_t out = kEncoderOutputs[reg];
        mother[0] = (out >> 3) & 1;
        mother[1] = (out >> 2) & 1;
        mother[2] = (out >> 1) & 1;
        mother[3] = out & 1;
        mother += 4;
    }
}

namespace {

constexpr int Reverse7(int value) {
    int out = 0;
    for (int k = 0; k < 7; ++k) {
        out |= ((value >> k) & 1) << (6 - k);
    }
    return out;
}

// Two steps of the encoder at once: for 8 consecutive input bits (oldest in bit 7), 0x80 in each
// of the 8 bytes (the two steps' x0..x3, little-endian) whose output is 1. A 64-bit load of 8 soft
// bits then lines up with it byte for byte, and a soft bit's sign is its 0x80.
constexpr std::array<std::uint64_t, 256> MakePairOutputs() {
    std::array<std::uint64_t, 256> table{};
    for (int window = 0; window < 256; ++window) {
        std::uint64_t word = 0;
        const int regs[2] = {Reverse7(window >> 1), Reverse7(window & 0x7F)};
        for (int step = 0; step < 2; ++step) {
            const int out = kEncoderOutputs[static_cast<std::size_t>(regs[step])];
            for (int k = 0; k < 4; ++k) {
                if ((out >> (3 - k)) & 1) {
                    word |= std::uint64_t{0x80} << (8 * (4 * step + k));
                }
            }
        }
        table[static_cast<std::size_t>(window)] = word;
    }
    return table;
}
constexpr std::array<std::uint64_t, 256> kPairOutputs = MakePairOutputs();

// Byte sums by multiplication (no popcount instruction in the baseline): x has only 0x80 bits.
inline unsigned CountHighBits(std::uint64_t x) {
    return static_cast<unsigned>((((x >> 7) * 0x0101010101010101u) >> 56) & 0xFF);
}

}  // namespace

BitErrorCount CountChannelBitErrors(const SoftBit* soft, const std::uint8_t* bytes, int bits) {
    static_assert(std::endian::native == std::endian::little);
    BitErrorCount count;
    unsigned history = 0;  // the 6 bits before the byte, oldest in bit 5
    const int bytesIn = bits / 8;
    // The data, then the 6 tail bits as three pairs of a zero byte.
    for (int i = 0; i <= bytesIn; ++i) {
        const unsigned byte = i < bytesIn ? bytes[i] : 0u;
        const unsigned window = (history << 8) | byte;
        const int pairs = i < bytesIn ? 4 : kTailBits / 2;
        for (int k = 0; k < pairs; ++k, soft += 8) {
            std::uint64_t word;
            std::memcpy(&word, soft, 8);
            // 0x80 in each byte that is not 0, and in each whose sign disagrees with the code.
            const std::uint64_t sent =
                (((word & 0x7F7F7F7F7F7F7F7Fu) + 0x7F7F7F7F7F7F7F7Fu) | word) & 0x8080808080808080u;
            const std::uint64_t wrong =
                (word ^ kPairOutputs[(window >> (6 - 2 * k)) & 0xFF]) & sent;
            count.compared += CountHighBits(sent);
            count.errors += CountHighBits(wrong);
        }
        history = byte & 0x3F;
    }
    return count;
}

}  // namespace korvo::rf
