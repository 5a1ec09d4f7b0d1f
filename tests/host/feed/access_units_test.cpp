#include "host/feed/access_units.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host/feed/access_unit_ring.h"
#include "input/gen/stream_generator.h"

using namespace korvo::host;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The lengths come from the AU table of generated super frames of every layout: they add up to
// what the splitter's parser delivers, and split the sample at each AU.
TEST(ReadAccessUnitLengths, GivesEachLayoutsUnitsFromTheTable) {
    for (const int aus : {2, 3, 4, 6}) {
        SCOPED_TRACE(aus);
        korvo::input::StreamSettings settings;
        settings.auCount = aus;
        settings.s = 5;
        korvo::input::SuperFrameGenerator generator(settings, 3);
        Bytes frame(generator.Bytes());
        generator.Next(frame);
        const AccessUnitLengths lengths = ReadAccessUnitLengths(frame);
        ASSERT_EQ(lengths.count, aus);
        std::int32_t total = 0;
        for (const std::int32_t length : lengths.Span()) {
            EXPECT_GT(length, 0);
            total += length;
        }
        // Every AU and its CRC, after the header: at most the frame.
        EXPECT_LT(total + 2 * aus, static_cast<std::int32_t>(frame.size()));
    }
}

TEST(ReadAccessUnitLengths, IsUnknownForAHeaderThatCannotHoldItsTable) {
    const Bytes tooShort = {0x00, 0xFF, 0x50};  // 6 AUs: the table needs 11 bytes
    EXPECT_EQ(ReadAccessUnitLengths(tooShort).count, 0);
    EXPECT_EQ(ReadAccessUnitLengths({}).count, 0);
    // Starts that go backwards make a negative length.
    Bytes backwards(110, 0);
    backwards[2] = 0x20;  // 2 AUs, au_start[1] in bytes 3-4
    backwards[3] = 0x00;
    backwards[4] = 0x30;  // au_start[1] = 3, before au_start[0] = 5
    EXPECT_EQ(ReadAccessUnitLengths(backwards).count, 0);
}

TEST(ForEachAccessUnit, SplitsOnlyWhenTheLengthsFitTheSample) {
    const Bytes sample = {1, 2, 3, 4, 5, 6};
    struct Case {
        std::vector<std::int32_t> lengths;
        bool fits;
    };
    const Case cases[] = {
        {{1, 2, 3}, true}, {{6}, true},      {{0, 6}, true}, {{1, 2, 2}, false},
        {{4, 4}, false},   {{-1, 7}, false}, {{}, false},
    };
    for (const Case& c : cases) {
        std::vector<Bytes> units;
        const bool split = ForEachAccessUnit(
            sample, c.lengths,
            [&](std::span<const std::uint8_t> u) { units.emplace_back(u.begin(), u.end()); });
        EXPECT_EQ(split, c.fits);
        EXPECT_EQ(LengthsFitSample(c.lengths, sample.size()), c.fits);
        if (!c.fits) {
            EXPECT_TRUE(units.empty());  // nothing handed out before the check fails
            continue;
        }
        Bytes joined;
        for (std::size_t i = 0; i < units.size(); ++i) {
            EXPECT_EQ(units[i].size(), static_cast<std::size_t>(c.lengths[i]));
            joined.insert(joined.end(), units[i].begin(), units[i].end());
        }
        EXPECT_EQ(joined, sample);
    }
    // A callback returning false ends the walk.
    int calls = 0;
    EXPECT_FALSE(ForEachAccessUnit(sample, std::vector<std::int32_t>{2, 2, 2},
                                   [&](std::span<const std::uint8_t>) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
}

TEST(AccessUnitRing, FindsTheLastSlotsByStampAndNothingOlder) {
    AccessUnitRing ring;
    std::vector<std::uint32_t> stamps;
    for (int i = 0; i < 40; ++i) {
        AccessUnitLengths lengths;
        lengths.count = 2;
        lengths.lengths[0] = i;
        lengths.lengths[1] = 100 + i;
        stamps.push_back(ring.Record(lengths));
        EXPECT_NE(stamps.back(), 0u);
    }
    AccessUnitLengths found;
    for (int i = 0; i < 40; ++i) {
        const bool held = i >= 40 - static_cast<int>(AccessUnitRing::kSlots);
        EXPECT_EQ(ring.Find(stamps[i], found), held) << i;
        if (held) {
            EXPECT_EQ(found.count, 2);
            EXPECT_EQ(found.lengths[0], i);
            EXPECT_EQ(found.lengths[1], 100 + i);
        } else {
            EXPECT_EQ(found.count, 0);
        }
    }
    EXPECT_FALSE(ring.Find(0, found));  // an unstamped sample
    EXPECT_FALSE(ring.Find(stamps.back() + 1, found));
}

}  // namespace
