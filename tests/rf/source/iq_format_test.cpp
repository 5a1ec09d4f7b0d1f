#include "rf/source/iq_format.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvo::rf {
namespace {

TEST(IqFormatTest, ConvertsEachFormatToFullScaleOne) {
    struct Case {
        IqFormat format;
        std::vector<std::uint8_t> bytes;
        std::vector<Sample> expected;
    };
    const Case cases[] = {
        {IqFormat::kU8,
         {0, 255, 127, 128},
         {{-127.5f / 128, 127.5f / 128}, {-0.5f / 128, 0.5f / 128}}},
        {IqFormat::kS8, {0x80, 0x7F, 0x00, 0xFF}, {{-1.0f, 127.0f / 128}, {0.0f, -1.0f / 128}}},
        {IqFormat::kS16le,
         {0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00, 0xFF, 0xFF},
         {{-1.0f, 32767.0f / 32768}, {1.0f / 32768, -1.0f / 32768}}},
        // 1.0f = 0x3F800000, -0.5f = 0xBF000000, little-endian
        {IqFormat::kCf32, {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xBF}, {{1.0f, -0.5f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(IqFormatName(c.format));
        std::vector<Sample> out(c.expected.size() + 2);
        // A trailing part sample is ignored.
        std::vector<std::uint8_t> bytes = c.bytes;
        bytes.push_back(0x12);
        ASSERT_EQ(ConvertIqSamples(c.format, bytes, out), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_FLOAT_EQ(out[i].real(), c.expected[i].real()) << i;
            EXPECT_FLOAT_EQ(out[i].imag(), c.expected[i].imag()) << i;
        }
    }
}

// Every byte value in every position of a block of eight samples, and a tail after the blocks.
TEST(IqFormatTest, U8GivesTheSameBitsInBlocksAndInTheTail) {
    std::vector<std::uint8_t> bytes;
    for (int round = 0; round < 3; ++round) {
        for (int b = 0; b < 256; ++b) {
            bytes.push_back(static_cast<std::uint8_t>((b * 7 + round) & 0xFF));
        }
    }
    bytes.resize(bytes.size() + 6, 200);
    std::vector<Sample> out(bytes.size() / 2);
    ASSERT_EQ(ConvertIqSamples(IqFormat::kU8, bytes, out), bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].real(), (static_cast<float>(bytes[2 * i]) - 127.5f) / 128) << i;
        EXPECT_EQ(out[i].imag(), (static_cast<float>(bytes[2 * i + 1]) - 127.5f) / 128) << i;
    }
}

TEST(IqFormatTest, OutputSpanLimitsTheCount) {
    const std::vector<std::uint8_t> bytes(20, 128);
    std::vector<Sample> out(3);
    EXPECT_EQ(ConvertIqSamples(IqFormat::kU8, bytes, out), 3u);
}

TEST(IqFormatTest, NamesAndFileNameEndings) {
    EXPECT_EQ(ParseIqFormat("S16LE"), IqFormat::kS16le);
    EXPECT_EQ(ParseIqFormat("u16"), std::nullopt);
    const struct {
        const char* path;
        std::optional<IqFormat> format;
    } names[] = {
        {"mux.u8.iq", IqFormat::kU8}, {"/a/b/take.CF32.IQ", IqFormat::kCf32},
        {"x.s8.iq", IqFormat::kS8},   {"x.s16le.iq", IqFormat::kS16le},
        {"mux.iq", std::nullopt},     {"dir.cf32/mux.iq", std::nullopt},
        {"mux.u8", std::nullopt},     {".iq", std::nullopt},
        {"mux.u9.iq", std::nullopt},
    };
    for (const auto& n : names) {
        EXPECT_EQ(IqFormatFromFileName(n.path), n.format) << n.path;
    }
}

}  // namespace
}  // namespace korvo::rf
