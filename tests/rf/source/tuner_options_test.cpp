#include "rf/source/tuner_options.h"

#include <gtest/gtest.h>

namespace korvo::rf {
namespace {

TEST(TunerOptionsTest, BandIIIChannels) {
    EXPECT_EQ(BandIIIChannelFrequency("5A"), 174928000u);
    EXPECT_EQ(BandIIIChannelFrequency("12C"), 227360000u);
    EXPECT_EQ(BandIIIChannelFrequency("12c"), 227360000u);
    EXPECT_EQ(BandIIIChannelFrequency("10N"), 210096000u);
    EXPECT_EQ(BandIIIChannelFrequency("13F"), 239200000u);
    EXPECT_EQ(BandIIIChannelFrequency("13G"), std::nullopt);
    EXPECT_EQ(BandIIIChannelFrequency("5N"), std::nullopt);
    EXPECT_EQ(BandIIIChannelFrequency(""), std::nullopt);
}

TEST(TunerOptionsTest, Gains) {
    const struct {
        const char* text;
        bool ok;
        bool autoGain;
        int tenths;
    } cases[] = {
        {"auto", true, true, 0}, {"AUTO", true, true, 0},    {"32.8", true, false, 328},
        {"0", true, false, 0},   {"-1.5", true, false, -15}, {"49", true, false, 490},
        {"", false, false, 0},   {"32.85", false, false, 0}, {"32dB", false, false, 0},
        {"-", false, false, 0},  {".5", false, false, 0},    {"101", false, false, 0},
    };
    for (const auto& c : cases) {
        TunerOptions options;
        options.autoGain = !c.autoGain;
        ASSERT_EQ(ParseGain(c.text, &options), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(options.autoGain, c.autoGain) << c.text;
            if (!c.autoGain) {
                EXPECT_EQ(options.gainTenthsDb, c.tenths) << c.text;
            }
        }
    }
}

}  // namespace
}  // namespace korvo::rf
