#pragma once
// Where each super frame sits in the stream's time, so that a lost one leaves a gap of its 120 ms
// in the outputs that keep time (WAV, M4A) instead of pulling the rest forward.
//
//   source:    index 0   1   2       3   4        (the input lacks two super frames before 3)
//              lost  0   0   0       2   0
//   position   0     1   2   [3 4]   5   6        position = index + the missing ones so far
//   splitter:  ok    ok  REJECTED    ok  ok
//   gap before sample:  0   -        3   0        positions between it and the sample before
//
// The reading side (the source filter, the --fast loop) gives every super frame it hands on a
// position; the position travels with the super frame's AU lengths (host/feed/access_unit_ring.h)
// to the writing side, which takes the gap before each sample from it. A gap therefore counts the
// super frames the input lacks and those the splitter rejected alike. The time line starts at the
// first sample: what is lost before it leaves no gap.
//
// Threads: each object belongs to one thread (the one that reads, or the one that writes).

#include <cstdint>

#include "input/source/super_frame_source.h"

namespace korvo::host {

class TimeLinePositions {
  public:
    // The position of the next super frame read, from its statistics.
    std::int64_t Next(const korvo::input::SuperFrameStats& stats) {
        missing += stats.lostBefore;
        return stats.index + missing;
    }
    // Back to the start of the input (after a rewind).
    void Reset() { missing = 0; }
    // Super frames the input lacked, since the last Reset.
    std::int64_t Missing() const { return missing; }

  private:
    std::int64_t missing = 0;
};

class TimeLineGaps {
  public:
    // The super frames of time between the sample at `position` and the one before it; 0 for the
    // first, and for a position that is not after the last one (a new time line).
    std::int64_t Before(std::int64_t position) {
        std::int64_t gap = 0;
        if (last >= 0 && position > last + 1) {
            gap = position - last - 1;
        }
        last = position;
        total += gap;
        return gap;
    }
    void Reset() {
        last = -1;
        total = 0;
    }
    // The gaps so far, in super frames.
    std::int64_t Total() const { return total; }

  private:
    std::int64_t last = -1;
    std::int64_t total = 0;
};

// One super frame lasts 120 ms, in units of 100 ns.
inline constexpr std::int64_t kSuperFrameDuration = 1200000;
inline constexpr double kSuperFrameSeconds = 0.12;

}  // namespace korvo::host
