#pragma once
// A writer thread behind a bounded queue of output samples, so that the container's work (the
// decoding for WAV) runs while the splitter sleeps between super frames.
//
//   streaming thread: Push --copy--> [slot][slot]...[slot] --> writer thread: write(sample)
//
// The slots are allocated once by Start: each holds a sample's bytes (up to the splitter's
// 2640-byte unit buffer without growing), its start time, its AU lengths and the super frames of
// time lost before it (host/jobs/time_line.h). Push waits while
// every slot is taken (back-pressure). Samples are written in the order pushed, on the writer
// thread only. A sample pushed with `breakBefore` has the writer call `onBreak` just before it is
// written (super frames lost before it: the PAD decoder joins nothing across them), so that the
// streaming thread never waits for the writing to tell it. When a write fails, the writer calls
// `onFailure` once (on its thread), drops what is queued, and every later Push returns false at
// once.
//
// Threads: one thread pushes; Start, Drain and Stop come from any thread, but not concurrently
// with each other.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "host/feed/access_units.h"

namespace korvo::host {

class SampleWriter {
  public:
    using WriteFunction = std::function<bool(
        std::span<const std::uint8_t> sample, std::int64_t startTime, bool hasTime,
        std::span<const std::int32_t> unitLengths, std::int64_t lostBefore)>;

    static constexpr std::size_t kSlots = 32;
    static constexpr std::size_t kSlotBytes = 2640;

    SampleWriter() = default;
    ~SampleWriter();  // Stop()
    SampleWriter(const SampleWriter&) = delete;
    SampleWriter& operator=(const SampleWriter&) = delete;

    // Allocates the slots and starts the writer thread. False without memory or a thread (nothing
    // runs then). A writer that runs already is stopped first.
    bool Start(WriteFunction write, std::function<void()> onFailure,
               std::function<void()> onBreak = {});

    // Copies the sample into a free slot, waiting for one while all are taken. False, without
    // queueing, once a write has failed or when the writer does not run.
    bool Push(std::span<const std::uint8_t> sample, std::int64_t startTime, bool hasTime,
              const AccessUnitLengths& lengths, std::int64_t lostBefore = 0,
              bool breakBefore = false);

    // Returns once every sample pushed before has been written (or dropped after a failure).
    void Drain();

    // Drains, then ends the writer thread. Harmless when it does not run.
    void Stop();

    bool Running() const { return thread.joinable(); }
    // True once a write has failed (until the next Start).
    bool Failed() const;

  private:
    struct Slot {
        std::vector<std::uint8_t> bytes;
        std::size_t size = 0;
        std::int64_t startTime = 0;
        bool hasTime = false;
        AccessUnitLengths lengths;
        std::int64_t lostBefore = 0;
        bool breakBefore = false;
    };

    void Run();

    WriteFunction write;
    std::function<void()> onFailure;
    std::function<void()> onBreak;
    std::thread thread;
    mutable std::mutex lock;
    std::condition_variable changed;  // a slot filled, a slot freed, or stopping
    std::vector<Slot> slots;          // under lock: those from `head` on, `queued` of them
    std::size_t head = 0;
    std::size_t queued = 0;
    bool stopping = false;
    bool failed = false;
};

}  // namespace korvo::host
