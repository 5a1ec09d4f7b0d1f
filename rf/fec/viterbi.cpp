#include "rf/fec/viterbi.h"

#include <array>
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

void PortableForward(const SoftBit* soft, int steps, std::uint64_t* decisions) {
    std::array<std::int32_t, kStates> metric;
    std::array<std::int32_t, kStates> next;
    metric.fill(kUnreachable);
    metric[0] = 0;
    for (int t = 0; t < steps; ++t, soft += 4) {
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
            const std::int32_t even = metric[static_cast<std::size_t>(2 * j)];
            const std::int32_t odd = metric[static_cast<std::size_t>(2 * j + 1)];
            const std::int32_t zeroFromEven = even + m;
            const std::int32_t zeroFromOdd = odd - m;
            const std::int32_t oneFromEven = even - m;
            const std::int32_t oneFromOdd = odd + m;
            if (zeroFromOdd > zeroFromEven) {
                next[static_cast<std::size_t>(j)] = zeroFromOdd;
                decided |= std::uint64_t{1} << j;
            } else {
                next[static_cast<std::size_t>(j)] = zeroFromEven;
            }
            if (oneFromOdd > oneFromEven) {
                next[static_cast<std::size_t>(j + 32)] = oneFromOdd;
                decided |= std::uint64_t{1} << (j + 32);
            } else {
                next[static_cast<std::size_t>(j + 32)] = oneFromEven;
            }
        }
        decisions[t] = decided;
        // 32 bits hold any block's growth (at most 508 a step), but keep the numbers small.
        const std::int32_t reference = next[0];
        for (int s = 0; s < kStates; ++s) {
            metric[static_cast<std::size_t>(s)] = next[static_cast<std::size_t>(s)] - reference;
        }
    }
}

#if KORVO_VITERBI_X86

#define KORVO_TARGET_AVX2 __attribute__((target("avx2")))

struct SignTables {
    // +1 where the butterfly's output k is 0 for register j << 1, else -1: j = 0..31.
    alignas(32) std::array<std::array<std::int16_t, 32>, 3> value;
};

constexpr SignTables MakeSignTables() {
    SignTables tables{};
    for (int k = 0; k < 3; ++k) {
        for (int j = 0; j < 32; ++j) {
            const int bit = (kButterflyOutputs[static_cast<std::size_t>(j)] >> (2 - k)) & 1;
            tables.value[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)] =
                static_cast<std::int16_t>(bit ? -1 : 1);
        }
    }
    return tables;
}
alignas(32) constexpr SignTables kSignTables = MakeSignTables();

// Metrics of states 16h .. 16h + 15 as even states (low half) and odd states (high half).
KORVO_TARGET_AVX2 inline __m256i SplitEvenOdd(__m256i metrics, __m256i shuffle) {
    return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(metrics, shuffle), 0xD8);
}

KORVO_TARGET_AVX2 void Avx2Forward(const SoftBit* soft, int steps, std::uint64_t* decisions) {
    const auto* signs = kSignTables.value.data();
    const __m256i sign0Low = _mm256_load_si256(reinterpret_cast<const __m256i*>(signs[0].data()));
    const __m256i sign0High =
        _mm256_load_si256(reinterpret_cast<const __m256i*>(signs[0].data() + 16));
    const __m256i sign1Low = _mm256_load_si256(reinterpret_cast<const __m256i*>(signs[1].data()));
    const __m256i sign1High =
        _mm256_load_si256(reinterpret_cast<const __m256i*>(signs[1].data() + 16));
    const __m256i sign2Low = _mm256_load_si256(reinterpret_cast<const __m256i*>(signs[2].data()));
    const __m256i sign2High =
        _mm256_load_si256(reinterpret_cast<const __m256i*>(signs[2].data() + 16));
    const __m256i shuffle = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,
                                             0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    const __m256i unreachable = _mm256_set1_epi16(static_cast<std::int16_t>(kUnreachable));
    // States 0-15, 16-31, 32-47, 48-63.
    __m256i m0 = _mm256_insert_epi16(unreachable, 0, 0);
    __m256i m1 = unreachable;
    __m256i m2 = unreachable;
    __m256i m3 = unreachable;
    for (int t = 0; t < steps; ++t, soft += 4) {
        const __m256i a = _mm256_set1_epi16(static_cast<std::int16_t>(soft[0] + soft[3]));
        const __m256i b = _mm256_set1_epi16(soft[1]);
        const __m256i c = _mm256_set1_epi16(soft[2]);
        const __m256i branchLow = _mm256_add_epi16(
            _mm256_add_epi16(_mm256_sign_epi16(a, sign0Low), _mm256_sign_epi16(b, sign1Low)),
            _mm256_sign_epi16(c, sign2Low));
        const __m256i branchHigh = _mm256_add_epi16(
            _mm256_add_epi16(_mm256_sign_epi16(a, sign0High), _mm256_sign_epi16(b, sign1High)),
            _mm256_sign_epi16(c, sign2High));

        const __m256i t0 = SplitEvenOdd(m0, shuffle);
        const __m256i t1 = SplitEvenOdd(m1, shuffle);
        const __m256i t2 = SplitEvenOdd(m2, shuffle);
        const __m256i t3 = SplitEvenOdd(m3, shuffle);
        const __m256i evenLow = _mm256_permute2x128_si256(t0, t1, 0x20);  // states 2j, j < 16
        const __m256i oddLow = _mm256_permute2x128_si256(t0, t1, 0x31);
        const __m256i evenHigh = _mm256_permute2x128_si256(t2, t3, 0x20);  // j = 16..31
        const __m256i oddHigh = _mm256_permute2x128_si256(t2, t3, 0x31);

        const __m256i zeroEvenLow = _mm256_adds_epi16(evenLow, branchLow);
        const __m256i zeroOddLow = _mm256_subs_epi16(oddLow, branchLow);
        const __m256i oneEvenLow = _mm256_subs_epi16(evenLow, branchLow);
        const __m256i oneOddLow = _mm256_adds_epi16(oddLow, branchLow);
        const __m256i zeroEvenHigh = _mm256_adds_epi16(evenHigh, branchHigh);
        const __m256i zeroOddHigh = _mm256_subs_epi16(oddHigh, branchHigh);
        const __m256i oneEvenHigh = _mm256_subs_epi16(evenHigh, branchHigh);
        const __m256i oneOddHigh = _mm256_adds_epi16(oddHigh, branchHigh);

        const __m256i n0 = _mm256_max_epi16(zeroEvenLow, zeroOddLow);  // states 0-15
        const __m256i n1 = _mm256_max_epi16(zeroEvenHigh, zeroOddHigh);
        const __m256i n2 = _mm256_max_epi16(oneEvenLow, oneOddLow);  // states 32-47
        const __m256i n3 = _mm256_max_epi16(oneEvenHigh, oneOddHigh);
        const __m256i d0 = _mm256_cmpgt_epi16(zeroOddLow, zeroEvenLow);
        const __m256i d1 = _mm256_cmpgt_epi16(zeroOddHigh, zeroEvenHigh);
        const __m256i d2 = _mm256_cmpgt_epi16(oneOddLow, oneEvenLow);
        const __m256i d3 = _mm256_cmpgt_epi16(oneOddHigh, oneEvenHigh);
        const __m256i low = _mm256_permute4x64_epi64(_mm256_packs_epi16(d0, d1), 0xD8);
        const __m256i high = _mm256_permute4x64_epi64(_mm256_packs_epi16(d2, d3), 0xD8);
        decisions[t] =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high)))
             << 32);

        const __m256i reference = _mm256_broadcastw_epi16(_mm256_castsi256_si128(n0));
        m0 = _mm256_subs_epi16(n0, reference);
        m1 = _mm256_subs_epi16(n1, reference);
        m2 = _mm256_subs_epi16(n2, reference);
        m3 = _mm256_subs_epi16(n3, reference);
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

}  // namespace

ViterbiForwardFn ViterbiForwardFunction(ViterbiPath path) {
    switch (path) {
        case ViterbiPath::kPortable:
            return &PortableForward;
        case ViterbiPath::kAvx2:
#if KORVO_VITERBI_X86
            return CpuHasAvx2() ? &Avx2Forward : nullptr;
#else
            return nullptr;
#endif
    }
    return nullptr;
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
      forward_(ViterbiForwardFunction(path)),
      decisions_(static_cast<std::size_t>(maxBits_ + kTailBits)) {
    if (forward_ == nullptr) {
        forward_ = &PortableForward;
    }
}

bool ViterbiDecoder::Decode(const SoftBit* soft, int bits, std::uint8_t* out) {
    if (bits < 0 || bits > maxBits_ || bits % 8 != 0) {
        return false;
    }
    const int steps = bits + kTailBits;
    forward_(soft, steps, decisions_.data());
    // The tail brings the encoder back to state 0; from there the survivors lead back to the
    // start. A state's newest bit (bit 5) is the input bit of the step that entered it.
    int state = 0;
    for (int t = steps - 1; t >= bits; --t) {
        const int from = static_cast<int>((decisions_[static_cast<std::size_t>(t)] >> state) & 1);
        state = ((state & 31) << 1) | from;
    }
    for (int byte = bits / 8 - 1; byte >= 0; --byte) {
        unsigned value = 0;
        for (int bit = 0; bit < 8; ++bit) {
            const int t = byte * 8 + 7 - bit;
            value |= static_cast<unsigned>(state >> 5) << bit;
            const int from =
                static_cast<int>((decisions_[static_cast<std::size_t>(t)] >> state) & 1);
            state = ((state & 31) << 1) | from;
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

BitErrorCount CountChannelBitErrors(const SoftBit* soft, const std::uint8_t* bytes, int bits) {
    BitErrorCount count;
    unsigned reg = 0;
    for (int i = 0; i < bits + kTailBits; ++i, soft += 4) {
        const unsigned bit = i < bits ? (bytes[i >> 3] >> (7 - (i & 7))) & 1u : 0u;
        reg = (bit << 6) | (reg >> 1);
        const unsigned out = kEncoderOutputs[reg];
        for (int k = 0; k < 4; ++k) {
            const SoftBit s = soft[k];
            const unsigned expected = (out >> (3 - k)) & 1u;
            count.compared += s != 0;
            count.errors += s != 0 && static_cast<unsigned>(s < 0) != expected;
        }
    }
    return count;
}

}  // namespace korvo::rf
