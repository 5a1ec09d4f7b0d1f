#include "input/rs_decoder.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace korvo::input {
namespace {

std::vector<std::uint8_t> EncodedFrame(int s, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> frame(120 * s);
    for (auto& b : frame) {
        b = static_cast<std::uint8_t>(random());
    }
    RsDecoder rs;
    rs.Encode(frame);
    return frame;
}

TEST(RsDecoderTest, CleanFrameNeedsNoCorrection) {
    for (int s : {1, 3, 24}) {
        auto frame = EncodedFrame(s, s);
        const auto original = frame;
        RsDecoder rs;
        ASSERT_TRUE(rs.Valid());
        const RsResult result = rs.Decode(frame);
        EXPECT_EQ(result.correctedSymbols, 0);
        EXPECT_EQ(result.uncorrectableCodewords, 0);
        EXPECT_EQ(frame, original);
    }
}

// Codeword j is bytes j, j+s, j+2s, ...: errors placed along one codeword count against it alone.
TEST(RsDecoderTest, CorrectsUpToFiveSymbolsPerInterleavedCodeword) {
    struct Case {
        int s;
        int errorsPerCodeword;
        int expectedCorrected;
        int expectedUncorrectable;
    };
    const Case cases[] = {
        {1, 1, 1, 0}, {1, 5, 5, 0}, {4, 5, 20, 0}, {9, 3, 27, 0}, {3, 6, 0, 3}, {24, 8, 0, 24},
    };
    for (const Case& c : cases) {
        auto frame = EncodedFrame(c.s, 77);
        const auto original = frame;
        for (int j = 0; j < c.s; ++j) {
            for (int e = 0; e < c.errorsPerCodeword; ++e) {
                frame[j + (7 + 13 * e) * c.s] ^= static_cast<std::uint8_t>(0x5A + e);
            }
        }
        const auto damaged = frame;
        RsDecoder rs;
        const RsResult result = rs.Decode(frame);
        EXPECT_EQ(result.correctedSymbols, c.expectedCorrected) << "s " << c.s;
        EXPECT_EQ(result.uncorrectableCodewords, c.expectedUncorrectable) << "s " << c.s;
        EXPECT_EQ(frame, c.expectedUncorrectable == 0 ? original : damaged) << "s " << c.s;
    }
}

TEST(RsDecoderTest, FirstAndParitySymbolsAreCorrectedToo) {
    auto frame = EncodedFrame(2, 5);
    const auto original = frame;
    frame[0] ^= 0x80;            // the first symbol of codeword 0
    frame[115 * 2] ^= 0xFF;      // a parity symbol of codeword 0
    frame[119 * 2 + 1] ^= 0x01;  // the last parity symbol of codeword 1
    RsDecoder rs;
    EXPECT_EQ(rs.Decode(frame).correctedSymbols, 3);
    EXPECT_EQ(frame, original);
}

TEST(RsDecoderTest, SizeThatIsNoMultipleOf120IsLeftAlone) {
    for (std::size_t size : {0, 110, 119, 241}) {
        std::vector<std::uint8_t> frame(size, 0xAB);
        RsDecoder rs;
        const RsResult result = rs.Decode(frame);
        EXPECT_EQ(result.correctedSymbols, 0);
        EXPECT_EQ(result.uncorrectableCodewords, 0);
        rs.Encode(frame);
        EXPECT_EQ(frame, std::vector<std::uint8_t>(size, 0xAB));
    }
}

}  // namespace
}  // namespace korvo::input
