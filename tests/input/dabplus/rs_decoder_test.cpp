#include "input/dabplus/rs_decoder.h"

#include "input/dabplus/rs_syndromes.h"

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

// Decode hands only codewords with a nonzero syndrome to libfec. With either syndrome path it
// must give what libfec gives when it sees every codeword: the same bytes and the same counts,
// for intact, correctable, uncorrectable and miscorrected codewords alike.
TEST(RsDecoderTest, SyndromePathsDecodeLikeLibfecOnEveryCodeword) {
    std::mt19937 random(11);
    for (int s : {1, 2, 4, 11, 16, 24}) {
        for (int round = 0; round < 40; ++round) {
            auto frame = EncodedFrame(s, static_cast<std::uint32_t>(1000 * s + round));
            for (int j = 0; j < s; ++j) {
                const int errors = static_cast<int>(random() % 9);  // 0..8: up to beyond 5
                for (int e = 0; e < errors; ++e) {
                    frame[j + static_cast<int>(random() % 120) * s] ^=
                        static_cast<std::uint8_t>(1 + random() % 255);
                }
            }
            auto everyCodeword = frame;
            RsDecoder reference;
            RsResult expected;
            for (int j = 0; j < s; ++j) {
                reference.DecodeCodeword(everyCodeword, static_cast<std::size_t>(j), &expected);
            }
            for (RsSyndromePath path :
                 {RsSyndromePath::kPortable, RsSyndromePath::kAvx2, RsSyndromePath::kGfni}) {
                if (RsSyndromeFunction(path) == nullptr) {
                    continue;
                }
                auto decoded = frame;
                RsDecoder rs(path);
                const RsResult result = rs.Decode(decoded);
                const char* name = RsSyndromePathName(path);
                EXPECT_EQ(result.correctedSymbols, expected.correctedSymbols) << name << " s " << s;
                EXPECT_EQ(result.uncorrectableCodewords, expected.uncorrectableCodewords)
                    << name << " s " << s;
                EXPECT_EQ(decoded, everyCodeword) << name << " s " << s << " round " << round;
                EXPECT_EQ(rs.DamagedCodewords(decoded) == 0, expected.uncorrectableCodewords == 0)
                    << name << " s " << s;
            }
        }
    }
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
        EXPECT_EQ(rs.DamagedCodewords(frame), 0u);
        RsResult counts;
        EXPECT_FALSE(rs.DecodeCodeword(frame, 0, &counts));
        EXPECT_EQ(counts.uncorrectableCodewords, 0);
    }
    // One codeword past the last is refused without a count.
    auto frame = EncodedFrame(2, 3);
    RsDecoder rs;
    RsResult counts;
    EXPECT_FALSE(rs.DecodeCodeword(frame, 2, &counts));
    EXPECT_EQ(counts.uncorrectableCodewords, 0);
}

}  // namespace
}  // namespace korvo::input
