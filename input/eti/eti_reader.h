#pragma once
// ETI-NI frames (ETSI EN 300 799), 6144 bytes each, every 24 ms:
//
//   0    ERR      1 byte    0xFF: no error reported by the source
//   1    FSYNC    3 bytes   0x073AB6 and 0xF8C549, alternating frame by frame
//   4    FC       4 bytes   FCT 8 | FICF 1 NST 7 | FP 3 MID 2 FL 11 (bits, MSB first)
//   8    STC      4*NST     per stream: SCID 6 SAD 10 | TPL 6 STL 10
//   ..   EOH      4 bytes   MNSC 16 | CRC 16 over FC, STC and MNSC
//   ..   MST               FIC (FICF = 1: 96 bytes, 128 in mode III), then each stream's STL*8
//   bytes
//   ..   EOF      4 bytes   CRC 16 over the MST | RFU 16
//   ..   TIST     4 bytes
//   ..   padding up to 6144 bytes
//
// CRCs are CRC-16 CCITT (0x1021, preset 0xFFFF, stored complemented, MSB first). FL counts the
// 32-bit words of STC, EOH and MST. FCT counts 0..249; MID is 1, 2, 3 for modes I-III, 0 for IV.

#include <array>
#include <cstdint>
#include <span>

#include "input/eti/frame_order.h"
#include "input/transport/byte_reader.h"

namespace korvo::input {

inline constexpr int kEtiFrameBytes = 6144;
inline constexpr std::uint32_t kFsyncEven = 0x073AB6;
inline constexpr std::uint32_t kFsyncOdd = 0xF8C549;
inline constexpr int kEtiFctModulo = 250;
// NST is a 7-bit field, but an ETI-NI frame carries at most 64 streams: more is a damaged header.
inline constexpr int kEtiMaxStreams = 64;

struct EtiStream {
    std::uint8_t subchannelId = 0;       // SCID
    std::uint16_t startAddress = 0;      // SAD, capacity units
    std::uint8_t tpl = 0;                // type and protection level
    std::uint16_t stl = 0;               // length in 64-bit words
    std::span<const std::uint8_t> data;  // STL * 8 bytes
};

struct EtiFrame {
    std::int64_t offset = 0;  // of the ERR byte in the input
    std::uint8_t err = 0;
    std::uint32_t fsync = 0;
    // Valid only when headerOk: with a damaged header the frame's contents cannot be located.
    bool headerOk = false;  // EOH CRC and field layout both sound
    bool mstCrcOk = false;
    std::uint8_t fct = 0;
    bool ficPresent = false;
    std::uint8_t fp = 0;
    std::uint8_t mid = 0;
    std::uint16_t fl = 0;
    std::span<const std::uint8_t> fic;
    int streamCount = 0;
    std::array<EtiStream, kEtiMaxStreams> streams{};
    // Continuity with the frame delivered before: false for the first frame, after a loss of
    // FSYNC, next to a damaged header, across a gap in FCT or a discontinuity. Consumers of a
    // sub-channel stream restart their assembly when it is false. Frames come in FCT order:
    // duplicates and late ones are dropped, a few out of order put back (input/eti/frame_order.h).
    bool continuous = false;
    int lostBefore = 0;  // frames lost just before this one (0 when not known, or no loss)
    // The counter jumped too far to be a loss (a spliced recording, a sender that started over):
    // a new time line starts here, with no time lost. previousFct is the FCT before the jump.
    bool discontinuity = false;
    int previousFct = -1;

    // The stream with this sub-channel id, or null.
    const EtiStream* FindStream(int subchannelId) const;
};

struct EtiCounters {
    std::int64_t frames = 0;      // delivered (duplicates, late frames and strays are not)
    std::int64_t gaps = 0;        // frames lost, by FCT (at most 2 s each; input/eti/frame_order.h)
    std::int64_t lostFrames = 0;  // frames missing by those gaps
    std::int64_t duplicateFrames = 0;  // a frame again: dropped
    std::int64_t reorderedFrames = 0;  // out of order, put back in place
    std::int64_t lateFrames = 0;       // out of order after their place had passed: dropped
    std::int64_t strayFrames = 0;      // a lone frame far from the stream's counter: dropped
    std::int64_t discontinuities = 0;  // the counter jumped further than a loss: no time lost
    std::int64_t syncLosses = 0;       // no FSYNC where the next frame should begin
    std::int64_t headerCrcErrors = 0;
    std::int64_t mstCrcErrors = 0;
    std::int64_t skippedBytes = 0;   // bytes passed over while searching for FSYNC
    std::int64_t cutFrameBytes = 0;  // of a last frame that the end of the input cut short
};

enum class EtiResult { kFrame, kEnd, kError };

// What the ensemble sources read ETI frames through: ETI-NI itself, or EDI
// (input/edi/edi_reader.h), whose frames carry the same header, FIC and streams.
class EnsembleFrameReader {
  public:
    virtual ~EnsembleFrameReader() = default;
    // The next frame; its spans stay valid until the next call of Next or Reset.
    virtual EtiResult Next(EtiFrame* frame) = 0;
    // Forgets sync and continuity (after the input was rewound); keeps the counters.
    virtual void Reset() = 0;
    virtual const EtiCounters& Counters() const = 0;
};

class EtiReader final : public EnsembleFrameReader {
  public:
    // A reader over a real-time transport (UDP) bounds lost time by the wall clock
    // (frame_order.h).
    explicit EtiReader(ByteReader* reader) : reader_(reader) {
        order_.SetLive(reader->Transport() != nullptr && reader->Transport()->RealTime());
    }

    // The next frame, in FCT order (frame_order.h); its spans point into the reader's window, or
    // into the copy the order kept of a frame it held back, and stay valid until the next call.
    // Garbage is skipped byte by byte until an FSYNC is confirmed by a good header CRC or by the
    // alternate FSYNC one frame later; a trailing partial frame ends the input (after the frames
    // held back).
    EtiResult Next(EtiFrame* frame) override;

    // Forgets sync and continuity (after the reader was rewound); keeps the counters.
    void Reset() override;
    const EtiCounters& Counters() const override { return counters_; }

    // Parses the header of the 6144 bytes at `frame` into *out. False when NST exceeds 64, the EOH
    // CRC fails or the fields do not fit the frame; *out then has only offset-independent fields
    // set, and no stream entry is written when NST exceeds 64.
    static bool ParseFrame(std::span<const std::uint8_t> frame, EtiFrame* out);
    // True when an FSYNC at `offset` of `bytes` is confirmed as above (bounds are checked).
    static bool ConfirmSync(std::span<const std::uint8_t> bytes, std::size_t offset);
    // True when `bytes` (the start of an input, as much as the caller wants searched) holds a
    // confirmed ETI frame anywhere.
    static bool LooksLikeEti(std::span<const std::uint8_t> bytes);

  private:
    // The next frame as it lies in the input, before the order is put right.
    EtiResult NextRaw(EtiFrame* frame, bool* continuous);

    ByteReader* reader_;
    EtiCounters counters_;
    FrameOrder order_{&counters_, kEtiFrameBytes};
    std::span<const std::uint8_t> rawFrame_;  // the bytes of the frame NextRaw read last
    bool locked_ = false;
    bool ended_ = false;
};

}  // namespace korvo::input
