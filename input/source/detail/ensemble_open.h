#pragma once
// What a source over an ensemble takes, whichever kind of audio it reads (super frames or MPEG
// Layer II frames). To open: the path as a ByteReader, a scan of the first ETI frames for the FIC
// and the sub-channels, and the choice of the sub-channels to try by the options' sub-channel,
// SId or label. To stream: one sub-channel's bytes frame by frame, and the ETI counts for the
// totals. Internal to input/: the two sources use it, nothing else.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "input/eti/eti_reader.h"
#include "input/eti/fic_decoder.h"
#include "input/source/super_frame_source.h"
#include "input/transport/byte_reader.h"

namespace korvo::input::detail {

// ETI frames looked at while opening: 6 s of ETI, within which every FIG of a sane ensemble
// repeats.
constexpr int kScanFrames = 250;
// ETI frames the open of a file reads at most for the ensemble's time (FIG 0/10) once the rest is
// known: 2 s, within which an ensemble that sends a time sends it. A live input is not held back
// for it: its audio follows as soon as the service is known.
constexpr int kTimeScanFrames = 84;

// Opens a path, stdin for "-", or a network address (input_address.h) as a ByteReader: a regular
// file with its size, so that it can be rewound; stdin and FIFOs that are no regular file, TCP
// (with options.reconnect and options.report) and UDP (the datagrams back to back) read as their
// bytes arrive, *live then true. kOk, or why not with its one-line message: kMissingInput (no such
// file or a file used as a directory), kUnreadableInput (a directory, no permission, a refused
// connection, an unknown host, an address that does not parse, ...), kEmptyInput (an empty
// regular file; other empty inputs are found when read).
OpenError OpenPath(const std::string& path, const SourceOptions& options,
                   std::unique_ptr<ByteReader>* reader, bool* live, std::string* message);
// The options with which the frames of the input that OpenPath opened are read: an I/Q input's
// format is ETI-NI, that of its frames; everything else's as given.
SourceOptions FramesFormat(const std::string& path, const SourceOptions& options);
// The same with the default options, for a source that does not tell live inputs apart.
OpenError OpenPath(const std::string& path, std::unique_ptr<ByteReader>* reader,
                   std::string* message);

// One look-ahead pass over the input after another (the ensemble, then the sub-channels), each
// from the same start, and how long they may go on: options.waitSeconds of wall time (a live
// input that stalls) and of the stream's own time (one that comes faster than real time, counted
// in ETI-NI bytes), 10 s for a live input by default; a file without a wait is searched to its
// end. A file is rewound for each pass. A stream keeps its bytes behind the reader's mark, at most
// kMaxHeldBytes of them: when a pass runs longer, the start moves up, and the stream later begins
// there. Constructing sets the mark at the reader's position. The object holds the reader only
// while opening runs, and touches it in no destructor (the reader may be gone first).
class LookAhead {
  public:
    static constexpr std::int64_t kMaxHeldBytes = 2 << 20;  // 8 s of ETI-NI

    LookAhead(ByteReader* reader, bool live, double waitSeconds);
    LookAhead(const LookAhead&) = delete;
    LookAhead& operator=(const LookAhead&) = delete;

    // After format detection: a file needs no mark, it is rewound.
    void DetectionDone();
    // Back to the start of the passes.
    void Restart();
    // Between frames: keeps what a stream holds bounded.
    void Bound();
    // The stream starts where the passes started (or where its held bytes begin), and is read
    // without a deadline from then on.
    void Finish();
    // True while a pass may read on.
    bool MayGoOn() const;
    bool Limited() const { return waitSeconds_ >= 0; }
    // True for a file, rewound for each pass; false for a stream.
    bool Rewinds() const { return rewinds_; }
    // " within N s" for a limited search, else "".
    std::string Within() const;

  private:
    ByteReader* reader_;
    bool rewinds_;
    double waitSeconds_ = -1;
    std::int64_t maxPosition_ = -1;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::int64_t markPosition_ = 0;
};

// ETI frames from ETI-NI itself (kEti) or from EDI (kEdi): everything after the frame reader is
// the same.
std::unique_ptr<EnsembleFrameReader> MakeFrameReader(InputFormat format, ByteReader* reader);

// The FIC and the sub-channels of the frames scanned.
struct EnsembleScan {
    FicDecoder fic;
    // In STC order of the layout that held longest (ScanEnsemble); ScanEnsembleUntil adds those
    // of later headers as they come and keeps each one's latest size.
    std::vector<int> subchannels;
    std::vector<std::size_t> sizes;  // bytes per frame, same order
    bool sawFrame = false;           // any frame at all, good header or not
    int frames = 0;                  // frames read (ScanEnsembleUntil)
    // Milliseconds since 1970-01-01 UTC of the first frame scanned, by the first FIG 0/10 time:
    // that time less 24 ms for each frame read before the one that carried it.
    std::optional<std::int64_t> startUtcMs;

    // Notes the first time the FIC has sent, once it has, `framesBefore` frames after the first.
    void NoteStartTime(int framesBefore);
    // True once the time is known, or `framesRead` is as many as an open waits for it.
    bool TimeSettled(int framesRead) const {
        return startUtcMs.has_value() || framesRead >= kTimeScanFrames;
    }

    // Bytes per frame of a sub-channel; -1 when the scan did not see it.
    std::ptrdiff_t SizeOf(int subchannelId) const;
};

// Frames in a row with the same sub-channels and sizes that make the ensemble's layout.
constexpr int kConsistentFrames = 5;

// Scans from the reader's mark, until the FIC is complete and kConsistentFrames frames in a row
// have agreed on the layout, or kScanFrames frames have been read, and returns to the mark
// afterwards. The sub-channels and sizes are those of the longest such run (of the first, when
// runs are as long). Damaged frames are passed over.
void ScanEnsemble(ByteReader* reader, InputFormat format, EnsembleScan* scan);

// Reads ETI frames (of ETI-NI or EDI, `format`) from the start of the passes until
// `done(*scan)`, the end of the input or the end of the wait.
template <typename Done>
void ScanEnsembleUntil(ByteReader* reader, InputFormat format, LookAhead& pass, EnsembleScan* scan,
                       Done done) {
    pass.Restart();
    const std::unique_ptr<EnsembleFrameReader> eti = MakeFrameReader(format, reader);
    EtiFrame frame;
    while (pass.MayGoOn() && eti->Next(&frame) == EtiResult::kFrame) {
        scan->sawFrame = true;
        ++scan->frames;
        if (frame.headerOk) {
            for (int i = 0; i < frame.streamCount; ++i) {
                const int id = frame.streams[i].subchannelId;
                std::size_t at = 0;
                while (at < scan->subchannels.size() && scan->subchannels[at] != id) {
                    ++at;
                }
                if (at == scan->subchannels.size()) {
                    scan->subchannels.push_back(id);
                    scan->sizes.push_back(0);
                }
                scan->sizes[at] = frame.streams[i].data.size();
            }
            scan->fic.DecodeFic(frame.fic);
            scan->NoteStartTime(scan->frames - 1);
        }
        if (done(*scan)) {
            break;
        }
        pass.Bound();
    }
}

// True when the options name a stream: a sub-channel, an SId or a label.
bool ChoosesStream(const SourceOptions& options);

// The sub-channels to try, in order, for a source of `kind`'s audio. Where the options name a
// stream (ChoosesStream), the one sub-channel they name: the sub-channel itself, or that of the
// service with the SId (where none has it and a label is given too, the label is looked for: an
// SId may be a label, "CAFE"), or of the one service whose label matches (in any case for ASCII
// and the Latin letters of labels, surrounding spaces ignored), else whose short label does; -1
// when that service's sub-channel is unknown. Otherwise those of the listed services of `kind`,
// in SId order: none when the FIC lists none. kOk, or with the one-line message (starting with
// `name`, and `within` after "in the ensemble"): kUnknownSubchannel (listing the ensemble's
// sub-channels), kUnknownService, kAmbiguousService (listing the services the label names).
OpenError ChooseSubchannels(const EnsembleScan& scan, const EnsembleListing& listing,
                            const SourceOptions& options, ServiceKind kind, const std::string& name,
                            std::vector<int>* subchannels, std::string* message,
                            const std::string& within = "");

// Reads ETI frames until one with a sound header carries `subchannelId`, and sets *data to that
// frame's bytes of it (valid while *frame is). `sync`, the stage those bytes go to, is reset
// wherever they do not follow on from the ones given before: after lost frames, and for each
// frame without the sub-channel or with a damaged header. kFrame, or the reader's kEnd or kError.
template <typename FrameReader, typename Sync>
EtiResult NextSubchannelData(FrameReader* eti, int subchannelId, Sync* sync, EtiFrame* frame,
                             std::span<const std::uint8_t>* data) {
    for (;;) {
        const EtiResult result = eti->Next(frame);
        if (result != EtiResult::kFrame) {
            return result;
        }
        if (!frame->continuous) {
            sync->Reset();
        }
        const EtiStream* stream = frame->headerOk ? frame->FindStream(subchannelId) : nullptr;
        if (stream != nullptr) {
            *data = stream->data;
            return EtiResult::kFrame;
        }
        sync->Reset();
    }
}

// The line told for a discontinuity of the frame counter (EtiFrame::discontinuity) at `clock`,
// the ETI frames of the input up to and including `frame`, lost ones counted: "<name>: the frame
// counter jumps from F to G after T s of the input: ...".
std::string DiscontinuityLine(const std::string& name, const EtiFrame& frame, std::int64_t clock);

}  // namespace korvo::input::detail
