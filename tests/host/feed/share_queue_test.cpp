// The queue between the reader thread and one stream's consumer: order, back-pressure, and the
// calls that cut waits short or take a consumer out, each without losing a share or a thread.
#include "host/feed/share_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

InputSnapshot At(std::int64_t bytes) {
    InputSnapshot snapshot;
    snapshot.bytesRead = bytes;
    snapshot.eti.frames = bytes / 10;
    return snapshot;
}

std::vector<std::uint8_t> ShareOf(int n) {
    // Sizes vary, every fifth is empty (a frame without the sub-channel), one is longer than
    // the slots were made for.
    const std::size_t size = n % 5 == 4 ? 0 : n == 333 ? 900 : static_cast<std::size_t>(n % 37);
    return std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(n));
}

TEST(ShareQueueTest, EveryShareArrivesInOrderWithItsSnapshotThenTheEnd) {
    for (const bool failed : {false, true}) {
        ShareQueue queue(64);
        constexpr int kShares = 2000;  // many times the slots: the producer waits for room
        std::thread producer([&] {
            for (int n = 0; n < kShares; ++n) {
                ASSERT_TRUE(queue.Push(ShareOf(n), n % 7 != 0, At(10 * n)));
            }
            queue.Finish(failed, At(99999));
        });
        const SubchannelShare* share = nullptr;
        for (int n = 0; n < kShares; ++n) {
            ASSERT_EQ(queue.Pop(&share), ShareQueue::PopResult::kShare) << n;
            const auto expected = ShareOf(n);
            ASSERT_TRUE(std::equal(share->Share().begin(), share->Share().end(), expected.begin(),
                                   expected.end()))
                << n;
            EXPECT_EQ(share->continuous, n % 7 != 0);
            EXPECT_EQ(share->input.bytesRead, 10 * n);
            EXPECT_EQ(share->input.eti.frames, n);
            if (n % 500 == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a slow consumer
            }
        }
        EXPECT_EQ(queue.Pop(&share),
                  failed ? ShareQueue::PopResult::kError : ShareQueue::PopResult::kEnd);
        EXPECT_EQ(share->input.bytesRead, 99999);
        EXPECT_TRUE(share->Share().empty());
        producer.join();
    }
}

TEST(ShareQueueTest, CancelCutsTheWaitShortAndLosesNothing) {
    ShareQueue queue(8);
    const SubchannelShare* share = nullptr;
    std::atomic<bool> returned{false};
    std::thread consumer([&] {
        EXPECT_EQ(queue.Pop(&share), ShareQueue::PopResult::kCancelled);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // waiting for a batch
    queue.Cancel();
    consumer.join();
    EXPECT_TRUE(returned);
    // While cancelled, what is queued is still handed out; an empty queue answers at once.
    ASSERT_TRUE(queue.Push(ShareOf(1), true, At(10)));
    EXPECT_EQ(queue.Pop(&share), ShareQueue::PopResult::kShare);
    EXPECT_EQ(share->input.bytesRead, 10);
    EXPECT_EQ(queue.Pop(&share), ShareQueue::PopResult::kCancelled);
    queue.Resume();
    ASSERT_TRUE(queue.Push(ShareOf(2), true, At(20)));
    EXPECT_EQ(queue.Pop(&share), ShareQueue::PopResult::kShare);  // after the batch wait
    EXPECT_EQ(share->input.bytesRead, 20);
}

TEST(ShareQueueTest, AConsumerThatLeavesOrAStopNeverHoldsUpTheProducer) {
    {
        ShareQueue queue(8);
        for (std::size_t n = 0; n < ShareQueue::kSlots; ++n) {
            ASSERT_TRUE(queue.Push(ShareOf(1), true, At(0)));
        }
        std::thread producer([&] { EXPECT_TRUE(queue.Push(ShareOf(2), true, At(0))); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // full: the push waits
        queue.Close();
        producer.join();
        EXPECT_TRUE(queue.Closed());
        EXPECT_TRUE(queue.Push(ShareOf(3), true, At(0)));  // dropped, at once
        const SubchannelShare* share = nullptr;
        EXPECT_EQ(queue.Pop(&share), ShareQueue::PopResult::kEnd);
    }
    {
        ShareQueue queue(8);
        for (std::size_t n = 0; n < ShareQueue::kSlots; ++n) {
            ASSERT_TRUE(queue.Push(ShareOf(1), true, At(0)));
        }
        std::thread producer([&] { EXPECT_FALSE(queue.Push(ShareOf(2), true, At(0))); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        queue.StopProducer();
        producer.join();
    }
}

}  // namespace
