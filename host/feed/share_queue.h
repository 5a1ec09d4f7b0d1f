#pragma once
// The bounded queue between the reader thread of a multi-service run and one stream's consumer
// (a source pin's streaming thread, or a --fast worker): one entry per ETI frame, holding that
// frame's share of the stream's sub-channel and where the input stood after it.
//
//   reader thread: Push --copy--> [share][share]...[share] --> consumer: Pop, Pop, ...
//
// The slots are allocated once. Push waits while every slot is full (back-pressure: the reader
// runs as fast as the slowest consumer, at most kSlots frames ahead of it); Pop waits while none
// is. Each side is woken only when the other has made room for, or filled, a batch of slots (or,
// for the consumer, after kBatchWaitMs with fewer), so that the threads meet once per batch
// rather than once per ETI frame: a wake-up costs more than the work on a share. The end of the
// input and the calls that cut waits short wake at once.
//
// Threads: one producer and one consumer; every method may be called from any thread.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "input/eti/eti_reader.h"
#include "input/source/super_frame_source.h"

// Where the input stood after an ETI frame, for the consumer's counts and progress.
struct InputSnapshot {
    korvo::input::EtiCounters eti;
    std::int64_t bytesRead = 0;
    korvo::input::SourceProgress progress;
};

// One ETI frame's share of a sub-channel.
struct SubchannelShare {
    std::vector<std::uint8_t> bytes;  // `size` of them are the share
    std::size_t size = 0;
    bool continuous = false;  // EtiFrame::continuous
    InputSnapshot input;

    // Empty when the frame did not carry the sub-channel, or its header was damaged.
    std::span<const std::uint8_t> Share() const { return {bytes.data(), size}; }
};

class ShareQueue {
  public:
    static constexpr std::size_t kSlots = 256;  // about 6 s of input
    static constexpr std::size_t kBatch = 64;
    // The longest a consumer waits for a whole batch while some shares are there already: a
    // live input (24 ms per ETI frame) gets its shares on time all the same.
    static constexpr int kBatchWaitMs = 30;

    // Allocates the slots, each for shares up to `shareBytes` (a longer one grows its slot).
    explicit ShareQueue(std::size_t shareBytes);

    // --- the reader thread ---

    // Queues one frame's share (`share` empty when the frame lacks it). Waits while full. Returns
    // false without queueing once the producer was stopped (StopProducer); a queue whose
    // consumer has left takes nothing and returns true.
    bool Push(std::span<const std::uint8_t> share, bool continuous, const InputSnapshot& input);
    // No further shares: the consumer gets kEnd (or kError with `failed`) after the last one.
    void Finish(bool failed, const InputSnapshot& input);
    // Ends any wait in Push, now and later (the run is being torn down).
    void StopProducer();
    // True once the consumer has left.
    bool Closed() const;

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
    mutable std::mutex lock;
    std::condition_variable producerWake;
    std::condition_variable consumerWake;
    std::vector<SubchannelShare> slots;
    std::size_t head = 0;  // the oldest filled slot (the one the consumer holds, when it holds one)
    std::size_t count = 0;  // filled slots, the held one included
    bool holding = false;
    bool finished = false;
    bool failed = false;
    SubchannelShare last;  // the snapshot at the end
    bool producerStopped = false;
    bool cancelled = false;
    bool closed = false;
    bool producerWaiting = false;
    bool consumerWaiting = false;
};
