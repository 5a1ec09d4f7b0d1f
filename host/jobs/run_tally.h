#pragma once
// The counts of the output pass that korvo-split's progress line and summary show (of each
// service, in a run over several), taken from
// the super frames on their way from the source to the splitter:
//
//   source --> TallyingSource --> driver --> splitter --> output session (its accepted count)
//
// Both drivers read super frame n + 1 only after super frame n has gone through the splitter and,
// when the splitter passed it, has been counted by the output session on the reading thread (the
// graph writes it later, on its writer thread). So when the next super frame is asked for, that
// count says whether the one before was passed or dropped; a dropped one whose RS codewords were
// not all corrected counts as lost to RS, any other as rejected.

#include <atomic>
#include <cstdint>
#include <functional>

#include "input/source/super_frame_source.h"

namespace korvo::host {

class TallyingSource final : public korvo::input::SuperFrameSource {
  public:
    struct Counts {
        std::int64_t superFrames = 0;  // read in the output pass
        std::int64_t accepted = 0;     // passed by the splitter
        std::int64_t lostToRs = 0;     // dropped, with codewords RS could not correct
        std::int64_t rejected = 0;     // dropped otherwise (an AU CRC failed)
        std::int64_t missing = 0;      // missing from the input before those read (lostBefore)
    };

    // `inner` must outlive this. `acceptedSoFar` gives the samples the output session has counted;
    // it is called on the thread that reads.
    TallyingSource(korvo::input::SuperFrameSource& inner,
                   std::function<std::int64_t()> acceptedSoFar);

    // Settles the super frame read before, then reads the next.
    korvo::input::ReadResult Next(std::span<const std::uint8_t>* frame,
                                  korvo::input::SuperFrameStats* stats) override;
    // Rewinds the inner source; on success the counts start again (the output pass begins).
    bool Rewind() override;
    const korvo::input::StreamInfo& Info() const override { return inner.Info(); }
    const korvo::input::SourceTotals& Totals() const override { return inner.Totals(); }
    korvo::input::SourceProgress Progress() const override { return inner.Progress(); }

    // Settles the last super frame. Call once the run has ended and nothing reads any more.
    void Settle();
    // The counts so far, from any thread. Before Settle the last super frame read is in
    // superFrames only.
    Counts Current() const;

  private:
    korvo::input::SuperFrameSource& inner;
    std::function<std::int64_t()> acceptedSoFar;
    bool pending = false;  // a super frame read and not yet settled (reading thread only)
    bool pendingRsFailed = false;
    std::atomic<std::int64_t> superFrames{0};
    std::atomic<std::int64_t> accepted{0};
    std::atomic<std::int64_t> lostToRs{0};
    std::atomic<std::int64_t> rejected{0};
    std::atomic<std::int64_t> missing{0};
};

}  // namespace korvo::host
