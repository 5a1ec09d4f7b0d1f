// The Layer II header, the allocation table choice and the CRC, against real frames that
// libavcodec encodes at test time.
//
//   bit   31..20      19  18..17  16    15..12   11..10  9    8     7..6  5..4  3  2  1..0
//         sync 0xFFF  ID  layer   prot  bitrate  rate    pad  priv  mode  ext   C  O  emph
#include "input/mpeg/mpeg_audio_frame.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "tests/input/mp2_tone.h"

namespace korvo::input {
namespace {

TEST(MpegAudioHeaderTest, ParsesLayerIIHeadersAndRefusesTheRest) {
    struct Case {
        const char* name;
        std::array<std::uint8_t, 4> bytes;
        MpegHeaderStatus status;
        MpegVersion version = MpegVersion::kMpeg1;
        bool crc = false;
        int kbps = 0;
        int hz = 0;
        MpegChannelMode mode = MpegChannelMode::kStereo;
        int frameBytes = 0;
    };
    using V = MpegVersion;
    using M = MpegChannelMode;
    using S = MpegHeaderStatus;
    const Case cases[] = {
        {"48 kHz 128 stereo, CRC",
         {0xFF, 0xFC, 0x84, 0x00},
         S::kOk,
         V::kMpeg1,
         true,
         128,
         48000,
         M::kStereo,
         384},
        {"48 kHz 64 mono",
         {0xFF, 0xFD, 0x44, 0xC0},
         S::kOk,
         V::kMpeg1,
         false,
         64,
         48000,
         M::kMono,
         192},
        {"48 kHz 384 joint",
         {0xFF, 0xFC, 0xE4, 0x70},
         S::kOk,
         V::kMpeg1,
         true,
         384,
         48000,
         M::kJointStereo,
         1152},
        {"32 kHz 384 dual",
         {0xFF, 0xFD, 0xE8, 0x80},
         S::kOk,
         V::kMpeg1,
         false,
         384,
         32000,
         M::kDualChannel,
         1728},
        {"44.1 kHz 160, padded",
         {0xFF, 0xFD, 0x92, 0x00},
         S::kOk,
         V::kMpeg1,
         false,
         160,
         44100,
         M::kStereo,
         523},
        {"44.1 kHz 160, unpadded",
         {0xFF, 0xFD, 0x90, 0x00},
         S::kOk,
         V::kMpeg1,
         false,
         160,
         44100,
         M::kStereo,
         522},
        {"24 kHz 64 stereo",
         {0xFF, 0xF4, 0x84, 0x00},
         S::kOk,
         V::kMpeg2LowRate,
         true,
         64,
         24000,
         M::kStereo,
         384},
        {"24 kHz 8 stereo (no mode rule)",
         {0xFF, 0xF5, 0x14, 0x00},
         S::kOk,
         V::kMpeg2LowRate,
         false,
         8,
         24000,
         M::kStereo,
         48},
        {"too short", {0xFF, 0xFC, 0x84, 0x00}, S::kTooShort},
        {"first byte", {0xFE, 0xFC, 0x84, 0x00}, S::kNoSync},
        {"11-bit sync only (2.5)", {0xFF, 0xE4, 0x84, 0x00}, S::kNoSync},
        {"Layer III", {0xFF, 0xFB, 0x84, 0x00}, S::kNotLayerII},
        {"Layer I", {0xFF, 0xFF, 0x84, 0x00}, S::kNotLayerII},
        {"reserved layer", {0xFF, 0xF9, 0x84, 0x00}, S::kNotLayerII},
        {"free format", {0xFF, 0xFD, 0x04, 0x00}, S::kFreeFormat},
        {"bitrate 15", {0xFF, 0xFD, 0xF4, 0x00}, S::kBadBitrate},
        {"reserved rate", {0xFF, 0xFD, 0x8C, 0x00}, S::kReservedSampleRate},
        {"80 stereo", {0xFF, 0xFD, 0x54, 0x00}, S::kBitrateNotForMode},
        {"32 joint", {0xFF, 0xFD, 0x14, 0x40}, S::kBitrateNotForMode},
        {"224 mono", {0xFF, 0xFD, 0xB4, 0xC0}, S::kBitrateNotForMode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::span<const std::uint8_t> bytes(c.bytes.data(), c.status == S::kTooShort ? 3 : 4);
        MpegAudioHeader header;
        header.frameBytes = -1;
        ASSERT_EQ(ParseMpegAudioHeader(bytes, &header), c.status);
        if (c.status != S::kOk) {
            EXPECT_EQ(header.frameBytes, -1);  // untouched
            continue;
        }
        EXPECT_EQ(header.version, c.version);
        EXPECT_EQ(header.crcProtected, c.crc);
        EXPECT_EQ(header.bitrateKbps, c.kbps);
        EXPECT_EQ(header.sampleRateHz, c.hz);
        EXPECT_EQ(header.mode, c.mode);
        EXPECT_EQ(header.frameBytes, c.frameBytes);
    }
}

TEST(MpegAudioHeaderTest, AllocationTableFollowsRateAndBitratePerChannel) {
    struct Case {
        MpegVersion version;
        int hz;
        int kbps;
        MpegChannelMode mode;
        LayerIIAllocation table;
    };
    using V = MpegVersion;
    using M = MpegChannelMode;
    const LayerIIAllocation k27{27, 11, 12}, k30{30, 11, 12}, k8{8, 2, 6}, k12{12, 2, 10},
        kLow{30, 4, 7};
    const Case cases[] = {
        {V::kMpeg1, 48000, 96, M::kStereo, k8},
        {V::kMpeg1, 48000, 112, M::kStereo, k27},
        {V::kMpeg1, 48000, 48, M::kMono, k8},
        {V::kMpeg1, 48000, 56, M::kMono, k27},
        {V::kMpeg1, 48000, 384, M::kJointStereo, k27},
        {V::kMpeg1, 44100, 160, M::kStereo, k27},
        {V::kMpeg1, 44100, 192, M::kDualChannel, k30},
        {V::kMpeg1, 44100, 48, M::kMono, k8},
        {V::kMpeg1, 32000, 48, M::kMono, k12},
        {V::kMpeg1, 32000, 96, M::kMono, k30},
        {V::kMpeg1, 32000, 80, M::kMono, k27},
        {V::kMpeg2LowRate, 24000, 8, M::kMono, kLow},
        {V::kMpeg2LowRate, 16000, 160, M::kStereo, kLow},
    };
    for (const Case& c : cases) {
        MpegAudioHeader header;
        header.version = c.version;
        header.sampleRateHz = c.hz;
        header.bitrateKbps = c.kbps;
        header.mode = c.mode;
        EXPECT_EQ(LayerIIAllocationOf(header), c.table) << c.hz << " Hz, " << c.kbps << " kbit/s";
    }
}

// Frames with the header CRC; none when this libavcodec has no encoder that writes it.
test::Frames EncodeProtected(int kbps, Mp2Mode mode, int hz, int count) {
    bool crc = false;
    test::Frames frames = test::EncodeTone(kbps, mode, hz, true, count, &crc);
    return crc ? frames : test::Frames{};
}

// Each frame's CRC passes; a flip in the covered bits (header bytes 2-3, the allocations) or in
// the stored CRC fails it, a flip in the samples does not.
TEST(MpegAudioCrcTest, RealFramesPassAndCoveredBitFlipsFail) {
    struct Case {
        const char* name;
        int kbps;
        Mp2Mode mode;
        int hz;
    };
    const Case cases[] = {
        {"48 kHz 128 stereo", 128, Mp2Mode::kStereo, 48000},
        {"48 kHz 192 joint stereo", 192, Mp2Mode::kJointStereo, 48000},
        {"48 kHz 64 mono", 64, Mp2Mode::kMono, 48000},
        {"48 kHz 48 mono (8 sub-bands)", 48, Mp2Mode::kMono, 48000},
        {"24 kHz 64 stereo", 64, Mp2Mode::kStereo, 24000},
    };
    bool sawJointStereo = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frames = EncodeProtected(c.kbps, c.mode, c.hz, 12);
        if (frames.empty()) {
            GTEST_SKIP() << "libavcodec has no encoder that writes the Layer II CRC (libtwolame)";
        }
        for (const std::vector<std::uint8_t>& frame : frames) {
            MpegAudioHeader header;
            ASSERT_EQ(ParseMpegAudioHeader(frame, &header), MpegHeaderStatus::kOk);
            ASSERT_TRUE(header.crcProtected);
            ASSERT_EQ(header.frameBytes, static_cast<int>(frame.size()));
            sawJointStereo |= header.mode == MpegChannelMode::kJointStereo;
            EXPECT_EQ(CheckLayerIICrc(frame, header), MpegCrcStatus::kOk);
            for (std::size_t bit : {2 * 8 + 7, 3 * 8 + 4, 4 * 8, 5 * 8 + 7, 6 * 8, 6 * 8 + 3}) {
                std::vector<std::uint8_t> flipped = frame;
                flipped[bit / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
                EXPECT_EQ(CheckLayerIICrc(flipped, header), MpegCrcStatus::kMismatch)
                    << "bit " << bit;
            }
            std::vector<std::uint8_t> samples = frame;
            samples[samples.size() - 40] ^= 0x10;
            EXPECT_EQ(CheckLayerIICrc(samples, header), MpegCrcStatus::kOk);
            EXPECT_EQ(CheckLayerIICrc(std::span(frame).first(8), header), MpegCrcStatus::kTooShort);
        }
    }
    EXPECT_TRUE(sawJointStereo);
}

TEST(MpegAudioCrcTest, UnprotectedFramesAreNotChecked) {
    const auto frames = test::EncodeTone(128, Mp2Mode::kStereo, 48000, false, 3);
    ASSERT_EQ(frames.size(), 3u);
    for (const std::vector<std::uint8_t>& frame : frames) {
        MpegAudioHeader header;
        ASSERT_EQ(ParseMpegAudioHeader(frame, &header), MpegHeaderStatus::kOk);
        EXPECT_FALSE(header.crcProtected);
        EXPECT_EQ(CheckLayerIICrc(frame, header), MpegCrcStatus::kUnprotected);
    }
}

}  // namespace
}  // namespace korvo::input
