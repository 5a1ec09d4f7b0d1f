// Fuzz target for BuildFormatBlock over every StreamParams and selector, including values no
// capture produces (sampleRateIndex above 12, any channel count, negative firstAuLength).
//
// Input: 10 bytes (shorter inputs are padded with zeros)
//   0-3 firstAuLength (little-endian) | 4 sampleRateIndex | 5 channels | 6 objectType |
//   7 dacRate | 8 sbrFlag | 9 outputFormat
//
// Checks: the length is 76 for selector 4 and 22 otherwise; no byte past that length is touched;
// the block does not depend on what the buffer held before; every byte equals the one of an
// independent model written from the block layout below.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/audio_format_builder.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void Put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(std::uint8_t* p, std::uint32_t v) {
    Put16(p, v);
    Put16(p + 2, v >> 16);
}

std::uint32_t Rate(std::uint8_t index) {
    static constexpr std::uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                 22050, 16000, 12000, 11025, 8000,  7350};
    return index < 13 ? kRates[index] : 0;
}

// The block as its layout describes it, built field by field.
std::int32_t Model(const StreamParams& p, std::uint8_t selector, std::uint8_t* b) {
    const std::uint32_t rate = Rate(p.sampleRateIndex);
    if (selector == 4) {
        std::memset(b, 0, 76);
        Put16(b, 1);
        Put16(b + 2, p.channels);
        Put32(b + 4, rate);
        Put32(b + 8, rate * p.channels * 16u / 8u);
        Put16(b + 12, p.channels * 16u / 8u);
        Put16(b + 14, 16);
        Put32(b + 40, p.objectType + 1u);
        Put32(b + 44, 24);
        Put32(b + 64, 1);
        std::memcpy(b + 68, "ZEL", 4);
        return 76;
    }
    std::memset(b, 0, 22);
    Put16(b, 0x00FF);
    Put16(b + 12, 2);
    Put16(b + 14, 16);
    if (selector < 1 || selector > 3) {
        Put16(b + 2, 2);
        Put32(b + 4, 24000);
        Put32(b + 8, 34500);
        return 22;
    }
    Put16(b + 2, p.channels);
    Put32(b + 4, rate);
    const std::uint32_t product = static_cast<std::uint32_t>(p.firstAuLength) * rate * 8u;
    Put32(b + 8, product >> 10);
    const auto byte = [](unsigned v) { return static_cast<std::uint8_t>(v & 0xFF); };
    if (selector == 3) {
        const unsigned out = p.dacRate != 0 ? 3 : 5;
        const unsigned core = p.sbrFlag != 0 ? out + 3 : out;
        const unsigned chan = p.channels == 8 ? 7 : p.channels;
        Put16(b + 16, 4);
        if (p.sbrFlag == 0) {
            b[18] = byte(2u << 3 | core >> 1);
            b[19] = byte((core & 1) << 7 | chan << 3 | 0x04);
        } else {
            b[18] = byte(5u << 3 | core >> 1);
            b[19] = byte((core & 1) << 7 | chan << 3 | out >> 1);
            b[20] = byte((out & 1) << 7 | 0x0A);
        }
        return 22;
    }
    Put16(b + 16, 2);
    b[18] = byte(static_cast<unsigned>(p.objectType) << 3 | p.sampleRateIndex >> 1);
    const unsigned shift = selector == 1 ? 4 : 3;
    b[19] = byte((p.sampleRateIndex & 1u) << 7 | static_cast<unsigned>(p.channels) << shift | 0x04);
    return 22;
}

constexpr std::size_t kGuard = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t in[10] = {};
    std::memcpy(in, data, size < sizeof in ? size : sizeof in);
    StreamParams params;
    params.firstAuLength = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
        static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24);
    params.sampleRateIndex = in[4];
    params.channels = in[5];
    params.objectType = in[6];
    params.dacRate = in[7];
    params.sbrFlag = in[8];
    const std::uint8_t selector = in[9];

    // The block sits exactly at the start of a buffer with guard bytes behind its length; two
    // calls over differently dirty buffers must agree.
    std::uint8_t first[kExtendedFormatBlockSize + kGuard];
    std::uint8_t second[kExtendedFormatBlockSize + kGuard];
    std::memset(first, 0xA5, sizeof first);
    std::memset(second, 0x5A, sizeof second);
    const std::int32_t length = BuildFormatBlock(params, selector, first);
    Check(length == (selector == 4 ? kExtendedFormatBlockSize : kFormatBlockSize));
    Check(BuildFormatBlock(params, selector, second) == length);
    Check(std::memcmp(first, second, static_cast<std::size_t>(length)) == 0);
    for (std::size_t i = static_cast<std::size_t>(length); i < sizeof first; ++i) {
        Check(first[i] == 0xA5 && second[i] == 0x5A);
    }

    // An allocation of exactly the documented size, for ASan to see any stray access.
    auto* exact = new std::uint8_t[static_cast<std::size_t>(length)];
    BuildFormatBlock(params, selector, exact);
    Check(std::memcmp(exact, first, static_cast<std::size_t>(length)) == 0);
    delete[] exact;

    std::uint8_t expected[kExtendedFormatBlockSize];
    Check(Model(params, selector, expected) == length);
    Check(std::memcmp(first, expected, static_cast<std::size_t>(length)) == 0);
    return 0;
}
