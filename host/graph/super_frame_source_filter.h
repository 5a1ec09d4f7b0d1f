#pragma once
// CSuperFrameSourceFilter: the push source at the head of korvo-split's graph. Its one output pin
// ("Out", MEDIATYPE_Stream / MEDIASUBTYPE_AudioSuperFrame) delivers one verified super frame per
// sample from a SuperFrameSource, on the pin's own streaming thread, and ends the stream with end
// of stream. Samples carry no times (the splitter stamps its own) and are sync points.
//
// Each sample is stamped for the sink: its type-specific flags carry a stamp under which the
// filter keeps the super frame's AU lengths and its position in the stream's time
// (AccessUnitRing, host/jobs/time_line.h); the splitter copies the flags onto its output sample, so
// the sink finds the unit boundaries of what it receives and the gaps before it.
//
// The super frames already begin with the "header verified" marker 0x00 0xFF (the source puts it
// there once the firecode has passed), so the splitter can capture its stream parameters.
//
// Threads: the host builds the filter, seeks (only while stopped) and reads the counters; the
// streaming thread is the only one that reads the SuperFrameSource while running. The graph's
// stop joins that thread before the host touches the source again.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "host/feed/access_unit_ring.h"
#include "host/jobs/format_change.h"
#include "host/jobs/time_line.h"
#include "input/source/super_frame_source.h"
#include "platform/source_filter.h"

namespace korvo::host {

class CSuperFrameSourceFilter : public CSource {
  public:
    // A new filter with one reference, or null without memory. `source` must outlive the filter.
    static CSuperFrameSourceFilter* Create(korvo::input::SuperFrameSource* source);

    IPin* OutputPin();

    // Back to the first super frame, while stopped, for the output pass: from now on the filter
    // watches for a change of the audio format (host/jobs/format_change.h), unless `watchFormats`
    // is false. False when the input cannot be read again.
    bool SeekToStart(bool watchFormats = true);

    // A change of the audio format, in the output pass: the super frame that begins the new
    // format is held back and the stream ends before it (end of stream), so that the splitter's
    // output can be reconnected with the new format block first. The host, once stopped:
    //   BeginChangeCapture   the next run delivers the held super frame alone, then ends;
    //                        the host has the splitter capture from it (RequestHeaderCapture)
    //   ResumeAfterChange    after the reconnect: the next run goes on with the super frame
    //                        after the held one
    // so that the held super frame goes through the splitter once. Both only while stopped;
    // false when there is no change to handle, or not this step of it.
    bool ChangePending() const { return changePending.load(std::memory_order_acquire); }
    bool BeginChangeCapture();
    bool ResumeAfterChange();
    // The held super frame's header byte 2 and position in the stream's time. While stopped.
    std::uint8_t HeldHeaderByte() const { return held.size() > 2 ? held[2] : 0; }
    std::int64_t HeldPosition() const { return heldPosition; }

    // Super frames delivered since the last SeekToStart (or creation). Any thread.
    std::int64_t Delivered() const;
    // The input's progress as of the last delivered super frame. Any thread.
    std::int64_t ConsumedBytes() const { return consumed.load(std::memory_order_acquire); }
    std::int64_t TotalBytes() const { return total.load(std::memory_order_acquire); }
    // True once reading the input failed (the stream was aborted). Read after a stop.
    bool ReadFailed() const { return readFailed.load(std::memory_order_acquire); }
    // Super frames the input lacked since the last SeekToStart. Read after a stop.
    std::int64_t Missing() const { return positions.Missing(); }

    // The AU lengths of the super frames delivered last, by the stamp on their samples. Any
    // thread; lives as long as the filter.
    const AccessUnitRing& AccessUnits() const { return accessUnits; }

  private:
    class Stream;
    friend class Stream;
    explicit CSuperFrameSourceFilter(korvo::input::SuperFrameSource* source);

    // kStream: the capture pass, every super frame as it comes; kOutput: the same, watching
    // for a change of format; kChangeCapture: the held super frame alone.
    enum class Mode { kStream, kOutput, kChangeCapture };

    korvo::input::SuperFrameSource* const source;
    Stream* stream = nullptr;
    // Set while stopped, read by the streaming thread (the graph's run orders the two).
    Mode mode = Mode::kStream;
    FormatWatch formats;             // the streaming thread's
    std::vector<std::uint8_t> held;  // the super frame that begins a new format
    std::int64_t heldPosition = -1;
    bool heldAfterLoss = false;
    bool heldDelivered = false;
    std::atomic<bool> changePending{false};
    std::atomic<std::int64_t> consumed{0};
    std::atomic<std::int64_t> total{-1};
    std::atomic<bool> readFailed{false};
    AccessUnitRing accessUnits;
    TimeLinePositions positions;  // the streaming thread's, and the host's while stopped
    SuperFrameLossWatch losses;   // on the streaming thread; reset while stopped
};

// {5C3E9A10-7B42-4C2E-8F1D-2A6B9E0C4D71}: the class identifier this host gives its source filter.
inline constexpr CLSID CLSID_KorvoSuperFrameSource = {
    0x5C3E9A10, 0x7B42, 0x4C2E, {0x8F, 0x1D, 0x2A, 0x6B, 0x9E, 0x0C, 0x4D, 0x71}};

}  // namespace korvo::host
