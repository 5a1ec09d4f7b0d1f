// BuildFormatBlock: the exact bytes of every variant, before and after a capture.
#include "core/audio_format_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> Hex(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::uint8_t> out;
    std::string byte;
    while (in >> byte) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    return out;
}

// Builds into a buffer full of 0xCC, so that an unwritten byte shows.
std::vector<std::uint8_t> Build(const StreamParams& params, std::uint8_t format) {
    std::vector<std::uint8_t> block(80, 0xCC);
    const std::int32_t length = BuildFormatBlock(params, format, block.data());
    EXPECT_TRUE(length == 22 || length == 76);
    EXPECT_EQ(block[static_cast<std::size_t>(length)], 0xCC) << "wrote past the block";
    block.resize(static_cast<std::size_t>(length));
    return block;
}

StreamParams Captured(std::uint8_t dacRate, std::uint8_t sbrFlag, std::uint8_t channels,
                      std::int32_t firstAuLength) {
    StreamParams p;
    p.dacRate = dacRate;
    p.sbrFlag = sbrFlag;
    p.channels = channels;
    p.firstAuLength = firstAuLength;
    p.sampleRateIndex = static_cast<std::uint8_t>((dacRate ? 3 : 5) + (sbrFlag ? 3 : 0));
    return p;
}

const char* const kDefaultBlock =
    "FF 00 02 00 C0 5D 00 00 C4 86 00 00 02 00 10 00 00 00 00 00 00 00";

std::string Variant4Default() {
    std::string s = "01 00 02 00 80 BB 00 00 00 EE 02 00 04 00 10 00 00 00";
    for (int i = 18; i < 40; ++i)
        s += " 00";
    s += " 02 00 00 00 18 00 00 00";
    for (int i = 48; i < 64; ++i)
        s += " 00";
    s += " 01 00 00 00 5A 45 4C 00 00 00 00 00";
    return s;
}

TEST(BuildFormatBlock, CreationParametersGiveTheListedBlocks) {
    struct Case {
        std::uint8_t format;
        std::string bytes;
    };
    const Case cases[] = {
        {1, "FF 00 02 00 80 BB 00 00 00 00 00 00 02 00 10 00 02 00 09 A4 00 00"},
        {2, "FF 00 02 00 80 BB 00 00 00 00 00 00 02 00 10 00 02 00 09 94 00 00"},
        {3, "FF 00 02 00 80 BB 00 00 00 00 00 00 02 00 10 00 04 00 12 94 00 00"},
        {4, Variant4Default()},
        {0, kDefaultBlock},
    };
    const StreamParams initial;
    for (const Case& c : cases) {
        EXPECT_EQ(Build(initial, c.format), Hex(c.bytes)) << "format " << int{c.format};
    }
}

TEST(BuildFormatBlock, EveryOtherSelectorGivesTheDefaultWhateverTheParameters) {
    const StreamParams odd = Captured(1, 1, 1, 1234);
    for (int format = 0; format < 256; ++format) {
        if (format >= 1 && format <= 4) {
            continue;
        }
        EXPECT_EQ(Build(odd, static_cast<std::uint8_t>(format)), Hex(kDefaultBlock)) << format;
    }
}

TEST(BuildFormatBlock, ConfigurationBytesAfterCaptures) {
    struct Case {
        StreamParams params;
        std::uint8_t format;
        std::string rateAndAverage;  // bytes 4..11
        std::string config;          // bytes 16..21: cbSize and the configuration area
    };
    const std::string sbrStereo = "C0 5D 00 00 BA DB 00 00";  // 24000 Hz, 56250 bytes/s
    const Case cases[] = {
        {Captured(1, 1, 2, 300), 1, sbrStereo, "02 00 0B 24 00 00"},
        {Captured(1, 1, 2, 300), 2, sbrStereo, "02 00 0B 14 00 00"},
        {Captured(1, 1, 2, 300), 3, sbrStereo, "04 00 2B 11 8A 00"},
        // 16000 Hz, 0 bytes/s
        {Captured(0, 1, 1, 0), 3, "80 3E 00 00 00 00 00 00", "04 00 2C 0A 8A 00"},
        // 48000 Hz, 100 bytes at 48000 Hz: 37500 bytes/s in formats 1, 2 and 3
        {Captured(1, 0, 2, 100), 3, "80 BB 00 00 7C 92 00 00", "04 00 11 94 00 00"},
        {Captured(1, 0, 2, 100), 1, "80 BB 00 00 7C 92 00 00", "02 00 09 A4 00 00"},
        {Captured(1, 0, 2, 100), 2, "80 BB 00 00 7C 92 00 00", "02 00 09 94 00 00"},
        // 32000 Hz without SBR, mono
        {Captured(0, 0, 1, 64), 2, "00 7D 00 00 80 3E 00 00", "02 00 0A 8C 00 00"},
        // The product wraps in 32 bits before the shift: 30000 · 48000 · 8 mod 2^32 = 2930065408.
        {Captured(1, 0, 2, 30000), 2, "80 BB 00 00 50 A9 2B 00", "02 00 09 94 00 00"},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> block = Build(c.params, c.format);
        const std::vector<std::uint8_t> rate(block.begin() + 4, block.begin() + 12);
        const std::vector<std::uint8_t> config(block.begin() + 16, block.end());
        EXPECT_EQ(rate, Hex(c.rateAndAverage)) << "format " << int{c.format};
        EXPECT_EQ(config, Hex(c.config)) << "format " << int{c.format};
        EXPECT_EQ(block[2], c.params.channels);
    }
}

TEST(BuildFormatBlock, EightChannelsSignalConfigurationSeven) {
    StreamParams p;
    p.channels = 8;
    p.dacRate = 1;
    const std::vector<std::uint8_t> block = Build(p, 3);
    EXPECT_EQ(block[2], 8);  // nChannels stays 8
    EXPECT_EQ(block[18], 0x11);
    EXPECT_EQ(block[19], 0xBC);
}

TEST(BuildFormatBlock, Variant4DescribesSixteenBitPcm) {
    const std::vector<std::uint8_t> block = Build(Captured(1, 1, 1, 300), 4);
    ASSERT_EQ(block.size(), 76u);
    // 24000 Hz mono: 48000 bytes/s, block align 2.
    EXPECT_EQ(std::vector<std::uint8_t>(block.begin(), block.begin() + 18),
              Hex("01 00 01 00 C0 5D 00 00 80 BB 00 00 02 00 10 00 00 00"));
    EXPECT_EQ(block[40], 2);  // objectType + 1
}

TEST(BuildFormatBlock, NoTraceOfThePreviousCall) {
    std::uint8_t block[76];
    const StreamParams captured = Captured(1, 1, 2, 300);
    BuildFormatBlock(captured, 4, block);
    ASSERT_EQ(BuildFormatBlock(captured, 1, block), 22);
    ASSERT_EQ(BuildFormatBlock(captured, 0, block), 22);
    EXPECT_EQ(std::vector<std::uint8_t>(block, block + 22), Hex(kDefaultBlock));
    ASSERT_EQ(BuildFormatBlock(captured, 3, block), 22);
    EXPECT_EQ(std::vector<std::uint8_t>(block, block + 22), Build(captured, 3));
}

TEST(BuildFormatBlock, SampleRateIndexOutsideTheTableMeansZeroHertz) {
    for (int index : {13, 15, 200, 255}) {
        StreamParams p;
        p.sampleRateIndex = static_cast<std::uint8_t>(index);
        p.firstAuLength = 300;
        for (std::uint8_t format : {1, 2, 3, 4}) {
            const std::vector<std::uint8_t> block = Build(p, format);
            EXPECT_EQ(std::vector<std::uint8_t>(block.begin() + 4, block.begin() + 12),
                      Hex("00 00 00 00 00 00 00 00"))
                << index << " format " << int{format};
        }
        // The configuration bytes are still formed from the index, in 8 bits.
        const std::vector<std::uint8_t> block = Build(p, 2);
        EXPECT_EQ(block[18], static_cast<std::uint8_t>((1 << 3) | (index >> 1)));
        EXPECT_EQ(block[19], static_cast<std::uint8_t>(((index & 1) << 7) | (2 << 3) | 0x04));
    }
}

TEST(AacSampleRateTable, HoldsTheThirteenDefinedRates) {
    const std::uint32_t expected[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};
    EXPECT_EQ(0, std::memcmp(AacSampleRateTable, expected, sizeof(expected)));
}

}  // namespace
