#pragma once
// EDI as a byte stream (a file, stdin, a TCP connection): AF packets or PFT fragments back to
// back, each found by its sync and told apart from garbage by its CRC:
//
//   ... garbage ... | "AF" header payload CRC | "PF" header HCRC payload | "PF" ... | ...
//                     <-- AfPacketBytes ----->  <-- PftFragmentBytes --->
//
// A unit is taken when its CRC (AF) or HCRC (PF) passes; an AF packet without a CRC (CF = 0)
// only when the next sync follows it. A damaged unit right where the last one ended, with the
// next sync right after it, is passed on so that the decoder counts it; anything else is
// searched over byte by byte for the next "AF" or "PF" (counted as skipped, and as a sync loss
// when it interrupts a run of units). The units then go through EdiDecoder.

#include <cstdint>
#include <span>
#include <vector>

#include "input/edi/edi_decoder.h"
#include "input/eti/eti_reader.h"
#include "input/transport/byte_reader.h"

namespace korvo::input {

// Decides, from the bytes at hand, what the next unit of a stream is.
class EdiFramer {
  public:
    struct Step {
        enum Kind {
            kNeedMore,  // `bytes` must be at hand (or the input must end) to decide
            kUnit,      // the first `bytes` are an intact unit
            kDamaged,   // the first `bytes` are a damaged unit in its place: push it, to count it
            kSkip,      // the first `bytes` are no unit: pass over them
        } kind = kNeedMore;
        std::size_t bytes = 0;
    };

    // `window` starts where the last step ended; `atEnd` says that no byte follows it. Counts
    // skipped bytes, sync losses and truncated units into *counters.
    Step Next(std::span<const std::uint8_t> window, bool atEnd, EdiCounters* counters);
    void Reset() { locked_ = false; }

  private:
    bool locked_ = false;  // the last step was a unit: a unit should start here
};

// True when `bytes` (the start of an input) holds an EDI unit that passes its CRC and is followed
// by another sync or by the end of `bytes`.
bool LooksLikeEdi(std::span<const std::uint8_t> bytes);

// EDI from a ByteReader, for the ensemble sources. Reads as little ahead as a unit needs.
class EdiReader final : public EnsembleFrameReader {
  public:
    explicit EdiReader(ByteReader* reader, PftSettings pft = {});

    // The next frame; its spans stay valid until the next call of Next or Reset. At the end of
    // the input the PFT packets in flight are finished first, then kEnd.
    EtiResult Next(EtiFrame* frame) override;
    void Reset() override;
    const EtiCounters& Counters() const override;
    const EdiCounters& Edi() const;

  private:
    ByteReader* reader_;
    EdiDecoder decoder_;
    EdiFramer framer_;
    EdiCounters stream_;            // the framer's counts
    mutable EdiCounters counters_;  // the decoder's, with the framer's
    mutable EtiCounters frameCounters_;
    std::size_t want_ = 0;
    bool ended_ = false;
};

// EDI from bytes pushed as they come (a socket's reads, of any size).
class EdiStreamDecoder {
  public:
    explicit EdiStreamDecoder(PftSettings pft = {});

    // Appends bytes of the stream. The buffer grows to the largest unit in the stream plus what
    // is pushed between calls of NextFrame; take the frames out as they come.
    void PushBytes(std::span<const std::uint8_t> bytes);
    // No byte follows: a partial unit is counted and dropped, PFT packets in flight finished.
    void EndOfStream();
    // The next frame out of the bytes pushed so far; false until more bytes (or the end) come.
    // Its spans stay valid until the next call of any method.
    bool NextFrame(EtiFrame* frame);
    // Forgets the bytes held, packets in flight and continuity; keeps the counters.
    void Reset();
    const EdiCounters& Counters() const;

  private:
    EdiDecoder decoder_;
    EdiFramer framer_;
    EdiCounters stream_;
    mutable EdiCounters counters_;
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;  // first byte not yet consumed
    bool ended_ = false;
    bool flushed_ = false;
};

}  // namespace korvo::input
