#pragma once
// One stream of a multi-service run as the single-service sources present it: super frames (a
// SuperFrameSource) or MPEG audio frames (an MpegAudioSource), assembled on the consumer's thread
// from the shares that the reader thread queues for it (host/feed/ensemble_demux.h).
//
//   FrameRing --Pop--> SuperFrameAssembler / MpegFrameAssembler --> Next()
//
// Each super frame's lostBefore counts the super frames missing before it by the ETI frames
// between the two (those the frame counter says were lost included), as the single-service
// source counts them. Totals() are the stream's own sync counts and the input's counts as of the
// last share taken (at the end: the whole input's). Rewind() always returns false: the reader reads
// on and never goes back, so a host that needs the start again wraps the source in a
// RestartableSource (which replays what it delivered) or, for MPEG frames, never needs it.
//
// A wait for shares cut short by FrameRing::Consumer::Cancel (a graph stop) makes Next return kEnd
// with Interrupted() true; nothing is lost, and Next goes on where it was once the queue is
// resumed.
//
// Made with Wait::kDontWait, Next never waits for shares: it gives ReadResult::kPending once the
// ring has no frame for it (or after ShareTurns::kFramesPerTurn frames, so that a thread that
// carries several streams takes turns among them), and goes on where it was when called again.
//
// Threads: one consumer thread at a time.

#include "host/feed/frame_ring.h"
#include "input/eti/subchannel_assembler.h"
#include "input/source/mpeg_audio_source.h"
#include "input/source/super_frame_source.h"

namespace korvo::host {

// A demuxed source's Pop: with kDontWait, kNone both when nothing is published and when the
// source has taken kFramesPerTurn frames since it last gave its thread away.
class ShareTurns {
  public:
    // ETI frames a source that does not wait takes before it gives its thread to another stream.
    static constexpr int kFramesPerTurn = 256;

    explicit ShareTurns(FrameRing::Wait wait) : wait(wait) {}
    FrameRing::PopResult Pop(FrameRing::Consumer& queue, const SubchannelShare** share);

  private:
    const FrameRing::Wait wait;
    int framesThisTurn = 0;
};

class DemuxedSuperFrameSource final : public korvo::input::SuperFrameSource {
  public:
    // `info` as EnsembleOpen found the stream (its s, RS setting and names).
    DemuxedSuperFrameSource(FrameRing::Consumer& queue, korvo::input::StreamInfo info,
                            FrameRing::Wait wait = FrameRing::Wait::kWait);

    korvo::input::ReadResult Next(std::span<const std::uint8_t>* frame,
                                  korvo::input::SuperFrameStats* stats) override;
    bool Rewind() override { return false; }
    const korvo::input::StreamInfo& Info() const override { return info; }
    const korvo::input::SourceTotals& Totals() const override { return totals; }
    korvo::input::SourceProgress Progress() const override { return progress; }

    bool Interrupted() const { return interrupted; }

  private:
    void TakeInput(const InputSnapshot& input);

    FrameRing::Consumer& queue;
    ShareTurns turns;
    korvo::input::StreamInfo info;
    korvo::input::SuperFrameAssembler assembler;
    korvo::input::SourceTotals totals;
    korvo::input::SourceProgress progress;
    std::int64_t index = 0;
    bool interrupted = false;
    // The ensemble's 24 ms frames so far, those lost included, and where the last super frame
    // ended, for each super frame's lostBefore (as the single-service source counts them).
    std::int64_t etiClock = 0;
    std::int64_t lastEndClock = -1;
};

class DemuxedMpegSource final : public korvo::input::MpegAudioSource {
  public:
    DemuxedMpegSource(FrameRing::Consumer& queue, korvo::input::MpegStreamInfo info,
                      FrameRing::Wait wait = FrameRing::Wait::kWait);

    korvo::input::ReadResult Next(std::span<const std::uint8_t>* frame,
                                  korvo::input::MpegFrameStats* stats) override;
    bool Rewind() override { return false; }
    const korvo::input::MpegStreamInfo& Info() const override { return info; }
    const korvo::input::MpegSourceTotals& Totals() const override { return totals; }
    korvo::input::SourceProgress Progress() const override { return progress; }

    bool Interrupted() const { return interrupted; }

  private:
    void TakeInput(const InputSnapshot& input);
    void TakeSyncCounts();

    FrameRing::Consumer& queue;
    ShareTurns turns;
    korvo::input::MpegStreamInfo info;
    korvo::input::MpegFrameAssembler assembler;
    korvo::input::MpegSourceTotals totals;
    korvo::input::SourceProgress progress;
    std::int64_t index = 0;
    // ETI frames since the start, the lost ones counted, and the size of the last share: where
    // each frame begins (MpegFrameStats::position).
    std::int64_t etiClock = 0;
    std::size_t lastShareBytes = 0;
    bool interrupted = false;
};

}  // namespace korvo::host
