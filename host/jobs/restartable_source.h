#pragma once
// A SuperFrameSource that can always go back to its start once, also over a live input.
//
// korvo-split reads the first super frames twice: once to capture the stream parameters, then
// again from the start for the output. A file is simply rewound. A live input (stdin, a pipe, a
// socket) cannot be, so until the first Rewind this wrapper keeps a copy of every super frame it
// hands out, at most `maxRecorded`: once that many are kept, the capture pass ends there (Next
// gives kEnd). The capture takes the very first super frame (every one carries the "header
// verified" marker), so one copy is all a single splitter needs (korvo-split asks for one: its
// capture pass then never waits for a second super frame that a live input has not sent yet).
// Rewind() then replays the copies, each dropped once it is handed out, before reading on, so
// memory stays flat however long a run lasts.
//
// LimitOutputPass ends the output pass after a given span of the stream's time, in super frames
// of 120 ms: those handed out and those the input lacked between them (lostBefore), the time
// line the outputs and segments keep. So a lossy live input ends after the time asked for, not
// once that much audio has come.
//
// Totals() count the input once: after a real rewind they start again from zero.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "input/source/super_frame_source.h"

namespace korvo::host {

class RestartableSource final : public korvo::input::SuperFrameSource {
  public:
    explicit RestartableSource(std::unique_ptr<korvo::input::SuperFrameSource> inner,
                               std::size_t maxRecorded = 1024);

    korvo::input::ReadResult Next(std::span<const std::uint8_t>* frame,
                                  korvo::input::SuperFrameStats* stats) override;
    // Rewinds the input, or replays the recorded super frames. False when neither is possible
    // (a second rewind of a live input). Stops the recording either way.
    bool Rewind() override;
    const korvo::input::StreamInfo& Info() const override { return inner->Info(); }
    const korvo::input::SourceTotals& Totals() const override;
    korvo::input::SourceProgress Progress() const override { return inner->Progress(); }

    // After Rewind, Next gives kEnd once `superFrames` of time have passed (< 0: no limit): for
    // the first super frame that begins at or past it.
    void LimitOutputPass(std::int64_t superFrames) { outputLimit = superFrames; }
    // Once the output pass has ended at its limit with a super frame that begins past it: the
    // time between the end of the last one handed out and the limit, in super frames (those the
    // input lacked there); else 0. The outputs keep it as the gap at their end.
    std::int64_t TimeLeftAtLimit() const { return timeLeftAtLimit; }
    // Super frames the recording holds now (for tests of its memory).
    std::size_t RecordedFrames() const { return recorded.size(); }

  private:
    // Places a super frame of the output pass in its time: kFrame, or kEnd past the limit.
    korvo::input::ReadResult CountOutput(const korvo::input::SuperFrameStats& stats);

    struct Recorded {
        std::vector<std::uint8_t> bytes;
        korvo::input::SuperFrameStats stats;
    };

    std::unique_ptr<korvo::input::SuperFrameSource> inner;
    std::size_t maxRecorded;
    bool recording = true;
    std::size_t replayPosition = 0;
    std::vector<Recorded> recorded;
    std::int64_t outputLimit = -1;
    std::int64_t outputFrames = 0;  // the time handed out since the rewind, in super frames
    std::int64_t timeLeftAtLimit = 0;
    korvo::input::SourceTotals baseline;
    mutable korvo::input::SourceTotals totals;
};

}  // namespace korvo::host
