#include "host/sinks/sample_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace korvo::host;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Written {
    Bytes bytes;
    std::int64_t startTime;
    bool hasTime;
    std::vector<std::int32_t> lengths;
    std::int64_t lostBefore;
};

AccessUnitLengths Lengths(std::int32_t a, std::int32_t b) {
    AccessUnitLengths l;
    l.count = 2;
    l.lengths[0] = a;
    l.lengths[1] = b;
    return l;
}

// Many more samples than slots, written slowly: all arrive in order with their times, lengths
// and gaps, each break told just before its sample, Push waits instead of dropping, and Drain
// returns only once all are written.
TEST(SampleWriter, WritesEverySampleInOrderWithBackPressure) {
    std::vector<Written> written;           // only the writer thread appends, until Drain returns
    std::vector<std::size_t> breaksBefore;  // the number of samples written at each break
    SampleWriter writer;
    ASSERT_TRUE(writer.Start(
        [&](std::span<const std::uint8_t> s, std::int64_t t, bool has,
            std::span<const std::int32_t> l, std::int64_t lost) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            written.push_back({Bytes(s.begin(), s.end()), t, has, {l.begin(), l.end()}, lost});
            return true;
        },
        [] { FAIL() << "no write fails here"; }, [&] { breaksBefore.push_back(written.size()); }));
    constexpr int kSamples = 3 * SampleWriter::kSlots + 5;
    std::vector<std::size_t> wantBreaks;
    for (int i = 0; i < kSamples; ++i) {
        // The last sample is larger than a slot holds: its slot grows.
        const Bytes sample(i == kSamples - 1 ? SampleWriter::kSlotBytes + 100 : 1 + i % 7,
                           static_cast<std::uint8_t>(i));
        const bool breakBefore = i % 5 == 0;
        if (breakBefore) {
            wantBreaks.push_back(static_cast<std::size_t>(i));
        }
        ASSERT_TRUE(writer.Push(sample, i * 10, i % 2 == 0, Lengths(i, 1), i % 3, breakBefore));
    }
    writer.Drain();
    ASSERT_EQ(written.size(), static_cast<std::size_t>(kSamples));
    EXPECT_EQ(breaksBefore, wantBreaks);
    for (int i = 0; i < kSamples; ++i) {
        EXPECT_EQ(written[i].bytes.size(), i == kSamples - 1 ? SampleWriter::kSlotBytes + 100
                                                             : static_cast<std::size_t>(1 + i % 7));
        EXPECT_EQ(written[i].bytes[0], static_cast<std::uint8_t>(i));
        EXPECT_EQ(written[i].startTime, i * 10);
        EXPECT_EQ(written[i].hasTime, i % 2 == 0);
        EXPECT_EQ(written[i].lengths, (std::vector<std::int32_t>{i, 1}));
        EXPECT_EQ(written[i].lostBefore, i % 3);
    }
    writer.Stop();
    EXPECT_FALSE(writer.Running());
    EXPECT_FALSE(writer.Push(Bytes(3), 0, false, {}));  // stopped: nothing is queued
}

// Stop writes what is still queued before the thread ends.
TEST(SampleWriter, StopWritesWhatIsQueued) {
    std::atomic<int> count{0};
    std::mutex gate;
    gate.lock();  // holds the first write until every sample is queued
    SampleWriter writer;
    ASSERT_TRUE(writer.Start(
        [&](std::span<const std::uint8_t>, std::int64_t, bool, std::span<const std::int32_t>,
            std::int64_t) {
            if (count == 0) {
                std::lock_guard<std::mutex> wait(gate);
            }
            ++count;
            return true;
        },
        [] {}));
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(writer.Push(Bytes(5), 0, false, {}));
    }
    gate.unlock();
    writer.Stop();
    EXPECT_EQ(count, 10);
}

// A failed write is reported once, drops what is queued, releases a Push waiting for a slot, and
// refuses every later Push; a new Start runs again.
TEST(SampleWriter, AFailedWriteIsReportedOnceAndEndsTheWriting) {
    std::atomic<int> writes{0};
    std::atomic<int> failures{0};
    SampleWriter writer;
    ASSERT_TRUE(writer.Start(
        [&](std::span<const std::uint8_t>, std::int64_t, bool, std::span<const std::int32_t>,
            std::int64_t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return ++writes < 3;
        },
        [&] { ++failures; }));
    int accepted = 0;
    for (int i = 0; i < 200; ++i) {
        if (!writer.Push(Bytes(8), 0, true, {})) {
            break;
        }
        ++accepted;
    }
    EXPECT_LT(accepted, 200);  // the queue holds far fewer, so a Push met the failure
    writer.Drain();
    EXPECT_TRUE(writer.Failed());
    EXPECT_EQ(writes, 3);
    EXPECT_EQ(failures, 1);
    EXPECT_FALSE(writer.Push(Bytes(8), 0, true, {}));
    writer.Stop();

    writes = 0;
    ASSERT_TRUE(writer.Start(
        [&](std::span<const std::uint8_t>, std::int64_t, bool, std::span<const std::int32_t>,
            std::int64_t) {
            ++writes;
            return true;
        },
        [&] { ++failures; }));
    EXPECT_FALSE(writer.Failed());
    EXPECT_TRUE(writer.Push(Bytes(8), 0, true, {}));
    writer.Stop();
    EXPECT_EQ(writes, 1);
}

}  // namespace
