#include "input/dabplus/super_frame_header.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace korvo::input {
namespace {

// Byte 2: rfa | dac_rate | sbr_flag | aac_channel_mode | ps_flag | mpeg_surround (3 bits).
TEST(SuperFrameHeaderByteTest, DecodesEachLayoutAndFlag) {
    struct Case {
        std::uint8_t byte2;
        SuperFrameAudioFormat want;  // dac, sbr, channel mode, ps, AUs, first AU
    };
    const Case cases[] = {
        {0x00, {0, 0, 0, 0, 4, 8}}, {0x20, {0, 1, 0, 0, 2, 5}},  {0x40, {1, 0, 0, 0, 6, 11}},
        {0x60, {1, 1, 0, 0, 3, 6}}, {0x50, {1, 0, 1, 0, 6, 11}},  // 48 kHz stereo AAC LC
        {0x38, {0, 1, 1, 1, 2, 5}},                               // 32 kHz HE-AAC v2
        {0xFF, {1, 1, 1, 1, 3, 6}},  // reserved and surround bits ignored
        {0x87, {0, 0, 0, 0, 4, 8}},
    };
    for (const Case& c : cases) {
        const SuperFrameAudioFormat got = DecodeSuperFrameHeaderByte(c.byte2);
        SCOPED_TRACE(static_cast<int>(c.byte2));
        EXPECT_EQ(got.dacRate, c.want.dacRate);
        EXPECT_EQ(got.sbrFlag, c.want.sbrFlag);
        EXPECT_EQ(got.channelMode, c.want.channelMode);
        EXPECT_EQ(got.psFlag, c.want.psFlag);
        EXPECT_EQ(got.auCount, c.want.auCount);
        EXPECT_EQ(got.firstAuStart, c.want.firstAuStart);
    }
}

}  // namespace
}  // namespace korvo::input
