#include "input/dabplus/super_frame_file.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "input/gen/stream_generator.h"

namespace korvo::input {
namespace {

std::vector<std::uint8_t> File(int s, bool rs, int count, int aus = 2, const Damage& damage = {}) {
    StreamSettings settings;
    settings.s = s;
    settings.auCount = aus;
    return MakeSuperFrameFile(settings, count, rs, damage, 11);
}

TEST(SuperFrameFileTest, DetectsEveryLayoutIncludingCoincidingSizes) {
    struct Case {
        int s;
        bool rs;
        int count;
    };
    // 120*11 = 110*12 and 120*22 = 110*24: the RS parity tells them apart.
    const Case cases[] = {{1, true, 3},  {1, false, 3},  {11, true, 3}, {12, false, 3},
                          {22, true, 2}, {24, false, 2}, {24, true, 3}, {5, false, 1},
                          {16, true, 1}, {7, true, 2}};
    for (const Case& c : cases) {
        const auto bytes = File(c.s, c.rs, c.count);
        SuperFrameFileLayout layout;
        ASSERT_TRUE(DetectSuperFrameFile(bytes, true, {}, &layout)) << c.s << " " << c.rs;
        EXPECT_EQ(layout.s, c.s);
        EXPECT_EQ(layout.rsProtected, c.rs);
        EXPECT_EQ(layout.firstOffset, 0);
        EXPECT_EQ(layout.headerByte2, 0x20);
    }
}

TEST(SuperFrameFileTest, DetectionSkipsGarbageAndRejectsNoise) {
    auto bytes = File(4, true, 3);
    std::vector<std::uint8_t> prefixed(1234, 0x00);
    prefixed.insert(prefixed.end(), bytes.begin(), bytes.end());
    SuperFrameFileLayout layout;
    ASSERT_TRUE(DetectSuperFrameFile(prefixed, true, {}, &layout));
    EXPECT_EQ(layout.firstOffset, 1234);
    EXPECT_EQ(layout.s, 4);
    // A query limited to other sizes finds nothing.
    SuperFrameFileQuery query;
    query.s = 5;
    EXPECT_FALSE(DetectSuperFrameFile(prefixed, true, query, &layout));
    // Noise: firecode matches happen (about one per 65536 offsets), but never repeat.
    std::mt19937 random(1);
    std::vector<std::uint8_t> noise(1 << 20);
    for (auto& b : noise) {
        b = static_cast<std::uint8_t>(random());
    }
    query = {};
    query.maxSearch = noise.size();
    EXPECT_FALSE(DetectSuperFrameFile(noise, true, query, &layout));
}

struct ReadAll {
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<std::int64_t> offsets;
    FileReadCounters counters;
};

ReadAll Read(std::vector<std::uint8_t> bytes, bool rs, int s, bool rsEnabled = true) {
    ByteReader reader(std::move(bytes));
    SuperFrameFileReader file(&reader, rs, s, rsEnabled);
    ReadAll all;
    SyncedSuperFrame sf;
    std::int64_t offset = 0;
    while (file.Next(&sf, &offset) == FileReadResult::kFrame) {
        all.frames.emplace_back(sf.bytes.begin(), sf.bytes.end());
        all.offsets.push_back(offset);
    }
    all.counters = file.Counters();
    return all;
}

TEST(SuperFrameFileTest, TruncationAtEveryByteKeepsEveryWholeSuperFrame) {
    for (bool rs : {false, true}) {
        const auto bytes = File(1, rs, 3);
        const std::size_t size = rs ? 120 : 110;
        for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
            const ReadAll all = Read({bytes.begin(), bytes.begin() + cut}, rs, 1);
            ASSERT_EQ(all.frames.size(), cut / size) << "rs " << rs << " cut " << cut;
            for (const auto& frame : all.frames) {
                EXPECT_EQ(frame[0], 0x00);
                EXPECT_EQ(frame[1], 0xFF);
                EXPECT_TRUE(AccessUnitsPass(frame));
            }
        }
    }
}

TEST(SuperFrameFileTest, ResyncsAfterACutAndAfterGarbage) {
    const auto bytes = File(3, true, 6);
    // Super frame 2 loses its last 100 bytes; 200 bytes of garbage before super frame 4.
    std::vector<std::uint8_t> damaged(bytes.begin(), bytes.begin() + 3 * 360 - 100);
    damaged.insert(damaged.end(), bytes.begin() + 3 * 360, bytes.begin() + 4 * 360);
    damaged.insert(damaged.end(), 200, 0xFF);
    damaged.insert(damaged.end(), bytes.begin() + 4 * 360, bytes.end());
    const ReadAll all = Read(damaged, true, 3);
    // 0, 1 whole; 2 is cut and runs into 3: its header still passes, so it goes out with its
    // uncorrectable codewords (for the AU CRCs to reject), and 3 is lost with it. The next read,
    // inside 3, fails; the byte-wise search finds 4 past the garbage, and 5 follows.
    ASSERT_EQ(all.frames.size(), 5u);
    EXPECT_EQ(all.offsets, (std::vector<std::int64_t>{0, 360, 720, 1540, 1900}));
    EXPECT_FALSE(AccessUnitsPass(all.frames[2]));
    EXPECT_TRUE(AccessUnitsPass(all.frames[3]));
    EXPECT_EQ(all.counters.sync.syncLosses, 1);
    EXPECT_EQ(all.counters.skippedBytes, 1540 - 1080);
}

TEST(SuperFrameFileTest, RsCanBeSwitchedOff) {
    Damage damage;
    damage.correctableBurstEvery = 2;
    const auto bytes = File(2, true, 4, 6, damage);
    const ReadAll on = Read(bytes, true, 2, true);
    const ReadAll off = Read(bytes, true, 2, false);
    ASSERT_EQ(on.frames.size(), 4u);
    ASSERT_EQ(off.frames.size(), 4u);
    EXPECT_EQ(on.counters.sync.rsCorrectedSymbols, 2 * 6);
    EXPECT_EQ(off.counters.sync.rsCorrectedSymbols, 0);
    EXPECT_TRUE(AccessUnitsPass(on.frames[1]));
    EXPECT_FALSE(AccessUnitsPass(off.frames[1]));
    EXPECT_EQ(on.frames[0], off.frames[0]);
}

}  // namespace
}  // namespace korvo::input
