#pragma once
// DAB (MPEG Layer II) audio from a recording, one MPEG audio frame per Next():
//
//   ETI-NI ensemble (6144-byte frames) --> sub-channel stream --> MpegAudioSync --> Next()
//
// The counterpart of SuperFrameSource for services whose FIG 0/2 component has ASCTy 0. Every
// delivered frame has a Layer II header confirmed as MpegAudioSync describes and is delivered as
// the sub-channel carries it; a frame failing its CRC is delivered too, flagged in its stats and
// counted, so that the decoder can conceal it and the stream keeps its timing. Frames of a
// sub-channel interrupted by lost ETI frames are dropped (their bytes counted as skipped); the
// lost frames are counted from the ETI frame counter.
//
// Threading: a source is used by one thread at a time; it allocates nothing per frame.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "input/mpeg/mpeg_audio_frame.h"
#include "input/source/super_frame_source.h"

namespace korvo::input {

struct MpegFrameStats {
    MpegCrcStatus crc = MpegCrcStatus::kUnprotected;  // kOk, kMismatch or kUnprotected
    MpegAudioHeader header;
    std::int64_t index = 0;  // 0, 1, 2, ... in delivery order since the start
    // The ETI frame (24 ms) the frame begins in, 0 for the input's first, those the input lacked
    // counted: the frame's place in the stream's time. -1 where the source does not know it.
    std::int64_t position = -1;
};

struct MpegStreamInfo {
    InputFormat format = InputFormat::kAuto;  // the format read (kEti once open)
    int subchannelId = -1;
    int subchannelKbps = 0;       // from the sub-channel's bytes per ETI frame (3 per kbit/s)
    MpegAudioHeader firstHeader;  // of the first frame, found while opening
    std::optional<std::uint32_t> serviceId;  // from the ensemble's FIC, when known
    std::string serviceLabel;                // UTF-8, trailing spaces removed; empty if unknown
    std::string ensembleLabel;
    std::string name;  // the path, or "-" for stdin
};

// Running counts since the source was opened (Rewind does not reset them).
struct MpegSourceTotals {
    std::int64_t inputBytes = 0;
    std::int64_t etiFrames = 0;
    std::int64_t etiGaps = 0;
    std::int64_t etiLostFrames = 0;  // frames missing according to FCT
    std::int64_t etiSyncLosses = 0;
    std::int64_t etiHeaderCrcErrors = 0;
    std::int64_t etiMstCrcErrors = 0;
    std::int64_t etiDuplicateFrames = 0;  // as SourceTotals
    std::int64_t etiReorderedFrames = 0;
    std::int64_t etiLateFrames = 0;
    std::int64_t etiStrayFrames = 0;
    std::int64_t etiDiscontinuities = 0;
    std::int64_t etiCutFrameBytes = 0;   // of a last ETI frame the end of the input cut short
    std::int64_t frames = 0;             // MPEG frames delivered
    std::int64_t crcFailures = 0;        // of those, frames whose CRC did not match
    std::int64_t unprotectedFrames = 0;  // of those, frames without a CRC
    std::int64_t syncLosses = 0;         // a locked stream's next header was missing
    std::int64_t skippedBytes = 0;       // sub-channel bytes that belonged to no delivered frame
};

class MpegAudioSource {
  public:
    virtual ~MpegAudioSource() = default;

    // The next frame: *frame spans header.frameBytes bytes, valid until the next call of Next or
    // Rewind. Bytes without frame sync are skipped and counted, never returned.
    virtual ReadResult Next(std::span<const std::uint8_t>* frame, MpegFrameStats* stats) = 0;
    // Back to the first frame. False when the input cannot be read again (stdin, a pipe).
    virtual bool Rewind() = 0;

    virtual const MpegStreamInfo& Info() const = 0;
    virtual const MpegSourceTotals& Totals() const = 0;
    virtual SourceProgress Progress() const = 0;
};

using MpegOpenResult = SourceOpenResult<MpegAudioSource>;

// Opens a file, or stdin for "-". `options` choose the service as for OpenSuperFrameSource
// (sub-channel, SId or label, refused with kAmbiguousService where a label names several
// services); without a choice the first DAB (MPEG Layer II) service of the
// ensemble by SId is taken, or with no service list the first sub-channel that carries Layer II
// frames. `format` must be kAuto or kEti, `bitrateKbps` 0; `rsEnabled` does not apply.
// A DAB+ service gives kDabPlusService, a sub-channel without Layer II frames in the first 250
// ETI frames kNoMpegAudioSync, input other than ETI-NI kUnknownFormat.
MpegOpenResult OpenMpegAudioSource(const std::string& path, const SourceOptions& options);
// Opens bytes held in memory; the source keeps its own copy. `name` appears in messages.
MpegOpenResult OpenMpegAudioSource(std::vector<std::uint8_t> bytes, const SourceOptions& options,
                                   const std::string& name = "<memory>");

}  // namespace korvo::input
