#pragma once
// CEnsembleSourceFilter: the push source at the head of a multi-service graph. It has one output
// pin per DAB+ service ("Out 1", "Out 2", ...; MEDIATYPE_Stream / MEDIASUBTYPE_AudioSuperFrame),
// each with its own streaming thread that delivers that service's verified super frames, one per
// sample, from its own SuperFrameSource, and ends its stream with end of stream:
//
//                          +-- Out 1 (thread) --> Korvo Splitter --> sink
//   reader thread --queues-+-- Out 2 (thread) --> Korvo Splitter --> sink
//                          +-- Out 3 (thread) --> Korvo Splitter --> sink
//
// The pins' sources take their shares from the queues that one reader thread fills
// (host/feed/ensemble_demux.h), so each pin keeps the pace of its own splitter, and the input is
// read once. Samples are stamped for the sinks as the single-service source filter does it: each
// pin keeps the AU lengths of what it delivered in its own AccessUnitRing.
//
// A stop cuts a pin's wait for shares short (FrameRing::Consumer::Cancel) without an end of stream
// or an error, and nothing queued is lost: the next run goes on where the stop left the pin. A pin
// whose stream ends (or fails) leaves its queue (FrameRing::Consumer::Close) so that the reader
// never waits for it. A refused delivery ends the pin's thread but keeps the queue: a stop, which
// reaches the downstream filters first, looks just like that from here; a host that sees a
// refusal while the graph runs lets the pin Leave.
//
// Threads: the host builds the filter, seeks (only while stopped) and reads the counters.

#include <atomic>
#include <cstdint>
#include <vector>

#include "host/feed/access_unit_ring.h"
#include "host/feed/frame_ring.h"
#include "host/graph/super_frame_pin.h"
#include "host/jobs/time_line.h"
#include "input/source/super_frame_source.h"
#include "platform/source_filter.h"

namespace korvo::host {

class CEnsembleSourceFilter;

class CSuperFrameStreamPin : public CSuperFrameOutputPin {
  public:
    // `source` and `queue` (the one `source` takes its shares from; may be null for a source of
    // its own) must outlive the pin.
    CSuperFrameStreamPin(CEnsembleSourceFilter* filter, LPCWSTR name,
                         korvo::input::SuperFrameSource* source, FrameRing::Consumer* queue,
                         HRESULT* result);

    HRESULT Active() override;

    // Back to the first super frame, while stopped (the source's Rewind).
    bool SeekToStart();

    // Any thread. Delivered() counts since the last SeekToStart.
    bool ReadFailed() const { return readFailed.load(std::memory_order_acquire); }
    // True once the pin's thread ended by itself since the last start: the stream's end, a
    // failure, or a refused delivery (Refused), not a cut-short wait.
    bool Finished() const { return finished.load(std::memory_order_acquire); }
    bool Refused() const { return refused.load(std::memory_order_acquire); }
    // Leaves the queue for good (after a refusal while running): the reader no longer waits.
    void Leave();
    const AccessUnitRing& AccessUnits() const { return accessUnits; }

  private:
    HRESULT NextFrame(Frame* frame) override;
    // A stop cuts the wait for shares short (the base then ends the loop quietly).
    void OnStopRequested() override;
    void OnDeliveryRefused(HRESULT hr) override;
    void OnEndOfStream(HRESULT hr) override;

    korvo::input::SuperFrameSource* const source;
    FrameRing::Consumer* const queue;
    std::atomic<bool> readFailed{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> refused{false};
    AccessUnitRing accessUnits;
    TimeLinePositions positions;  // the pin's thread's; reset while stopped
};

class CEnsembleSourceFilter : public CSource {
  public:
    struct Stream {
        korvo::input::SuperFrameSource* source = nullptr;
        FrameRing::Consumer* queue = nullptr;
    };

    // A new filter with one reference and one pin per stream, or null without memory.
    static CEnsembleSourceFilter* Create(const std::vector<Stream>& streams);

    int Pins() const { return static_cast<int>(pins.size()); }
    CSuperFrameStreamPin& Pin(int i) { return *pins[static_cast<std::size_t>(i)]; }

    // Every pin back to its first super frame, while stopped. False when one cannot go back.
    bool SeekToStart();

  private:
    CEnsembleSourceFilter();

    std::vector<CSuperFrameStreamPin*> pins;  // owned by the base (m_paStreams)
};

// {5C3E9A10-7B42-4C2E-8F1D-2A6B9E0C4D73}: the class identifier this host gives the filter.
inline constexpr CLSID CLSID_KorvoEnsembleSource = {
    0x5C3E9A10, 0x7B42, 0x4C2E, {0x8F, 0x1D, 0x2A, 0x6B, 0x9E, 0x0C, 0x4D, 0x73}};

}  // namespace korvo::host
