#include "host/sinks/audio_specific_config.h"

#include <gtest/gtest.h>

#include <vector>

using namespace korvo::host;

namespace {

std::vector<std::uint8_t> Block(std::uint16_t tag, std::uint16_t cbSize,
                                std::vector<std::uint8_t> config, std::size_t length = 22) {
    std::vector<std::uint8_t> b(length, 0);
    b[0] = tag & 0xFF;
    b[1] = tag >> 8;
    b[16] = cbSize & 0xFF;
    b[17] = cbSize >> 8;
    for (std::size_t i = 0; i < config.size() && 18 + i < b.size(); ++i) {
        b[18 + i] = config[i];
    }
    return b;
}

TEST(AudioSpecificConfigOf, TakesCbSizeBytesFromByte18OnlyForRawAac) {
    const auto v3 = Block(0x00FF, 4, {0x2B, 0x11, 0x8A, 0x00});
    EXPECT_EQ(std::vector<std::uint8_t>(AudioSpecificConfigOf(v3).begin(),
                                        AudioSpecificConfigOf(v3).end()),
              (std::vector<std::uint8_t>{0x2B, 0x11, 0x8A, 0x00}));
    EXPECT_EQ(AudioSpecificConfigOf(Block(0x00FF, 2, {0x11, 0x94})).size(), 2u);
    // The default block, the extended PCM-tagged block, a cbSize past the end, a short block.
    EXPECT_TRUE(AudioSpecificConfigOf(Block(0x00FF, 0, {})).empty());
    EXPECT_TRUE(AudioSpecificConfigOf(Block(0x0001, 0, {}, 76)).empty());
    EXPECT_TRUE(AudioSpecificConfigOf(Block(0x00FF, 5, {1, 2, 3, 4})).empty());
    EXPECT_TRUE(AudioSpecificConfigOf(std::vector<std::uint8_t>(17, 0)).empty());
}

struct ConfigCase {
    std::vector<std::uint8_t> bytes;
    std::uint8_t objectType;
    std::uint32_t coreRate, outputRate;
    std::uint8_t channelConfig;
    bool sbr;
    std::int32_t bits;
};

TEST(ParseAudioSpecificConfig, ReadsTheConfigurationsTheSplitterBuilds) {
    const ConfigCase cases[] = {
        // output format 3 without SBR: AAC LC, 48 kHz, stereo, 960 samples, two zero bytes after
        {{0x11, 0x94, 0x00, 0x00}, 2, 48000, 48000, 2, false, 16},
        // output format 3 with SBR: 24 kHz core, stereo, 48 kHz output
        {{0x2B, 0x11, 0x8A, 0x00}, 2, 24000, 48000, 2, true, 25},
        // dac_rate 0, SBR, mono: 16 kHz core, 32 kHz output
        {{0x2C, 0x0A, 0x8A, 0x00}, 2, 16000, 32000, 1, true, 25},
        // output format 2 after a capture: AAC Main, 24 kHz, stereo
        {{0x0B, 0x14}, 1, 24000, 24000, 2, false, 16},
        // output format 1 after a capture: the channel count shifted one bit too far (4)
        {{0x0B, 0x24}, 1, 24000, 24000, 4, false, 16},
        // 8 channels in output format 3 are written as configuration 7
        {{0x11, 0xBC, 0x00, 0x00}, 2, 48000, 48000, 7, false, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        AudioConfigInfo info;
        std::string error;
        ASSERT_TRUE(ParseAudioSpecificConfig(c.bytes, info, error)) << error;
        EXPECT_EQ(info.objectType, c.objectType);
        EXPECT_EQ(info.coreSampleRate, c.coreRate);
        EXPECT_EQ(info.outputSampleRate, c.outputRate);
        EXPECT_EQ(info.channelConfig, c.channelConfig);
        EXPECT_EQ(info.sbr, c.sbr);
        EXPECT_TRUE(info.frameLength960);
        EXPECT_EQ(info.bitLength, c.bits);
    }
}

TEST(ParseAudioSpecificConfig, RefusesWhatCannotBeCarried) {
    const std::vector<std::uint8_t> cases[] = {
        {},            // nothing
        {0x11},        // truncated inside channelConfiguration
        {0x2B, 0x11},  // SBR header cut before the core object type
        {0x17, 0x94},  // samplingFrequencyIndex 14 is undefined
        {0x11, 0x84},  // channelConfiguration 0 (a program config element)
        {0x81, 0x94},  // object type 16 is not AAC
    };
    for (const auto& bytes : cases) {
        AudioConfigInfo info;
        std::string error;
        EXPECT_FALSE(ParseAudioSpecificConfig(bytes, info, error))
            << ::testing::PrintToString(bytes);
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
