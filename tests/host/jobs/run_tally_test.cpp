#include "host/jobs/run_tally.h"

#include <gtest/gtest.h>

#include <vector>

using namespace korvo::host;

namespace {

using korvo::input::ReadResult;

// Hands out one super frame per entry, with or without RS failures; the test says which ones the
// "splitter" passes by counting them into `sinkSamples`, as a driver would before the next read.
class ScriptedSource final : public korvo::input::SuperFrameSource {
  public:
    explicit ScriptedSource(std::vector<bool> rsFailed) : rsFailed(std::move(rsFailed)) {}
    ReadResult Next(std::span<const std::uint8_t>* frame,
                    korvo::input::SuperFrameStats* stats) override {
        if (next == rsFailed.size()) {
            return ReadResult::kEnd;
        }
        *frame = bytes;
        stats->rsUncorrectableCodewords = rsFailed[next++] ? 2 : 0;
        return ReadResult::kFrame;
    }
    bool Rewind() override {
        next = 0;
        return true;
    }
    const korvo::input::StreamInfo& Info() const override { return info; }
    const korvo::input::SourceTotals& Totals() const override { return totals; }
    korvo::input::SourceProgress Progress() const override { return {}; }

  private:
    std::vector<bool> rsFailed;
    std::size_t next = 0;
    std::uint8_t bytes[4] = {};
    korvo::input::StreamInfo info;
    korvo::input::SourceTotals totals;
};

struct Frame {
    bool rsFailed;
    bool passed;
};

// Every combination: passed despite RS failures (errors only in parity bytes), dropped after RS
// failures (lost to RS), dropped with RS fine (rejected), passed; the last one settled only by
// Settle, as when a run ends without asking for another super frame.
TEST(TallyingSource, PutsEachDroppedSuperFrameDownToRsOrTheSplitter) {
    const std::vector<Frame> frames = {{false, true}, {true, false}, {false, false},
                                       {true, true},  {false, true}, {true, false}};
    std::vector<bool> rsFailed;
    for (const Frame& f : frames) {
        rsFailed.push_back(f.rsFailed);
    }
    ScriptedSource inner(rsFailed);
    std::int64_t sinkSamples = 0;
    TallyingSource tally(inner, [&sinkSamples] { return sinkSamples; });

    // A capture pass reads two super frames, which the rewind forgets.
    std::span<const std::uint8_t> frame;
    korvo::input::SuperFrameStats stats;
    ASSERT_EQ(tally.Next(&frame, &stats), ReadResult::kFrame);
    ASSERT_EQ(tally.Next(&frame, &stats), ReadResult::kFrame);
    ASSERT_TRUE(tally.Rewind());
    EXPECT_EQ(tally.Current().superFrames, 0);

    for (const Frame& f : frames) {
        ASSERT_EQ(tally.Next(&frame, &stats), ReadResult::kFrame);
        sinkSamples += f.passed ? 1 : 0;
    }
    const auto before = tally.Current();
    EXPECT_EQ(before.superFrames, 6);
    EXPECT_EQ(before.accepted + before.lostToRs + before.rejected, 5);  // the last one pending
    tally.Settle();
    tally.Settle();  // settles nothing twice
    const auto counts = tally.Current();
    EXPECT_EQ(counts.superFrames, 6);
    EXPECT_EQ(counts.accepted, 3);
    EXPECT_EQ(counts.lostToRs, 2);
    EXPECT_EQ(counts.rejected, 1);
    EXPECT_EQ(tally.Next(&frame, &stats), ReadResult::kEnd);
    EXPECT_EQ(tally.Current().superFrames, 6);
}

}  // namespace
