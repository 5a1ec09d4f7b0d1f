#pragma once
// The bounded queue between the reader thread of a multi-service run and one stream's consumer
// (a source pin's streaming thread, or a --fast worker): one entry per ETI frame, holding that
// frame's share of the stream's sub-channel and where the input stood after it.
//
//   reader thread: Push --copy--> [share][share]...[share] --> consumer: Pop, Pop, ...
//                        tail (published by the reader)      head (published by the consumer)
//
// A ring of slots allocated once, with one writer and one reader: a Push fills the slot at the
// tail and publishes it with one atomic store, a Pop takes the slot at the head; neither takes a
// lock while the other side is busy. Each side sleeps only when it must (the consumer on an empty
// queue, the reader on a full one), and is woken only once the other has filled, or made room
// for, a whole batch of kBatch slots: one lock and one wake-up per batch rather than per ETI
// frame, since a wake-up costs far more than the work on a share. A consumer that waits with
// fewer than a batch queued gets them after kBatchWaitMs all the same (a live input brings a
// frame every 24 ms), and one that waits with none queued takes the first share within
// kBatchWaitMs of its arrival. The end of the input and the calls that cut waits short wake at
// once.
//
// Push waits while every slot is full (back-pressure: the reader runs as fast as the slowest
// consumer, at most kSlots frames ahead of it). The slots are deep enough that a consumer that
// loses its processor for a while does not hold up the reader, and with it every other consumer.
//
// Threads: one producer thread and one consumer thread; Finish and StopProducer on the producer's
// side or after it has ended; Cancel, Resume and Close from any thread; Closed from any.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

// One ETI frame's share of a sub-channel.
struct SubchannelShare {
    const std::uint8_t* data = nullptr;  // `size` bytes: in the queue's storage, or in `longer`
    std::size_t size = 0;
    bool continuous = false;  // EtiFrame::continuous
    InputSnapshot input;
    std::vector<std::uint8_t> longer;  // a share longer than the slots were made for

    // Empty when the frame did not carry the sub-channel, or its header was damaged.
    std::span<const std::uint8_t> Share() const { return {data, size}; }
};

// How the consumer sleeps on a queue with too few shares for a batch; replaceable, so that a test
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

class ShareQueue {
  public:
    // About 49 s of input, a few milliseconds of a --fast run (the reader running ahead while a
    // consumer is pre-empted); a power of two.
    static constexpr std::size_t kSlots = 2048;
    static constexpr std::size_t kBatch = 512;
    // The longest a consumer waits for a whole batch: a live input (24 ms per ETI frame) gets
    // its shares on time all the same.
    static constexpr int kBatchWaitMs = 30;

    // Allocates the slots, each for shares up to `shareBytes` (a longer one is kept apart), in
    // one block, so that the reader fills them in order.
    // `wait` (not owned; null: the steady clock) paces the consumer's waits for a batch.
    explicit ShareQueue(std::size_t shareBytes, BatchWait* wait = nullptr);

    // --- the reader thread ---

    // Queues one frame's share (`share` empty when the frame lacks it). Waits while full. Returns
    // false without queueing once the producer was stopped (StopProducer); a queue whose
    // consumer has left takes nothing and returns true.
    bool Push(std::span<const std::uint8_t> share, bool continuous, const InputSnapshot& input);
    // No further shares: the consumer gets kEnd (or kError with `failed`) after the last one.
    void Finish(bool failed, const InputSnapshot& input);
    // Ends any wait in Push, now and later (the run is being torn down).
    void StopProducer();
    // True once the consumer has left. Takes no lock.
    bool Closed() const { return closed.load(std::memory_order_acquire); }
    // True while Push sleeps on a full queue (for tests and diagnostics).
    bool ProducerWaits() const { return producerWaiting.load(); }

    // --- the consumer ---

    enum class PopResult {
        kShare,      // *share holds the next one, valid until the next Pop
        kEnd,        // the input ended; *share is the last snapshot (no share)
        kError,      // the input could not be read; likewise
        kCancelled,  // Cancel cut the wait short; nothing was taken, Pop may be called again later
    };
    // Frees the share taken last and takes the next, waiting for it.
    PopResult Pop(const SubchannelShare** share);
    // Cuts the consumer's wait short until Resume (a graph stop); nothing queued is lost.
    void Cancel();
    void Resume();
    // The consumer is gone for good: what is queued is dropped and later pushes are too, so that
    // the reader never waits for it.
    void Close();

  private:
    // The flags a sleeping side is woken for, under `lock`.
    bool ConsumerMayGo() const;
    std::size_t Queued() const;

    BatchWait defaultWait;
    BatchWait* const batchWait;
    std::vector<SubchannelShare> slots;
    std::size_t stride = 0;             // bytes of storage per slot
    std::vector<std::uint8_t> storage;  // the slots' bytes, slot i at i * stride
    SubchannelShare last;               // the snapshot at the end (written before `finished`)
    bool failed = false;                // likewise
    SubchannelShare leftEarly;          // what a consumer gets without an end: no snapshot at all

    // Each side's index on its own cache line, so that publishing one does not slow the other.
    alignas(64) std::atomic<std::size_t> tail{0};  // slots filled so far (the reader's)
    std::size_t cachedHead = 0;                    // the reader's last look at head
    alignas(64) std::atomic<std::size_t> head{0};  // slots freed so far (the consumer's)
    std::size_t cachedTail = 0;                    // the consumer's last look at tail
    bool holding = false;                          // the consumer holds slot `head`

    alignas(64) std::atomic<bool> finished{false};
    std::atomic<bool> producerStopped{false};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> closed{false};
    // Set by a side about to sleep (under `lock`), cleared by whichever side wakes it.
    std::atomic<bool> producerWaiting{false};
    std::atomic<bool> consumerWaiting{false};
    std::mutex lock;
    std::condition_variable producerWake;
    std::condition_variable consumerWake;
};

}  // namespace korvo::host
