#include "host/jobs/restartable_source.h"

#include <gtest/gtest.h>

#include <vector>

using namespace korvo::host;

namespace {

using korvo::input::ReadResult;

// A source over numbered one-byte super frames that, like a pipe, cannot be rewound.
class PipeSource final : public korvo::input::SuperFrameSource {
  public:
    // `lostBefore[i]`: the super frames the input lacked before super frame i.
    explicit PipeSource(int count, bool rewindable = false, std::vector<int> lostBefore = {})
        : count(count), rewindable(rewindable), lostBefore(std::move(lostBefore)) {}
    ReadResult Next(std::span<const std::uint8_t>* frame,
                    korvo::input::SuperFrameStats* stats) override {
        if (next >= count) {
            return ReadResult::kEnd;
        }
        byte = static_cast<std::uint8_t>(next++);
        *frame = std::span(&byte, 1);
        stats->index = byte;
        stats->lostBefore = byte < lostBefore.size() ? lostBefore[byte] : 0;
        ++totals.superFrames;
        totals.inputBytes += 1;
        return ReadResult::kFrame;
    }
    bool Rewind() override {
        if (rewindable) {
            next = 0;
        }
        return rewindable;
    }
    const korvo::input::StreamInfo& Info() const override { return info; }
    const korvo::input::SourceTotals& Totals() const override { return totals; }
    korvo::input::SourceProgress Progress() const override { return {next, count}; }

  private:
    int count;
    bool rewindable;
    std::vector<int> lostBefore;
    int next = 0;
    std::uint8_t byte = 0;
    korvo::input::StreamInfo info;
    korvo::input::SourceTotals totals;
};

std::vector<int> ReadAll(korvo::input::SuperFrameSource& source, int limit = 1000) {
    std::vector<int> out;
    std::span<const std::uint8_t> frame;
    korvo::input::SuperFrameStats stats;
    while (limit-- > 0 && source.Next(&frame, &stats) == ReadResult::kFrame) {
        out.push_back(frame[0]);
    }
    return out;
}

TEST(RestartableSource, ReplaysWhatAPipeDeliveredBeforeTheRewind) {
    RestartableSource source(std::make_unique<PipeSource>(6), 8);
    EXPECT_EQ(ReadAll(source, 2), (std::vector<int>{0, 1}));
    ASSERT_TRUE(source.Rewind());
    EXPECT_EQ(ReadAll(source), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(source.Totals().superFrames, 6);  // the replayed ones were read once
    EXPECT_FALSE(source.Rewind());              // nothing recorded any more
}

TEST(RestartableSource, RewindsAFileAndCountsFromTheStartAgain) {
    RestartableSource source(std::make_unique<PipeSource>(4, true), 8);
    EXPECT_EQ(ReadAll(source, 3).size(), 3u);
    ASSERT_TRUE(source.Rewind());
    EXPECT_EQ(source.Totals().superFrames, 0);
    EXPECT_EQ(ReadAll(source), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(source.Totals().superFrames, 4);
    EXPECT_EQ(source.Totals().inputBytes, 4);
}

TEST(RestartableSource, ACaptureOfOneSuperFrameReadsNoSecond) {
    // A capture pass over a live input must not wait for a second super frame.
    RestartableSource source(std::make_unique<PipeSource>(10), 1);
    EXPECT_EQ(ReadAll(source), (std::vector<int>{0}));
    ASSERT_TRUE(source.Rewind());
    EXPECT_EQ(ReadAll(source).size(), 10u);
}

TEST(RestartableSource, TheCapturePassEndsWhereItsCopiesEndAndTheReplayLetsThemGo) {
    RestartableSource source(std::make_unique<PipeSource>(10), 3);
    EXPECT_EQ(ReadAll(source), (std::vector<int>{0, 1, 2}));  // no fourth: it could not be kept
    EXPECT_EQ(source.RecordedFrames(), 3u);
    ASSERT_TRUE(source.Rewind());
    EXPECT_EQ(ReadAll(source, 3), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(ReadAll(source, 1), (std::vector<int>{3}));
    EXPECT_EQ(source.RecordedFrames(), 0u);  // a long run holds none of them
    EXPECT_EQ(ReadAll(source), (std::vector<int>{4, 5, 6, 7, 8, 9}));
}

TEST(RestartableSource, LimitsTheOutputPassOverReplayedAndNewSuperFrames) {
    struct Case {
        bool rewindable;
        std::int64_t limit;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {false, 1, {0}},                 // within the replay
        {false, 4, {0, 1, 2, 3}},        // past it
        {true, 4, {0, 1, 2, 3}},         // a file rewound
        {false, 0, {}},                  //
        {false, -1, {0, 1, 2, 3, 4, 5}}  // no limit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        RestartableSource source(std::make_unique<PipeSource>(6, c.rewindable), 8);
        source.LimitOutputPass(c.limit);
        EXPECT_EQ(ReadAll(source, 2).size(), 2u);  // the capture pass is not limited
        ASSERT_TRUE(source.Rewind());
        EXPECT_EQ(ReadAll(source), c.expected);
    }
}

// The limit is the stream's time: the super frames the input lacked count, so a lossy input ends
// after the time asked for; one that begins past it is not handed out, and the time from the last
// one to the limit is told. What was lost before the first counts for nothing.
TEST(RestartableSource, LimitsTheOutputPassByTheStreamsTimeGapsIncluded) {
    //                 frame:  0  1  2  3  4  5  6  7
    const std::vector<int> lost = {4, 0, 0, 2, 0, 3, 0, 0};
    // positions:              0  1  2  5  6  10 11 12
    struct Case {
        std::int64_t limit;
        std::vector<int> expected;
        std::int64_t timeLeft;
    };
    const Case cases[] = {
        {3, {0, 1, 2}, 0},        // ends where a super frame ends
        {4, {0, 1, 2}, 1},        // inside a gap: the rest of it is told
        {9, {0, 1, 2, 3, 4}, 2},  //
        {11, {0, 1, 2, 3, 4, 5}, 0}, {-1, {0, 1, 2, 3, 4, 5, 6, 7}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        RestartableSource source(std::make_unique<PipeSource>(8, false, lost), 1);
        source.LimitOutputPass(c.limit);
        ReadAll(source);
        ASSERT_TRUE(source.Rewind());
        EXPECT_EQ(ReadAll(source), c.expected);
        EXPECT_EQ(source.TimeLeftAtLimit(), c.timeLeft);
    }
}

}  // namespace
