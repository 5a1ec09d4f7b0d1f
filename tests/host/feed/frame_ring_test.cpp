// The ring of ETI frames between the reader thread and the streams' consumers: each consumer's
// shares in order with their snapshots, back-pressure from the slowest one, the bounded wait for
// a batch, and the calls that cut waits short or take a consumer out, each without losing a share
// or a thread. Every wait for the other thread waits for its state.
#include "host/feed/frame_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using namespace korvo::host;
using korvo::input::EtiFrame;

namespace {

constexpr int kIds[] = {3, 7, 12};

InputSnapshot At(std::int64_t bytes) {
    InputSnapshot snapshot;
    snapshot.bytesRead = bytes;
    snapshot.eti.frames = bytes / 10;
    return snapshot;
}

// The bytes of sub-channel `id` in frame `n`. Sizes vary by stream and frame; every fifth frame
// lacks sub-channel 7, and frame 333 carries more than the slots were made for (a reconfigured
// ensemble).
std::vector<std::uint8_t> ShareOf(int n, int id) {
    const std::size_t size = id == 7 && n % 5 == 4 ? 0
                             : n == 333            ? 900
                                                   : static_cast<std::size_t>((n + id) % 37);
    return std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(n + id));
}

// An ETI frame as the reader hands it over: a stream per sub-channel and one more that nobody
// follows, their bytes back to back in `mst` as in a real frame.
struct TestFrame {
    EtiFrame frame;
    std::vector<std::uint8_t> mst;

    explicit TestFrame(int n, bool headerOk = true) {
        frame.headerOk = headerOk;
        frame.continuous = n % 7 != 0;
        const int ids[] = {kIds[0], 5, kIds[1], kIds[2]};
        std::vector<std::size_t> starts;
        for (const int id : ids) {
            starts.push_back(mst.size());
            const auto share = ShareOf(n, id);
            mst.insert(mst.end(), share.begin(), share.end());
        }
        for (std::size_t s = 0; s < starts.size(); ++s) {
            const std::size_t end = s + 1 < starts.size() ? starts[s + 1] : mst.size();
            if (end == starts[s]) {
                continue;  // the frame lacks the sub-channel
            }
            korvo::input::EtiStream& stream = frame.streams[frame.streamCount++];
            stream.subchannelId = static_cast<std::uint8_t>(ids[s]);
            stream.data = std::span<const std::uint8_t>(mst).subspan(starts[s], end - starts[s]);
        }
    }
};

FrameRing MakeRing(bool live = false, BatchWait* wait = nullptr) {
    return FrameRing({kIds[0], kIds[1], kIds[2]}, {40, 40, 40}, live, wait);
}

bool Push(FrameRing& ring, int n, std::int64_t bytes) {
    const TestFrame test(n);
    return ring.Push(test.frame, At(bytes));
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
        ringLock = guard.mutex();
        ringWake = &wake;
        sleeps.fetch_add(1);
        sleeps.notify_all();
        wake.wait(guard);  // the ring's lock held, as the ring holds it for its own wait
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

    // The consumer's deadline passes now. Taking the ring's lock, the consumer is asleep (its
    // lock released), so the wake-up cannot be missed.
    void Expire() {
        std::lock_guard<std::mutex> guard(*ringLock);
        expired = true;
        ringWake->notify_all();
    }

  private:
    std::atomic<int> sleeps{0};
    bool expired = false;  // under the ring's lock
    std::mutex* ringLock = nullptr;
    std::condition_variable* ringWake = nullptr;
};

TEST(FrameRingTest, EveryConsumerGetsItsSharesInOrderWithTheSnapshotsThenTheEnd) {
    for (const bool live : {false, true}) {
        for (const bool failed : {false, true}) {
            SCOPED_TRACE(std::string(live ? "live" : "file") + (failed ? ", failed" : ""));
            FrameRing ring = MakeRing(live);
            constexpr int kFrames = 3 * static_cast<int>(FrameRing::kSlots) + 77;
            std::thread producer([&] {
                for (int n = 0; n < kFrames; ++n) {
                    ASSERT_TRUE(Push(ring, n, 10 * n));
                }
                ring.Finish(failed, At(99999));
            });
            // The consumers at their own pace: the first holds its first share until the ring
            // is full behind it, so the reader sleeps while the others have gone on.
            std::vector<std::thread> consumers;
            for (std::size_t c = 0; c < 3; ++c) {
                consumers.emplace_back([&, c] {
                    FrameRing::Consumer& consumer = ring.At(c);
                    const SubchannelShare* share = nullptr;
                    for (int n = 0; n < kFrames; ++n) {
                        ASSERT_EQ(consumer.Pop(&share), FrameRing::PopResult::kShare) << n;
                        const auto expected = ShareOf(n, kIds[c]);
                        ASSERT_TRUE(std::equal(share->Share().begin(), share->Share().end(),
                                               expected.begin(), expected.end()))
                            << n;
                        ASSERT_EQ(share->continuous, n % 7 != 0);
                        ASSERT_EQ(share->Input().bytesRead, 10 * n);
                        ASSERT_EQ(share->Input().eti.frames, n);
                        if (c == 0 && n == 0) {
                            while (!ring.ProducerWaits()) {
                                std::this_thread::yield();
                            }
                        }
                    }
                    EXPECT_EQ(consumer.Pop(&share),
                              failed ? FrameRing::PopResult::kError : FrameRing::PopResult::kEnd);
                    EXPECT_EQ(share->Input().bytesRead, 99999);
                    EXPECT_TRUE(share->Share().empty());
                });
            }
            for (std::thread& consumer : consumers) {
                consumer.join();
            }
            producer.join();
        }
    }
}

// One thread carries every consumer, in turns of a few frames each, never waiting on one while
// another has frames: all shares come in order through three rings' worth, the reader waiting
// for room behind the slowest, and a consumer with nothing published gets kNone without waiting.
TEST(FrameRingTest, OneThreadCarriesEveryConsumerWithoutWaitingOnAny) {
    FrameRing ring = MakeRing();
    const SubchannelShare* share = nullptr;
    EXPECT_FALSE(ring.At(0).Ready());
    EXPECT_EQ(ring.At(0).Pop(&share, FrameRing::Wait::kDontWait), FrameRing::PopResult::kNone);
    constexpr int kFrames = 3 * static_cast<int>(FrameRing::kSlots) + 77;
    std::thread producer([&] {
        for (int n = 0; n < kFrames; ++n) {
            ASSERT_TRUE(Push(ring, n, 10 * n));
        }
        ring.Finish(false, At(99999));
    });
    int next[3] = {0, 0, 0};
    bool ended[3] = {false, false, false};
    int nones = 0;
    while (!(ended[0] && ended[1] && ended[2])) {
        bool took = false;
        for (std::size_t c = 0; c < 3; ++c) {
            FrameRing::Consumer& consumer = ring.At(c);
            // Turns of different lengths, so that the consumers drift apart.
            for (int turn = 0; !ended[c] && turn < 50 + 40 * static_cast<int>(c); ++turn) {
                const FrameRing::PopResult popped =
                    consumer.Pop(&share, FrameRing::Wait::kDontWait);
                if (popped == FrameRing::PopResult::kNone) {
                    ++nones;
                    break;
                }
                took = true;
                if (popped == FrameRing::PopResult::kEnd) {
                    ASSERT_EQ(next[c], kFrames);
                    EXPECT_EQ(share->Input().bytesRead, 99999);
                    ended[c] = true;
                    break;
                }
                ASSERT_EQ(popped, FrameRing::PopResult::kShare);
                const auto expected = ShareOf(next[c], kIds[c]);
                ASSERT_TRUE(std::equal(share->Share().begin(), share->Share().end(),
                                       expected.begin(), expected.end()))
                    << c << " " << next[c];
                ASSERT_EQ(share->Input().bytesRead, 10 * next[c]);
                ++next[c];
            }
        }
        if (!took) {
            for (std::size_t c = 0; c < 3; ++c) {
                if (!ended[c]) {
                    ring.At(c).AwaitReady();
                    EXPECT_TRUE(ring.At(c).Ready());
                    break;
                }
            }
        }
    }
    producer.join();
    EXPECT_GT(nones, 0);
}

TEST(FrameRingTest, AFrameWithADamagedHeaderGivesEveryConsumerAnEmptyShare) {
    FrameRing ring = MakeRing();
    const TestFrame damaged(1, /*headerOk=*/false);
    ASSERT_TRUE(ring.Push(damaged.frame, At(10)));
    ASSERT_TRUE(Push(ring, 2, 20));
    ring.Finish(false, At(20));
    for (std::size_t c = 0; c < 3; ++c) {
        const SubchannelShare* share = nullptr;
        ASSERT_EQ(ring.At(c).Pop(&share), FrameRing::PopResult::kShare);
        EXPECT_TRUE(share->Share().empty());
        EXPECT_EQ(share->Input().bytesRead, 10);
        ASSERT_EQ(ring.At(c).Pop(&share), FrameRing::PopResult::kShare);
        EXPECT_EQ(share->Share().size(), ShareOf(2, kIds[c]).size());
    }
}

TEST(FrameRingTest, AConsumerGetsLessThanABatchOnceItsWaitRunsOut) {
    HeldBatchWait wait;
    FrameRing ring = MakeRing(/*live=*/true, &wait);
    FrameRing::Consumer& consumer = ring.At(1);
    std::atomic<int> popped{-1};
    const SubchannelShare* share = nullptr;
    std::thread waiting([&] {
        EXPECT_EQ(consumer.Pop(&share), FrameRing::PopResult::kShare);
        popped = static_cast<int>(share->Input().bytesRead);
    });
    wait.AwaitSleeps(1);
    // Three frames of a live input: fewer than a batch, so they do not wake the consumer...
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(Push(ring, n, 10 * n));
    }
    EXPECT_EQ(popped, -1);
    // ...but the end of its wait hands them over, and the rest come without another wait.
    wait.Expire();
    waiting.join();
    EXPECT_EQ(popped, 10);
    for (int n = 2; n <= 3; ++n) {
        ASSERT_EQ(consumer.Pop(&share), FrameRing::PopResult::kShare);
        EXPECT_EQ(share->Input().bytesRead, 10 * n);
    }
    EXPECT_EQ(wait.Sleeps(), 1);

    // A whole batch wakes a sleeping consumer at once, with no deadline passing.
    std::thread batch([&] {
        EXPECT_EQ(consumer.Pop(&share), FrameRing::PopResult::kShare);
        EXPECT_EQ(share->Input().bytesRead, 1000);
    });
    wait.AwaitSleeps(2);
    for (std::size_t n = 0; n < FrameRing::kBatch; ++n) {
        ASSERT_TRUE(Push(ring, 1, 1000 + static_cast<int>(n)));
    }
    batch.join();
}

TEST(FrameRingTest, TheRealClockHandsOverASingleFrameOfALiveInput) {
    FrameRing ring = MakeRing(/*live=*/true);
    const SubchannelShare* share = nullptr;
    std::thread consumer([&] {
        // Waits for one frame only: were it held for a batch, this would never return.
        EXPECT_EQ(ring.At(0).Pop(&share), FrameRing::PopResult::kShare);
        EXPECT_EQ(share->Input().bytesRead, 10);
    });
    ASSERT_TRUE(Push(ring, 1, 10));
    consumer.join();
}

TEST(FrameRingTest, CancelCutsTheWaitShortAndLosesNothing) {
    HeldBatchWait wait;
    FrameRing ring = MakeRing(/*live=*/true, &wait);
    FrameRing::Consumer& consumer = ring.At(0);
    const SubchannelShare* share = nullptr;
    std::thread waiting([&] { EXPECT_EQ(consumer.Pop(&share), FrameRing::PopResult::kCancelled); });
    wait.AwaitSleeps(1);
    consumer.Cancel();
    waiting.join();
    // While cancelled, what is queued is still handed out; an empty ring answers at once.
    ASSERT_TRUE(Push(ring, 1, 10));
    EXPECT_EQ(consumer.Pop(&share), FrameRing::PopResult::kShare);
    EXPECT_EQ(share->Input().bytesRead, 10);
    EXPECT_EQ(consumer.Pop(&share), FrameRing::PopResult::kCancelled);
    consumer.Resume();
    ASSERT_TRUE(Push(ring, 2, 20));
    EXPECT_EQ(consumer.Pop(&share), FrameRing::PopResult::kShare);
    EXPECT_EQ(share->Input().bytesRead, 20);
    EXPECT_EQ(wait.Sleeps(), 1);
}

TEST(FrameRingTest, ConsumersThatLeaveOrAStopNeverHoldUpTheProducer) {
    for (const bool leave : {true, false}) {
        SCOPED_TRACE(leave ? "the slow consumers leave" : "the producer is stopped");
        FrameRing ring = MakeRing(/*live=*/true);  // the first frame is there for Pop at once
        // Consumer 0 holds its first share, consumer 2 takes none, consumer 1 all as they come.
        ASSERT_TRUE(Push(ring, 0, 0));
        const SubchannelShare* share = nullptr;
        ASSERT_EQ(ring.At(0).Pop(&share), FrameRing::PopResult::kShare);
        std::thread producer([&] {
            for (std::size_t n = 1; n <= 2 * FrameRing::kSlots; ++n) {
                if (!Push(ring, 1, static_cast<int>(n))) {
                    EXPECT_FALSE(leave);
                    return;
                }
            }
            EXPECT_TRUE(leave);
            ring.Finish(false, At(1));
        });
        std::thread fast([&] {
            const SubchannelShare* own = nullptr;
            while (ring.At(1).Pop(&own) == FrameRing::PopResult::kShare) {
            }
        });
        while (!ring.ProducerWaits()) {  // every slot held: the push sleeps
            std::this_thread::yield();
        }
        if (leave) {
            ring.At(0).Close();
            ring.At(2).Close();
        } else {
            ring.StopProducer();
        }
        producer.join();
        if (!leave) {
            ring.Finish(true, At(1));  // as the reader's teardown ends it
        }
        fast.join();
        EXPECT_EQ(ring.At(0).Pop(&share),
                  leave ? FrameRing::PopResult::kEnd : FrameRing::PopResult::kShare);
        if (leave) {
            EXPECT_TRUE(share->Share().empty());
            EXPECT_FALSE(ring.AllClosed());
            ring.At(1).Close();
            EXPECT_TRUE(ring.AllClosed());
        }
    }
}

}  // namespace
