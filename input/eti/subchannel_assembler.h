#pragma once
// Following one sub-channel of an ensemble, one ETI frame at a time: the rules that turn a
// sub-channel's share of each frame into whole super frames or MPEG audio frames.
//
//   ETI frame n:  ... | sub-channel 4: 24*s bytes | ...   --> SuperFrameAssembler --> super frame
//                 ... | sub-channel 7: 3*kbps bytes | ... --> MpegFrameAssembler --> MPEG frames
//
// A frame that is not continuous with the one before (lost frames, lost FSYNC), or that does not
// carry the sub-channel (a damaged header, a reconfiguration), breaks the assembly: what was
// held is dropped and the sync starts searching again. A DAB+ sub-channel that changes its size
// is followed while the new size fits DAB+ (24*s bytes, s = 1..24).
//
// These are the stages behind a single-service source, usable on their own where one read of an
// ensemble feeds several sub-channels (EnsembleReader, and a host that hands each share to
// another thread). One thread at a time per assembler; nothing is allocated per frame.

#include <cstdint>
#include <span>

#include "input/dabplus/super_frame_sync.h"
#include "input/mpeg/mpeg_audio_sync.h"
#include "input/source/super_frame_source.h"

namespace korvo::input {

// The layout that header byte 2 of a super frame gives (dac_rate, sbr_flag, channel mode, PS and
// the AU count they imply).
AudioLayout AudioLayoutFromHeader(std::uint8_t byte2);

class SuperFrameAssembler {
  public:
    // s = 1..24 (24*s bytes per ETI frame); false, and nothing assembled, for any other s.
    bool Configure(int s, bool rsEnabled);
    int S() const { return sync_.S(); }

    // One ETI frame's share of the sub-channel: `share` empty when the frame did not carry it (or
    // its header could not be read), `continuous` as EtiFrame::continuous. True when a super
    // frame is complete: *out spans it (110*s bytes, RS-corrected, marker 0x00 0xFF), valid until
    // the next call. A share of another size reconfigures the stage when it fits DAB+ (S() then
    // changes), else it breaks the assembly.
    bool Push(std::span<const std::uint8_t> share, bool continuous, SyncedSuperFrame* out);

    // Back to the state after Configure; keeps the counters.
    void Reset() { sync_.Reset(); }
    const SyncCounters& Counters() const { return sync_.Counters(); }

  private:
    SuperFrameSync sync_;
    bool rsEnabled_ = true;
};

class MpegFrameAssembler {
  public:
    // One ETI frame's share, as for SuperFrameAssembler::Push; then take the frames with Next.
    void Push(std::span<const std::uint8_t> share, bool continuous);
    // The next whole frame held (its span valid until the next Push or Next), or false.
    bool Next(SyncedMpegFrame* out) { return sync_.Next(out); }
    // How many shares back the frame Next delivered last begins: 0 in the share pushed last, 1
    // in the one before, ... (the shares held are continuous and of `shareBytes` each, since
    // any break drops what was held).
    std::int64_t SharesBack(std::size_t frameBytes, std::size_t shareBytes) const {
        return shareBytes == 0
                   ? 0
                   : static_cast<std::int64_t>((sync_.HeldBytes() + frameBytes - 1) / shareBytes);
    }

    void Reset() { sync_.Reset(); }
    const MpegSyncCounters& Counters() const { return sync_.Counters(); }

  private:
    MpegAudioSync sync_;
};

}  // namespace korvo::input
