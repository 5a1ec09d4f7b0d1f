#include "input/super_frame_sync.h"

#include <gtest/gtest.h>

#include <vector>

#include "input/firecode.h"
#include "input/stream_generator.h"

namespace korvo::input {
namespace {

// A sub-channel stream: `lead` frames of noise, then RS-protected super frames, cut into 24*s
// byte frames. Also returns the super frames as generated (110*s bytes each).
struct Stream {
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<std::vector<std::uint8_t>> superFrames;
};

Stream MakeStream(const StreamSettings& settings, int count, int lead, bool rsProtected = true,
                  const Damage& damage = {}) {
    Stream stream;
    const std::size_t frameBytes = static_cast<std::size_t>((rsProtected ? 24 : 22) * settings.s);
    std::mt19937 random(9);
    for (int i = 0; i < lead; ++i) {
        std::vector<std::uint8_t> noise(frameBytes);
        for (auto& b : noise) {
            b = static_cast<std::uint8_t>(random());
        }
        stream.frames.push_back(noise);
    }
    const auto file = MakeSuperFrameFile(settings, count, rsProtected, damage, 21);
    const auto clean = MakeSuperFrameFile(settings, count, rsProtected, {}, 21);
    for (std::size_t at = 0; at < file.size(); at += frameBytes) {
        stream.frames.emplace_back(file.begin() + at, file.begin() + at + frameBytes);
    }
    for (std::size_t at = 0; at < clean.size(); at += 5 * frameBytes) {
        stream.superFrames.emplace_back(clean.begin() + at, clean.begin() + at + 110 * settings.s);
    }
    return stream;
}

struct Output {
    std::vector<std::vector<std::uint8_t>> superFrames;
    std::vector<SyncedSuperFrame> stats;
};

Output PushAll(SuperFrameSync* sync, const std::vector<std::vector<std::uint8_t>>& frames) {
    Output out;
    for (const auto& frame : frames) {
        SyncedSuperFrame sf;
        if (sync->Push(frame, &sf)) {
            out.superFrames.emplace_back(sf.bytes.begin(), sf.bytes.end());
            out.stats.push_back(sf);
        }
    }
    return out;
}

std::vector<std::uint8_t> Marked(std::vector<std::uint8_t> superFrame) {
    superFrame[0] = 0x00;
    superFrame[1] = 0xFF;
    return superFrame;
}

TEST(SuperFrameSyncTest, FindsTheFirstSuperFrameAtEveryPhase) {
    StreamSettings settings;
    settings.s = 3;
    for (int lead = 0; lead < 5; ++lead) {
        for (bool rs : {true, false}) {
            const Stream stream = MakeStream(settings, 4, lead, rs);
            SuperFrameSync sync;
            ASSERT_TRUE(sync.Configure(3, rs, true));
            const Output out = PushAll(&sync, stream.frames);
            ASSERT_EQ(out.superFrames.size(), 4u) << "lead " << lead;
            for (std::size_t i = 0; i < 4; ++i) {
                // The first 110*s bytes, firecode replaced by the marker.
                EXPECT_EQ(out.superFrames[i], Marked(stream.superFrames[i])) << "lead " << lead;
            }
            EXPECT_TRUE(sync.Locked());
            EXPECT_EQ(sync.Counters().syncLosses, 0);
        }
    }
}

TEST(SuperFrameSyncTest, CorrectsWithRsOrPassesDamageOnWithout) {
    StreamSettings settings;
    settings.s = 4;
    Damage damage;
    damage.correctableBurstEvery = 3;    // super frame 2
    damage.uncorrectableBurstEvery = 4;  // super frame 3
    const Stream stream = MakeStream(settings, 4, 2, true, damage);
    SuperFrameSync on;
    on.Configure(4, true, true);
    const Output corrected = PushAll(&on, stream.frames);
    ASSERT_EQ(corrected.superFrames.size(), 4u);
    EXPECT_EQ(corrected.superFrames[2], Marked(stream.superFrames[2]));
    EXPECT_EQ(corrected.stats[2].rsCorrectedSymbols, 12);
    EXPECT_EQ(corrected.stats[2].rsUncorrectableCodewords, 0);
    EXPECT_EQ(corrected.stats[3].rsUncorrectableCodewords, 4);  // delivered, for the AU CRCs
    EXPECT_FALSE(AccessUnitsPass(corrected.superFrames[3]));
    EXPECT_TRUE(AccessUnitsPass(corrected.superFrames[0]));
    EXPECT_EQ(on.Counters().rsCorrectedSymbols, 12);

    SuperFrameSync off;
    off.Configure(4, true, false);
    const Output raw = PushAll(&off, stream.frames);
    ASSERT_EQ(raw.superFrames.size(), 4u);
    EXPECT_NE(raw.superFrames[2], Marked(stream.superFrames[2]));
    EXPECT_FALSE(AccessUnitsPass(raw.superFrames[2]));
    EXPECT_EQ(raw.stats[2].rsCorrectedSymbols, 0);
}

TEST(SuperFrameSyncTest, ResyncsAfterALostFrameAndAfterReset) {
    StreamSettings settings;
    settings.s = 2;
    Stream stream = MakeStream(settings, 6, 0);
    // A cut in the middle of super frame 2: its third frame is gone.
    stream.frames.erase(stream.frames.begin() + 12);
    SuperFrameSync sync;
    sync.Configure(2, true, true);
    const Output out = PushAll(&sync, stream.frames);
    // Super frames 0, 1 are read. The window of 2 still has its header, so it goes out with
    // uncorrectable codewords for the AU CRCs to reject, and takes the first frame of 3 with it.
    // The next window fails, the search moves a frame at a time and finds 4 and 5.
    ASSERT_EQ(out.superFrames.size(), 5u);
    EXPECT_GT(out.stats[2].rsUncorrectableCodewords, 0);
    EXPECT_FALSE(AccessUnitsPass(out.superFrames[2]));
    EXPECT_EQ(out.superFrames[3], Marked(stream.superFrames[4]));
    EXPECT_EQ(out.superFrames[4], Marked(stream.superFrames[5]));
    EXPECT_EQ(sync.Counters().syncLosses, 1);

    // Told about the loss (as the ETI reader is, by FCT), the stage starts over at once.
    SuperFrameSync told;
    told.Configure(2, true, true);
    Output again;
    for (std::size_t i = 0; i < stream.frames.size(); ++i) {
        if (i == 12) {
            told.Reset();
        }
        SyncedSuperFrame sf;
        if (told.Push(stream.frames[i], &sf)) {
            again.superFrames.emplace_back(sf.bytes.begin(), sf.bytes.end());
        }
    }
    // Told about the loss, it loses only super frame 2.
    ASSERT_EQ(again.superFrames.size(), 5u);
    EXPECT_EQ(again.superFrames[2], Marked(stream.superFrames[3]));
}

TEST(SuperFrameSyncTest, SilenceWrongSizesAndBadConfigurationGiveNothing) {
    SuperFrameSync sync;
    EXPECT_FALSE(sync.Configure(0, true, true));
    EXPECT_FALSE(sync.Configure(25, true, true));
    SyncedSuperFrame sf;
    EXPECT_FALSE(sync.Push(std::vector<std::uint8_t>(24, 0), &sf));  // unconfigured
    ASSERT_TRUE(sync.Configure(1, true, true));
    const std::vector<std::uint8_t> zeros(24, 0);  // zeros pass the firecode and RS: no sync
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(sync.Push(zeros, &sf));
    }
    StreamSettings settings;
    settings.s = 1;
    const Stream stream = MakeStream(settings, 1, 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(sync.Push(stream.frames[i], &sf));
    }
    EXPECT_FALSE(sync.Push(std::vector<std::uint8_t>(23, 0), &sf));  // wrong size: a break
    EXPECT_FALSE(sync.Push(stream.frames[4], &sf));
    EXPECT_EQ(sync.Counters().superFrames, 0);
}

TEST(SuperFrameSyncTest, AccessUnitCheckReadsEveryLayout) {
    for (int aus : {2, 3, 4, 6}) {
        StreamSettings settings;
        settings.auCount = aus;
        settings.s = 2;
        auto frame = MakeSuperFrameFile(settings, 1, false, {}, 4);
        EXPECT_TRUE(AccessUnitsPass(frame)) << aus;
        frame[150] ^= 1;
        EXPECT_FALSE(AccessUnitsPass(frame)) << aus;
    }
    EXPECT_FALSE(AccessUnitsPass(std::vector<std::uint8_t>(10, 0)));
}

}  // namespace
}  // namespace korvo::input
