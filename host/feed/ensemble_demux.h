#pragma once
// The reader thread of a multi-service run: one read of the ensemble, each ETI frame's share of
// every followed sub-channel handed to that stream's queue.
//
//                     +--> ShareQueue 0 --> consumer 0 (sync/RS, splitter or core, sink)
//   EnsembleReader ---+--> ShareQueue 1 --> consumer 1
//   (reader thread)   +--> ShareQueue 2 --> consumer 2 (MPEG frames, MP2 sink)
//
// The thread runs from Start until the input ends (every queue then gets its end), every
// consumer has left, or Stop. The consumers do the per-stream work (super-frame sync and RS, the
// MPEG frame sync, parsing, the sinks) on their own threads, so that it runs in parallel; the
// reader only reads, checks each ETI frame and copies the shares.
//
// The reader thread accepts the stop signals (SIGINT, SIGTERM) when a StopSignalRouting is in
// place, so that a read of a stalled pipe returns; it also stops reading once one has arrived.
//
// Threads: Start, Stop and the results after Stop on the host thread; the progress from any.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "host/feed/share_queue.h"
#include "input/source/ensemble_reader.h"

namespace korvo::host {

class EnsembleDemux {
  public:
    // One queue per sub-channel, in order (a sub-channel may be given once only); `shareBytes`
    // sizes each queue's slots (the sub-channel's share of an ETI frame).
    EnsembleDemux(std::unique_ptr<korvo::input::EnsembleReader> reader,
                  const std::vector<int>& subchannelIds, const std::vector<int>& shareBytes);
    ~EnsembleDemux();  // Stop()
    EnsembleDemux(const EnsembleDemux&) = delete;
    EnsembleDemux& operator=(const EnsembleDemux&) = delete;

    ShareQueue& Queue(std::size_t i) { return *queues[i]; }
    std::size_t Queues() const { return queues.size(); }

    // Starts the reader thread; false when no thread can be made. Once only.
    bool Start();
    // Ends the reader thread (cutting short any wait for a full queue, and any wait of a live
    // input's transport) and joins it; a read of a file in progress is waited for. Queues the input
    // did not end yet get an error end, so that no consumer waits for ever. Harmless when not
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
    InputSnapshot Snapshot() const;

    std::unique_ptr<korvo::input::EnsembleReader> reader;
    std::vector<int> subchannelIds;
    std::vector<std::unique_ptr<ShareQueue>> queues;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<std::int64_t> consumed{0};
    std::atomic<std::int64_t> total{-1};
    std::atomic<std::int64_t> etiFrames{0};
    std::atomic<bool> readFailed{false};
    bool finished = false;  // every queue has its end (the reader thread's, then the host's)
};

}  // namespace korvo::host
