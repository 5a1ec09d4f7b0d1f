#pragma once
// The ETI frames between the reader thread of a multi-service run and the streams' consumers
// (source pins' streaming threads, or --fast workers): one ring of frames that every consumer
// reads, each at its own position. The reader copies what the consumers follow of a frame once
// (shares that lie side by side in the frame in one copy) and notes where each share lies; a
// consumer takes its own share of each frame from there.
//
//                     tail (the reader's, published)
//                        v
//   [frame][frame][frame][ ... free ... ][frame][frame]
//          ^ consumer 2         ^ consumer 0, 1 (each one's head)
//
//   slot k:  bytes   [share][share][share]...   (the followed sub-channels, in the frame's order)
//            shares  {offset, size} per consumer      (size 0: not in this frame)
//            continuous, the input's snapshot after the frame
//
// The reader waits only when the slowest consumer still holds every slot (back-pressure: the
// reader runs at most kSlots frames ahead of it), and is woken once that one has freed a whole
// batch of kBatch slots. A consumer sleeps only when it has taken every published frame, and is
// woken once a whole batch is there for it; one that waits with fewer queued gets them after
// kBatchWaitMs all the same (a live input brings a frame every 24 ms). The end of the input and
// the calls that cut waits short wake at once.
//
// Either side publishes its position with one store per kPublishBatch frames, and the reader of
// a live input after every frame (so that a consumer gets a frame of a live input as it comes;
// a file's last frames are published by the end, or before the reader waits for room);
// a side looks at the other's waiting flag after publishing (both sequentially consistent, on
// either side), and takes a lock only to sleep or to wake one that sleeps. Closed flags are read
// without a lock.
//
// A thread that carries several consumers takes them in turns with Pop(kDontWait), which gives
// kNone instead of sleeping (after publishing the consumer's position, so that the reader never
// waits for one that is not taking frames), and sleeps with AwaitReady only once none of its
// consumers is Ready().
//
// Threads: one producer thread (Push, Finish); StopProducer from any; each consumer's calls from
// one thread at a time (Pop, Ready, AwaitReady; Cancel, Resume and Close from any thread).

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "input/eti/eti_reader.h"
#include "input/source/super_frame_source.h"

namespace korvo::host {

// Where the input stood after an ETI frame, for the consumer's counts, time line and progress.
struct InputSnapshot {
    int lostBefore = 0;  // EtiFrame::lostBefore: frames missing just before this one
    korvo::input::EtiCounters eti;
    std::int64_t bytesRead = 0;
    korvo::input::SourceProgress progress;
};

// One ETI frame's share of a sub-channel, as a consumer takes it: a view into the ring, valid
// until the consumer's next Pop.
struct SubchannelShare {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    bool continuous = false;  // EtiFrame::continuous
    const InputSnapshot* input = nullptr;

    // Empty when the frame did not carry the sub-channel, or its header was damaged.
    std::span<const std::uint8_t> Share() const { return {data, size}; }
    const InputSnapshot& Input() const { return *input; }
};

// How a consumer sleeps on a ring with too few frames for a batch; replaceable, so that a test
// can see the consumer waiting and end the wait when it chooses, without a clock.
class BatchWait {
  public:
    using Clock = std::chrono::steady_clock;
    virtual ~BatchWait() = default;
    // Sleeps on `wake` (with `guard` held on entry and on return) until it is notified or
    // `deadline` passes; false once the deadline has passed. Spurious returns are allowed.
    virtual bool WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& guard,
                           Clock::time_point deadline);
};

class FrameRing {
  public:
    // About 98 s of input, about 10 ms of a --fast run: more than a time slice, so that a
    // consumer that loses its processor for one does not stop the reader; a power of two.
    // A batch is a quarter of that: a consumer that keeps up sleeps about 110 times over 116,000
    // ETI frames (the --all benchmark: 2,400 context switches with 2048 slots in batches of 512,
    // 1,400 with these).
    static constexpr std::size_t kSlots = 4096;
    static constexpr std::size_t kBatch = 1024;
    static constexpr std::size_t kPublishBatch = 32;
    // The longest a consumer waits for a whole batch: a live input (24 ms per ETI frame) gets
    // its frames on time all the same.
    static constexpr int kBatchWaitMs = 30;

    enum class PopResult {
        kShare,      // *share holds the next one, valid until the next Pop
        kEnd,        // the input ended; *share is the last snapshot (no share)
        kError,      // the input could not be read; likewise
        kCancelled,  // Cancel cut the wait short; nothing was taken, Pop may be called again later
        kNone,       // Pop(kDontWait) only: nothing is published yet; Pop again once Ready()
    };
    enum class Wait { kWait, kDontWait };

    // One stream's place in the ring.
    class Consumer {
      public:
        // Frees the frame taken last and takes this stream's share of the next, waiting for it
        // (or, with kDontWait, giving kNone when nothing is published yet).
        PopResult Pop(const SubchannelShare** share, Wait wait = Wait::kWait);
        // True when a Pop would not wait: a frame, the end or a cut is there.
        bool Ready() const;
        // Frees the frame taken last, as Pop does, and sleeps as Pop does until Ready(): for a
        // thread that carries several consumers and has found none of them ready.
        void AwaitReady();
        // Cuts the wait short until Resume (a graph stop); nothing queued is lost.
        void Cancel();
        void Resume();
        // The consumer is gone for good: the reader no longer waits for it, nor copies its share;
        // the share taken last is no longer valid, and Pop gives kEnd from now on.
        void Close();
        // True once the consumer has left. Takes no lock.
        bool Closed() const { return closed.load(std::memory_order_acquire); }

      private:
        friend class FrameRing;
        Consumer(FrameRing& ring, std::size_t index);
        void PublishHead();
        void AwaitFrames();

        FrameRing& ring;
        const std::size_t index;
        SubchannelShare current;
        SubchannelShare leftEarly;  // what a consumer gets without an end: no snapshot at all
        // The consumer's own line: its position, and its last look at the reader's.
        alignas(64) std::atomic<std::size_t> head{0};  // frames freed, as published
        std::size_t at = 0;                            // frames freed
        std::size_t cachedTail = 0;
        bool holding = false;  // the consumer holds frame `at`
        // Read by the reader on every frame, written once or seldom.
        alignas(64) std::atomic<bool> closed{false};
        std::atomic<bool> cancelled{false};
        // Under the ring's lock: whether the consumer sleeps for frames, from where, and on what.
        bool sleeping = false;
        std::size_t sleepingAt = 0;
        std::condition_variable wake;
    };

    // A consumer per sub-channel, in order (each given once); `shareBytes` their shares of an ETI
    // frame, for the slots' size (a frame with more is kept apart). `live`: the input brings its
    // frames in real time, each published as it comes. `wait` (not owned; null: the steady
    // clock) paces the consumers' waits for a batch.
    FrameRing(const std::vector<int>& subchannelIds, const std::vector<int>& shareBytes,
              bool live = false, BatchWait* wait = nullptr);
    ~FrameRing();
    FrameRing(const FrameRing&) = delete;
    FrameRing& operator=(const FrameRing&) = delete;

    Consumer& At(std::size_t i) { return *consumers[i]; }
    std::size_t Consumers() const { return consumers.size(); }

    // --- the reader thread ---

    // Takes one frame: each open consumer's share (none when the header is damaged or the frame
    // lacks the sub-channel), its continuity and `input`. Waits while the slowest consumer holds
    // every slot. False without taking it once the producer was stopped (StopProducer).
    bool Push(const korvo::input::EtiFrame& frame, const InputSnapshot& input);
    // No further frames: each consumer gets kEnd (or kError with `failed`) after the last one.
    // The first end stands.
    void Finish(bool failed, const InputSnapshot& input);
    // Ends any wait in Push, now and later (the run is being torn down).
    void StopProducer();
    // True once every consumer has left. Takes no lock.
    bool AllClosed() const {
        return closedCount.load(std::memory_order_acquire) == consumers.size();
    }
    // Frames published so far (the reader's count, for work it does on what it published).
    std::size_t Published() const { return tail.load(std::memory_order_relaxed); }
    // True while Push sleeps on a full ring (for tests and diagnostics).
    bool ProducerWaits() const { return producerWaiting.load(); }

  private:
    struct Location {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
    };
    struct Slot {
        const std::uint8_t* bytes = nullptr;  // in `storage`, or in `longer`
        bool continuous = false;
        InputSnapshot input;
        std::vector<std::uint8_t> longer;  // shares longer than the slots were made for
    };

    // The slowest open consumer's published head; `newest` when none is open.
    std::size_t OldestHead(std::size_t newest) const;
    bool HasRoomForBatch() const;
    bool AwaitRoom();
    void PublishTail();
    void WakeConsumers();
    void WakeSleepers(std::size_t newest, std::size_t most);

    BatchWait defaultWait;
    BatchWait* const batchWait;
    const bool live;
    std::array<int, 64> consumerOf{};  // by sub-channel id: the consumer's index, or -1
    std::vector<std::unique_ptr<Consumer>> consumers;
    std::vector<Slot> slots;
    std::vector<Location> locations;  // slot k's, consumer i's at k * Consumers() + i
    std::size_t stride = 0;           // bytes of storage per slot
    std::vector<std::uint8_t> storage;
    std::vector<const korvo::input::EtiStream*> found;  // the reader's, per frame
    SubchannelShare last;  // the snapshot at the end (written before `finished`)
    InputSnapshot lastInput;
    bool failed = false;  // likewise

    // The reader's line.
    alignas(64) std::atomic<std::size_t> tail{0};  // frames published
    std::size_t written = 0;                       // frames written
    std::size_t cachedHead = 0;                    // the reader's last look at the slowest head

    // Read on the hot paths, written seldom.
    alignas(64) std::atomic<bool> finished{false};
    std::atomic<bool> producerStopped{false};
    std::atomic<std::size_t> closedCount{0};
    // Set by a side about to sleep (under `lock`); the producer's cleared by whichever side wakes
    // it. `wakeAt`: the tail that gives the first sleeping consumer a whole batch; each consumer
    // sleeps on its own condition, so that the reader wakes only those whose batch is there.
    std::atomic<bool> producerWaiting{false};
    std::atomic<int> consumersWaiting{0};
    std::atomic<std::size_t> wakeAt{SIZE_MAX};
    std::mutex lock;
    std::condition_variable producerWake;
};

}  // namespace korvo::host
