#pragma once
// The reader thread of a multi-service run: one read of the ensemble, each ETI frame's shares of
// the followed sub-channels put once into the ring that every stream's consumer reads.
//
//                                     +--> consumer 0 (sync/RS, splitter or core, sink)
//   EnsembleReader ---> FrameRing ----+--> consumer 1
//   (reader thread)    (one copy)     +--> consumer 2 (MPEG frames, MP2 sink)
//
// The thread runs from Start until the input ends (every consumer then gets its end), every
// consumer has left, or Stop. The consumers do the per-stream work (super-frame sync and RS, the
// MPEG frame sync, parsing, the sinks) on other threads (a pin's each, or a few that carry several
// streams), so that it runs in parallel; the reader only reads, checks each ETI frame and copies
// the shares into the ring.
//
// The reader thread accepts the stop signals (SIGINT, SIGTERM) when a StopSignalRouting is in
// place, so that a read of a stalled pipe returns; it also stops reading once one has arrived.
//
// Threads: Start, Stop and the results after Stop on the host thread; the progress from any.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/feed/frame_ring.h"
#include "input/source/ensemble_reader.h"

namespace korvo::host {

class EnsembleDemux {
  public:
    // One consumer per sub-channel, in order (a sub-channel may be given once only);
    // `shareBytes` their shares of an ETI frame, for the ring's slots.
    EnsembleDemux(std::unique_ptr<korvo::input::EnsembleReader> reader,
                  const std::vector<int>& subchannelIds, const std::vector<int>& shareBytes);
    ~EnsembleDemux();  // Stop()
    EnsembleDemux(const EnsembleDemux&) = delete;
    EnsembleDemux& operator=(const EnsembleDemux&) = delete;

    FrameRing::Consumer& Queue(std::size_t i) { return ring.At(i); }
    std::size_t Queues() const { return ring.Consumers(); }

    // Before Start: the reader thread does the streams' work itself, calling `carry` after each
    // frame it has put into the ring (false: take what is there) and once at the end, the ring
    // finished (true: take everything, until every stream has ended). For a machine with one
    // processor, where other threads would only take turns with the reader.
    void CarryOnReaderThread(std::function<void(bool toTheEnd)> carry);
    // Starts the reader thread; false when no thread can be made. Once only.
    bool Start();
    // True once the reader thread has ended (its carried streams with it); else waits up to `ms`.
    bool AwaitEnd(int ms);
    // Ends the reader thread (cutting short any wait for a full ring, and any wait of a live
    // input's transport) and joins it; a read of a file in progress is waited for. Unless the
    // input ended, the consumers get an error end, so that none waits for ever. Harmless when not
    // running.
    void Stop();

    // Any thread: how far the reader has come.
    std::int64_t ConsumedBytes() const { return consumed.load(std::memory_order_relaxed); }
    std::int64_t TotalBytes() const { return total.load(std::memory_order_relaxed); }
    std::int64_t EtiFrames() const { return etiFrames.load(std::memory_order_relaxed); }

    // After Stop: true when the input could not be read (an I/O error, or a stop signal that cut
    // a read short); the reader's counts.
    bool ReadFailed() const { return readFailed.load(std::memory_order_acquire); }
    const korvo::input::EtiCounters& Counters() const { return reader->Counters(); }
    std::int64_t BytesRead() const { return reader->BytesRead(); }
    const korvo::input::EnsembleReader& Reader() const { return *reader; }

  private:
    void Run();
    bool Read();  // true when torn down by Stop
    InputSnapshot Snapshot() const;

    std::unique_ptr<korvo::input::EnsembleReader> reader;
    FrameRing ring;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<std::int64_t> consumed{0};
    std::atomic<std::int64_t> total{-1};
    std::atomic<std::int64_t> etiFrames{0};
    std::atomic<bool> readFailed{false};
    bool finished = false;  // the ring has its end (the reader thread's, then the host's)
    std::function<void(bool)> carry;
    std::mutex endLock;
    std::condition_variable endWake;
    bool ended = false;  // under endLock
};

}  // namespace korvo::host
