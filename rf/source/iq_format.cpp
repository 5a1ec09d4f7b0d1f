#include "rf/source/iq_format.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvo::rf {
namespace {

struct FormatEntry {
    IqFormat format;
    const char* name;
    std::size_t bytesPerSample;
};

constexpr std::array<FormatEntry, 4> kFormats{{
    {IqFormat::kU8, "u8", 2},
    {IqFormat::kS8, "s8", 2},
    {IqFormat::kS16le, "s16le", 4},
    {IqFormat::kCf32, "cf32", 8},
}};

// One table lookup per byte instead of a subtraction and a multiplication per component.
struct ByteTables {
    std::array<float, 256> unsignedValue{};
    std::array<float, 256> signedValue{};
    ByteTables() {
        for (int b = 0; b < 256; ++b) {
            unsignedValue[b] = (static_cast<float>(b) - 127.5f) / 128.0f;
            signedValue[b] = static_cast<float>(static_cast<std::int8_t>(b)) / 128.0f;
        }
    }
};

const ByteTables& Tables() {
    static const ByteTables tables;
    return tables;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::size_t BytesPerSample(IqFormat format) {
    for (const auto& entry : kFormats) {
        if (entry.format == format) {
            return entry.bytesPerSample;
        }
    }
    return 2;
}

const char* IqFormatName(IqFormat format) {
    for (const auto& entry : kFormats) {
        if (entry.format == format) {
            return entry.name;
        }
    }
    return "u8";
}

std::optional<IqFormat> ParseIqFormat(std::string_view name) {
    for (const auto& entry : kFormats) {
        if (EqualsIgnoringCase(name, entry.name)) {
            return entry.format;
        }
    }
    return std::nullopt;
}

std::optional<IqFormat> IqFormatFromFileName(std::string_view path) {
    constexpr std::string_view kSuffix = ".iq";
    if (path.size() <= kSuffix.size() ||
        !EqualsIgnoringCase(path.substr(path.size() - kSuffix.size()), kSuffix)) {
        return std::nullopt;
    }
    std::string_view stem = path.substr(0, path.size() - kSuffix.size());
    const std::size_t dot = stem.rfind('.');
    const std::size_t slash = stem.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && slash > dot)) {
        return std::nullopt;
    }
    return ParseIqFormat(stem.substr(dot + 1));
}

std::size_t ConvertIqSamples(IqFormat format, std::span<const std::uint8_t> bytes,
                             std::span<Sample> out) {
    const std::size_t count = std::min(bytes.size() / BytesPerSample(format), out.size());
    const std::uint8_t* in = bytes.data();
    switch (format) {
        case IqFormat::kU8: {
            std::size_t i = 0;
#if defined(__SSE2__)
            // Eight samples a step, as the table has them: (b - 127.5) / 128 is exact in float,
            // so the two paths give the same bits.
            const __m128i zero = _mm_setzero_si128();
            const __m128 centre = _mm_set1_ps(127.5f);
            const __m128 scale = _mm_set1_ps(1.0f / 128);
            float* values = reinterpret_cast<float*>(out.data());
            const auto store = [&](float* to, __m128i words) {
                _mm_storeu_ps(to, _mm_mul_ps(_mm_sub_ps(_mm_cvtepi32_ps(words), centre), scale));
            };
            for (; i + 8 <= count; i += 8) {
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
                const __m128i low = _mm_unpacklo_epi8(b, zero);
                const __m128i high = _mm_unpackhi_epi8(b, zero);
                float* to = values + 2 * i;
                store(to, _mm_unpacklo_epi16(low, zero));
                store(to + 4, _mm_unpackhi_epi16(low, zero));
                store(to + 8, _mm_unpacklo_epi16(high, zero));
                store(to + 12, _mm_unpackhi_epi16(high, zero));
            }
#endif
            const auto& table = Tables().unsignedValue;
            for (; i < count; ++i) {
                out[i] = Sample(table[in[2 * i]], table[in[2 * i + 1]]);
            }
            break;
        }
        case IqFormat::kS8: {
            const auto& table = Tables().signedValue;
            for (std::size_t i = 0; i < count; ++i) {
                out[i] = Sample(table[in[2 * i]], table[in[2 * i + 1]]);
            }
            break;
        }
        case IqFormat::kS16le:
            for (std::size_t i = 0; i < count; ++i) {
                const auto* p = in + 4 * i;
                const auto re = static_cast<std::int16_t>(p[0] | (p[1] << 8));
                const auto im = static_cast<std::int16_t>(p[2] | (p[3] << 8));
                out[i] = Sample(re / 32768.0f, im / 32768.0f);
            }
            break;
        case IqFormat::kCf32:
            if constexpr (std::endian::native == std::endian::little) {
                if (count > 0) {
                    std::memcpy(out.data(), in, count * sizeof(Sample));
                }
            } else {
                for (std::size_t i = 0; i < count; ++i) {
                    std::uint32_t words[2];
                    for (int c = 0; c < 2; ++c) {
                        const auto* p = in + 8 * i + 4 * c;
                        words[c] = p[0] | (p[1] << 8) | (p[2] << 16) |
                                   (static_cast<std::uint32_t>(p[3]) << 24);
                    }
                    out[i] = Sample(std::bit_cast<float>(words[0]), std::bit_cast<float>(words[1]));
                }
            }
            break;
    }
    return count;
}

}  // namespace korvo::rf
