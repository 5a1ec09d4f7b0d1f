#include "host/jobs/format_change.h"

#include <gtest/gtest.h>

#include <vector>

using namespace korvo::host;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A super frame's first bytes with header byte 2 as given.
Bytes Header(std::uint8_t byte2) {
    return {0x00, 0xFF, byte2, 0x12, 0x34};
}

// Header byte 2, bit by bit: rfa | dac_rate | sbr_flag | aac_channel_mode | ps_flag | mpeg
// surround (3). The first super frame sets the format; one that RS left with uncorrectable
// codewords cannot change it; neither can the bits that make no format.
TEST(FormatWatch, ChangesOnlyOnTheFormatBitsOfATrustedHeader) {
    struct Step {
        std::uint8_t byte2;
        std::int32_t uncorrectable;
        bool changes;
    };
    const Step steps[] = {
        {0x20, 0, false},                    // 32 kHz mono SBR: the format
        {0x20, 0, false}, {0xA7, 0, false},  // rfa and MPEG surround bits
        {0x50, 3, false},                    // 48 kHz stereo, but RS could not correct it
        {0x50, 0, true},                     // 48 kHz stereo LC
        {0x50, 0, false}, {0x58, 0, true},   // PS comes in
        {0x40, 0, true},                     // mono without PS
        {0x60, 0, true},                     // SBR
    };
    FormatWatch watch;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        korvo::input::SuperFrameStats stats;
        stats.rsUncorrectableCodewords = steps[i].uncorrectable;
        EXPECT_EQ(watch.Changes(Header(steps[i].byte2), stats), steps[i].changes) << i;
    }
    EXPECT_FALSE(watch.Changes(Bytes{0x00, 0xFF}, {}));  // no byte 2
    watch.Reset();
    EXPECT_FALSE(watch.Changes(Header(0x50), {}));  // the first again sets it
    EXPECT_TRUE(watch.Changes(Header(0x20), {}));
}

TEST(FormatChange, DescribesTheFormatAndNamesTheParts) {
    EXPECT_EQ(DescribeFormat(0x50), "48 kHz stereo, AAC LC, 6 access units per super frame");
    EXPECT_EQ(DescribeFormat(0x20), "32 kHz mono, HE-AAC (SBR), 2 access units per super frame");
    EXPECT_EQ(DescribeFormat(0x68),
              "48 kHz mono, HE-AAC v2 (SBR and PS), 3 access units per super frame");
    EXPECT_EQ(DescribeFormat(0x00), "32 kHz mono, AAC LC, 4 access units per super frame");
    EXPECT_EQ(PartPath("radio.wav", 2), "radio.2.wav");
    EXPECT_EQ(PartPath("/tmp/out/radio.1.m4a", 3), "/tmp/out/radio.1.3.m4a");
    EXPECT_EQ(PartPath("out", 2), "out.2");
    EXPECT_EQ(PartPath("./a.b/out.wav", 10), "./a.b/out.10.wav");
}

}  // namespace
