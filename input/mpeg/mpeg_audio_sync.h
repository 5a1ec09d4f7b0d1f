#pragma once
// MPEG Layer II frame assembly from a DAB audio sub-channel stream. The sub-channel carries the
// frames back to back; each 24 ms of it (an ETI frame's share) is one frame at 48 kHz, half of
// one at 24 kHz:
//
//   ETI frame   n              n+1            n+2
//   48 kHz    | frame k      | frame k+1    | frame k+2    |   3 * kbit/s bytes each
//   24 kHz    | frame k                     | frame k+1    ...  6 * kbit/s bytes each
//
// The stage searches the bytes for a Layer II header and takes it as the start of a frame once
// it is confirmed: by its CRC when the frame is protected, else (or when the CRC fails) by a
// matching header (same version and sampling rate) right after the frame. Locked, it expects the
// next header right after each frame; a header missing there loses the lock and the search goes
// on from the byte after. Frames failing their CRC are delivered all the same, flagged and
// counted: like a receiver, the stage lets the decoder conceal them, and the stream keeps its
// timing.

#include <cstdint>
#include <span>
#include <vector>

#include "input/mpeg/mpeg_audio_frame.h"

namespace korvo::input {

struct SyncedMpegFrame {
    std::span<const std::uint8_t> bytes;  // header.frameBytes bytes
    MpegAudioHeader header;
    MpegCrcStatus crc = MpegCrcStatus::kUnprotected;
};

struct MpegSyncCounters {
    std::int64_t frames = 0;       // delivered
    std::int64_t crcFailures = 0;  // delivered frames whose CRC did not match
    std::int64_t unprotectedFrames = 0;
    std::int64_t syncLosses = 0;    // locked, and no header where the next frame should begin
    std::int64_t skippedBytes = 0;  // passed over while searching, or dropped by Reset
};

class MpegAudioSync {
  public:
    MpegAudioSync();

    // A discontinuity (a lost or damaged input frame): drops the bytes held and the lock.
    void Reset();
    // Appends the sub-channel's bytes of one input frame. Bytes pushed stay held until a frame
    // takes them or the search passes them.
    void Push(std::span<const std::uint8_t> bytes);
    // The next frame held: true and *out set (its span valid until the next call of Push, Next
    // or Reset), or false when more bytes are needed.
    bool Next(SyncedMpegFrame* out);

    // The bytes held after the frame Next delivered last (pushed, not yet delivered or passed).
    std::size_t HeldBytes() const { return buffer_.size() - start_; }
    bool Locked() const { return locked_; }
    const MpegSyncCounters& Counters() const { return counters_; }

  private:
    bool Confirmed(std::size_t pos, const MpegAudioHeader& header, MpegCrcStatus crc,
                   bool* needMore) const;
    bool Deliver(std::size_t pos, const MpegAudioHeader& header, MpegCrcStatus crc,
                 SyncedMpegFrame* out);

    std::vector<std::uint8_t> buffer_;  // held bytes from start_ on
    std::size_t start_ = 0;
    bool locked_ = false;
    MpegAudioHeader lockedHeader_;  // of the frame that gave the lock: its version and rate
    MpegSyncCounters counters_;
};

}  // namespace korvo::input
