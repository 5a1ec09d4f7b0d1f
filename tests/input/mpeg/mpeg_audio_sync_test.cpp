// Frame assembly from a sub-channel's bytes: pushed in pieces of any size, after garbage, with a
// lost header, a failing CRC and a discontinuity.
#include "input/mpeg/mpeg_audio_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tests/input/mp2_tone.h"

namespace korvo::input {
namespace {

using test::EncodeTone;
using test::Frames;

std::vector<std::uint8_t> Concatenate(const Frames& frames) {
    std::vector<std::uint8_t> bytes;
    for (const auto& frame : frames) {
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
}

struct SyncRun {
    Frames frames;
    std::vector<MpegCrcStatus> crc;
    MpegSyncCounters counters;
};

// Pushes `bytes` in pieces of `chunk` bytes (a Reset before the byte at `resetAt`), taking every
// frame after each push.
SyncRun Feed(const std::vector<std::uint8_t>& bytes, std::size_t chunk,
             std::size_t resetAt = SIZE_MAX) {
    MpegAudioSync sync;
    SyncRun run;
    SyncedMpegFrame out;
    for (std::size_t pos = 0; pos < bytes.size();) {
        std::size_t end = std::min(bytes.size(), pos + chunk);
        if (pos < resetAt && end > resetAt) {
            end = resetAt;
        }
        if (pos == resetAt) {
            sync.Reset();
        }
        sync.Push(std::span(bytes).subspan(pos, end - pos));
        pos = end;
        while (sync.Next(&out)) {
            run.frames.emplace_back(out.bytes.begin(), out.bytes.end());
            run.crc.push_back(out.crc);
        }
    }
    run.counters = sync.Counters();
    return run;
}

TEST(MpegAudioSyncTest, EveryFrameComesOutWhateverThePieces) {
    struct Case {
        const char* name;
        int kbps;
        Mp2Mode mode;
        int hz;
        bool crc;
    };
    const Case cases[] = {
        {"48 kHz protected", 128, Mp2Mode::kStereo, 48000, true},
        {"48 kHz unprotected", 64, Mp2Mode::kMono, 48000, false},
        {"24 kHz, a frame per two pushes of 24 ms", 64, Mp2Mode::kStereo, 24000, true},
    };
    for (const Case& c : cases) {
        const Frames frames = EncodeTone(c.kbps, c.mode, c.hz, c.crc, 10);
        ASSERT_EQ(frames.size(), 10u);
        const bool protectedFrames = (frames[0][1] & 1) == 0;
        const std::vector<std::uint8_t> bytes = Concatenate(frames);
        for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{3 * 64},
                                  frames[0].size() - 1, frames[0].size(), std::size_t{6144}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(chunk));
            const SyncRun run = Feed(bytes, chunk);
            EXPECT_EQ(run.frames, frames);
            EXPECT_EQ(run.counters.frames, 10);
            EXPECT_EQ(run.counters.unprotectedFrames, protectedFrames ? 0 : 10);
            EXPECT_EQ(run.counters.crcFailures, 0);
            EXPECT_EQ(run.counters.skippedBytes, 0);
            EXPECT_EQ(run.counters.syncLosses, 0);
        }
    }
}

TEST(MpegAudioSyncTest, GarbageLostHeadersBadCrcsAndResets) {
    const Frames frames = EncodeTone(128, Mp2Mode::kStereo, 48000, true, 12);
    ASSERT_EQ(frames.size(), 12u);
    const std::size_t length = frames[0].size();
    if ((frames[0][1] & 1) != 0) {
        GTEST_SKIP() << "libavcodec has no encoder that writes the Layer II CRC (libtwolame)";
    }
    std::mt19937 random(3);
    std::vector<std::uint8_t> garbage(1000);
    for (auto& byte : garbage) {
        byte = static_cast<std::uint8_t>(random());
    }
    std::vector<std::uint8_t> bytes = garbage;
    const std::vector<std::uint8_t> stream = Concatenate(frames);
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    auto frameAt = [&](int k) { return garbage.size() + static_cast<std::size_t>(k) * length; };
    bytes[frameAt(4)] = 0x00;       // frame 4 loses its sync
    bytes[frameAt(6) + 6] ^= 0x80;  // frame 6: an allocation bit, under the CRC

    for (std::size_t chunk : {std::size_t{1}, length, std::size_t{6144}}) {
        SCOPED_TRACE("pieces of " + std::to_string(chunk));
        const SyncRun run = Feed(bytes, chunk);
        Frames expected;
        for (int k = 0; k < 12; ++k) {
            if (k != 4) {
                expected.push_back(frames[k]);
            }
        }
        expected[5][6] ^= 0x80;  // delivered as received
        EXPECT_EQ(run.frames, expected);
        ASSERT_EQ(run.crc.size(), expected.size());
        EXPECT_EQ(run.crc[5], MpegCrcStatus::kMismatch);
        EXPECT_EQ(std::count(run.crc.begin(), run.crc.end(), MpegCrcStatus::kOk), 10);
        EXPECT_EQ(run.counters.crcFailures, 1);
        EXPECT_EQ(run.counters.syncLosses, 1);
        EXPECT_EQ(run.counters.skippedBytes, static_cast<std::int64_t>(garbage.size() + length));
    }

    // A discontinuity in the middle of frame 2 drops what was held of it; frame 3 follows.
    const SyncRun reset = Feed(stream, length / 2, 2 * length + 100);
    Frames expected = frames;
    expected.erase(expected.begin() + 2);
    EXPECT_EQ(reset.frames, expected);
    EXPECT_EQ(reset.counters.skippedBytes, static_cast<std::int64_t>(length));
    EXPECT_EQ(reset.counters.syncLosses, 0);
}

}  // namespace
}  // namespace korvo::input
