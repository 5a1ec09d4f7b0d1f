#pragma once
// The AU lengths of the last few super frames a source filter delivered, and their positions in
// the stream's time (host/jobs/time_line.h), found again by the stamp that travels on the super
// frame's sample through the splitter to the sink.
//
// The stamp rides in the sample's type-specific flags (AM_SAMPLE2_PROPERTIES.dwTypeSpecificFlags):
// the splitter's output sample gets them from the input sample (InitializeOutputSample copies
// them through IMediaSample2) and, unlike the start time, the splitter never overwrites them.
// Stamps count up from 1 (0 means "not stamped") and wrap after 2^32 - 1 super frames.
//
// Threads: Record on the source's streaming thread, Find on the thread that delivers to the sink
// (the same one here, as the splitter delivers inside its Receive); both take a short lock, so
// any threads may call them.

#include <cstdint>
#include <mutex>

#include "host/feed/access_units.h"

namespace korvo::host {

class AccessUnitRing {
  public:
    // More than the super frames that can be between the source and the sink at once: the
    // source's few buffers, one inside the splitter.
    static constexpr std::uint32_t kSlots = 16;

    // Keeps `lengths` (and the super frame's time-line position, -1 when unknown) and returns
    // the stamp to put on the super frame's sample (never 0).
    std::uint32_t Record(const AccessUnitLengths& lengths, std::int64_t position = -1);

    // The lengths recorded under `stamp`, when still held; else false and `lengths` unknown
    // (count 0).
    bool Find(std::uint32_t stamp, AccessUnitLengths& lengths) const;
    // The same, with the position recorded (-1 when not held).
    bool Find(std::uint32_t stamp, AccessUnitLengths& lengths, std::int64_t& position) const;

  private:
    struct Slot {
        std::uint32_t stamp = 0;
        AccessUnitLengths lengths;
        std::int64_t position = -1;
    };

    mutable std::mutex lock;
    std::uint32_t lastStamp = 0;
    Slot slots[kSlots];
};

}  // namespace korvo::host
