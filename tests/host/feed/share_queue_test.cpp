// The queue between the reader thread and one stream's consumer: order, back-pressure, the
// bounded wait for a batch, and the calls that cut waits short or take a consumer out, each
// without losing a share or a thread. Every wait for the other thread waits for its state.
#include "host/feed/share_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace korvo::host;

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

// A batch wait that never runs out by itself: the consumer sleeps until it is woken or the test
// lets the deadline pass (Expire), and the test can see it sleeping (Sleeps).
class HeldBatchWait final : public BatchWait {
  public:
    bool WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& guard,
                   Clock::time_point) override {
        if (expired) {
            expired = false;
            return false;
        }
        queueLock = guard.mutex();
        queueWake = &wake;
        sleeps.fetch_add(1);
        sleeps.notify_all();
        wake.wait(guard);  // the queue's lock held, as the queue holds it for its own wait
        if (expired) {
            expired = false;
            return false;
        }
        return true;
    }

    // Until the consumer has gone to sleep `count` times in all.
    void AwaitSleeps(int count) {
        for (int seen = sleeps.load(); seen < count; seen = sleeps.load()) {
            sleeps.wait(seen);
        }
    }
    int Sleeps() const { return sleeps.load(); }

    // The consumer's deadline passes now. Taking the queue's lock, the consumer is asleep (its
    // lock released), so the wake-up cannot be missed.
    void Expire() {
        std::lock_guard<std::mutex> guard(*queueLock);
        expired = true;
        queueWake->notify_all();
    }

  private:
    std::atomic<int> sleeps{0};
    bool expired = false;  // under the queue's lock
    std::mutex* queueLock = nullptr;
    std::condition_variable* queueWake = nullptr;
};

TEST(ShareQueueTest, EveryShareArrivesInOrderWithItsSnapshotThenTheEnd) {
    for (const bool failed : {false, true}) {
        ShareQueue queue(64);
        constexpr int kShares = 5000;  // many times the slots: the producer waits for room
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
            if (n == 0) {
                // The queue fills behind the first share held: the producer sleeps, then goes on.
                while (!queue.ProducerWaits()) {
                    std::this_thread::yield();
                }
            }
        }
        EXPECT_EQ(queue.Pop(&share),
                  failed ? ShareQueue::PopResult::kError : ShareQueue::PopResult::kEnd);
        EXPECT_EQ(share->input.bytesRead, 99999);
        EXPECT_TRUE(share->Share().empty());
        producer.join();
    }
}

TEST(ShareQueueTest, AConsumerGetsLessThanABatchOnceItsWaitRunsOut) {
    HeldBatchWait wait;
    ShareQueue queue(8, &wait);
    std::atomic<int> popped{-1};
    const SubchannelShare* share = nullptr;
    std::thread consumer([&] {
        EXPECT_EQ(queue.Pop(&share), ShareQueue::PopResult::kShare);
        popped = static_cast<int>(share->input.bytesRead);
    });
    wait.AwaitSleeps(1);
    // Three frames of a live input: fewer than a batch, so they do not wake the consumer...
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(queue.Push(ShareOf(n), true, At(10 * n)));
    }
    EXPECT_EQ(popped, -1);
    // ...but the end of its wait hands them over, and the rest come without another wait.
    wait.Expire();
    consumer.join();
    EXPECT_EQ(popped, 10);
    for (int n = 2; n <= 3; ++n) {
        ASSERT_EQ(queue.Pop(&share), ShareQueue::PopResult::kShare);
        EXPECT_EQ(share->input.bytesRead, 10 * n);
    }
    EXPECT_EQ(wait.Sleeps(), 1);

    // A whole batch wakes a sleeping consumer at once, with no deadline passing.
    std::thread batch([&] {
        EXPECT_EQ(queue.Pop(&share), ShareQueue::PopResult::kShare);
        EXPECT_EQ(share->input.bytesRead, 1000);
    });
    wait.AwaitSleeps(2);
    for (std::size_t n = 0; n < ShareQueue::kBatch; ++n) {
        ASSERT_TRUE(queue.Push(ShareOf(1), true, At(1000 + static_cast<int>(n))));
    }
    batch.join();
}

TEST(ShareQueueTest, TheRealClockHandsOverASingleShare) {
    ShareQueue queue(8);
    const SubchannelShare* share = nullptr;
    std::thread consumer([&] {
        // Waits for one share only: were it held for a batch, this would never return.
        EXPECT_EQ(queue.Pop(&share), ShareQueue::PopResult::kShare);
        EXPECT_EQ(share->input.bytesRead, 10);
    });
    ASSERT_TRUE(queue.Push(ShareOf(1), true, At(10)));
    consumer.join();
}

TEST(ShareQueueTest, CancelCutsTheWaitShortAndLosesNothing) {
    HeldBatchWait wait;
    ShareQueue queue(8, &wait);
    const SubchannelShare* share = nullptr;
    std::thread consumer([&] { EXPECT_EQ(queue.Pop(&share), ShareQueue::PopResult::kCancelled); });
    wait.AwaitSleeps(1);
    queue.Cancel();
    consumer.join();
    // While cancelled, what is queued is still handed out; an empty queue answers at once.
    ASSERT_TRUE(queue.Push(ShareOf(1), true, At(10)));
    EXPECT_EQ(queue.Pop(&share), ShareQueue::PopResult::kShare);
    EXPECT_EQ(share->input.bytesRead, 10);
    EXPECT_EQ(queue.Pop(&share), ShareQueue::PopResult::kCancelled);
    queue.Resume();
    ASSERT_TRUE(queue.Push(ShareOf(2), true, At(20)));
    EXPECT_EQ(queue.Pop(&share), ShareQueue::PopResult::kShare);
    EXPECT_EQ(share->input.bytesRead, 20);
    EXPECT_EQ(wait.Sleeps(), 1);
}

TEST(ShareQueueTest, AConsumerThatLeavesOrAStopNeverHoldsUpTheProducer) {
    for (const bool leave : {true, false}) {
        SCOPED_TRACE(leave ? "the consumer leaves" : "the producer is stopped");
        ShareQueue queue(8);
        for (std::size_t n = 0; n < ShareQueue::kSlots; ++n) {
            ASSERT_TRUE(queue.Push(ShareOf(1), true, At(0)));
        }
        std::thread producer([&] { EXPECT_EQ(queue.Push(ShareOf(2), true, At(0)), leave); });
        while (!queue.ProducerWaits()) {  // full: the push sleeps
            std::this_thread::yield();
        }
        if (leave) {
            queue.Close();
        } else {
            queue.StopProducer();
        }
        producer.join();
        if (leave) {
            EXPECT_TRUE(queue.Closed());
            EXPECT_TRUE(queue.Push(ShareOf(3), true, At(0)));  // dropped, at once
            const SubchannelShare* share = nullptr;
            EXPECT_EQ(queue.Pop(&share), ShareQueue::PopResult::kEnd);
            EXPECT_TRUE(share->Share().empty());
        }
    }
}

}  // namespace
