#pragma once
// Super-frame assembly from a DAB+ sub-channel stream. Each 24 ms frame carries 24*s bytes of the
// sub-channel (s = bitrate / 8); five consecutive frames make one RS-protected super frame:
//
//   frame   n        n+1      n+2      n+3      n+4
//         | 24s    | 24s    | 24s    | 24s    | 24s    |   = 120*s bytes
//         |<----------- 110*s data ----------->|10s RS|   (s interleaved RS(120,110) codewords)
//          ^ bytes 0-1 firecode over bytes 2..10
//
// Which frame begins a super frame is not signalled: the stage keeps the last five frames and
// tries the firecode (after RS correction, when on) whenever a frame arrives, until it passes;
// from then on it takes five frames at a time. A super frame that fails while locked loses the
// lock and the search goes on one frame later. Each check is CheckSuperFrame's.
//
// The same stage serves plain super-frame streams (22*s bytes per 24 ms, 110*s per super frame,
// no parity): construct it with `rsProtected` false.

#include <cstdint>
#include <span>
#include <vector>

#include "input/dabplus/rs_decoder.h"

namespace korvo::input {

inline constexpr int kMinS = 1;   // 8 kbit/s
inline constexpr int kMaxS = 24;  // 192 kbit/s
inline constexpr int kFramesPerSuperFrame = 5;

struct SyncedSuperFrame {
    std::span<const std::uint8_t> bytes;  // 110*s bytes, bytes 0-1 = 0x00 0xFF
    std::int32_t rsCorrectedSymbols = 0;
    std::int32_t rsUncorrectableCodewords = 0;
};

struct SyncCounters {
    std::int64_t superFrames = 0;
    std::int64_t syncLosses = 0;
    // Super frames of a locked stream that failed their firecode (after RS); each loses the lock.
    std::int64_t firecodeFailures = 0;
    std::int64_t searchWindows = 0;  // windows tried and refused while searching for sync
    std::int64_t rsCorrectedSymbols = 0;
    std::int64_t rsUncorrectableCodewords = 0;
};

// Checks a candidate super frame `received` (120*s bytes for RS-protected data, 110*s for plain)
// and, when it passes, leaves it in `work` (as many bytes) RS-corrected with bytes 0-1 = 0x00 0xFF.
// The verdict, the bytes and *rs (the correction counts; zero without a decoder) are exactly those
// of correcting every codeword of a copy with `rsDecoder` (none when null) and then checking the
// firecode, where `searching` adds that no codeword may be uncorrectable: in data that is not a
// super frame one window in 65536 matches the firecode by chance. `work` may hold anything after a
// failure; `received` is never changed.
bool CheckSuperFrame(std::span<const std::uint8_t> received, std::span<std::uint8_t> work,
                     RsDecoder* rsDecoder, bool searching, RsResult* rs);

// True when every AU of a 110*s-byte super frame passes its CRC (the AU table read from the
// header as the core reads it). Used where a firecode match has nothing to confirm it, such as a
// lone super frame at the end of a file. Tables pointing outside the bytes give false.
bool AccessUnitsPass(std::span<const std::uint8_t> superFrame);

class SuperFrameSync {
  public:
    SuperFrameSync() = default;

    // Sets s (1..24) and the kind of stream, allocates the buffers and drops any lock; false (and
    // the stage unusable until configured again) for an s outside 1..24. `rsEnabled` is
    // ignored for plain streams.
    bool Configure(int s, bool rsProtected, bool rsEnabled);
    int S() const { return s_; }
    std::size_t FrameBytes() const { return frameBytes_; }  // 24*s or 22*s

    // A discontinuity (lost or damaged input frame): forgets the frames held and the lock.
    void Reset();
    // Appends one frame of FrameBytes() bytes. True when a super frame is ready: *out then spans
    // it, valid until the next call of Push, Reset or Configure. A frame of any other size counts
    // as a discontinuity and is dropped (false).
    bool Push(std::span<const std::uint8_t> frame, SyncedSuperFrame* out);

    bool Locked() const { return locked_; }
    const SyncCounters& Counters() const { return counters_; }

  private:
    int s_ = 0;
    bool rsProtected_ = true;
    bool rsEnabled_ = true;
    std::size_t frameBytes_ = 0;
    std::vector<std::uint8_t> window_;  // the last frames received, oldest first
    int held_ = 0;                      // frames in window_
    std::vector<std::uint8_t> work_;    // the super frame being checked and delivered
    bool locked_ = false;
    RsDecoder rs_;
    SyncCounters counters_;
};

}  // namespace korvo::input
