// The factory and the two sources behind SuperFrameSource. Opening does all the guessing (format,
// service, s) in look-ahead passes over the first bytes (detail::LookAhead: a file is rewound, a
// stream's bytes are held by a mark in the ByteReader); streaming then starts from the first byte
// with everything decided.
#include "input/source/super_frame_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>

#include "input/dabplus/super_frame_file.h"
#include "input/dabplus/super_frame_sync.h"
#include "input/edi/edi_reader.h"
#include "input/eti/eti_reader.h"
#include "input/eti/subchannel_assembler.h"
#include "input/source/detail/ensemble_open.h"
#include "input/transport/byte_reader.h"

namespace korvo::input {
namespace {

using detail::EnsembleScan;
using detail::kScanFrames;
using detail::LookAhead;
using detail::MakeFrameReader;

constexpr std::size_t kDetectBytes = 2 * kEtiFrameBytes + 256 * 1024 + 3 * 120 * kMaxS;

std::string BitrateText(int s) {
    return std::to_string(8 * s) + " kbit/s";
}

// --- what both sources share ------------------------------------------------------------------

// A source over a ByteReader that it owns: what opening found out, the running totals and the
// index of the next super frame. Rewinding starts the reader and the stages behind it over.
class ReaderSource : public SuperFrameSource {
  public:
    bool Rewind() final {
        if (!reader_->Rewind()) {
            return false;
        }
        ResetStages();
        index_ = 0;
        return true;
    }

    const StreamInfo& Info() const final { return info_; }
    const SourceTotals& Totals() const final { return totals_; }
    SourceProgress Progress() const final { return {reader_->Position(), reader_->Size()}; }

  protected:
    ReaderSource(std::unique_ptr<ByteReader> reader, StreamInfo info)
        : reader_(std::move(reader)), info_(std::move(info)) {}

    // The stages behind the reader, back to their state at the start of the input.
    virtual void ResetStages() = 0;

    // The bytes read and the super-frame sync's counters, which both sources report.
    void UpdateSyncTotals(const SyncCounters& s) {
        totals_.inputBytes = reader_->BytesRead();
        totals_.superFrames = s.superFrames;
        totals_.superFrameSyncLosses = s.syncLosses;
        totals_.firecodeFailures = s.firecodeFailures;
        totals_.syncSearchWindows = s.searchWindows;
        totals_.rsCorrectedSymbols = s.rsCorrectedSymbols;
        totals_.rsUncorrectableCodewords = s.rsUncorrectableCodewords;
        if (const ByteTransport* transport = reader_->Transport(); transport != nullptr) {
            CopyTransportCounters(transport->Counters(), &totals_);
        }
    }

    std::unique_ptr<ByteReader> reader_;
    StreamInfo info_;
    SourceTotals totals_;
    std::int64_t index_ = 0;
};

// --- ETI-NI -----------------------------------------------------------------------------------

// The frame reader, counting the ensemble's 24 ms frames as they pass, those lost before each
// (by FCT, or by the EDI sequence) included. A discontinuity starts a new time line: what lies
// between the super frames on either side of it is no loss.
struct ClockedFrames {
    EnsembleFrameReader* reader;
    std::int64_t* clock;
    bool* newTimeLine;
    const std::function<void(std::int64_t clock, const EtiFrame&)>* onDiscontinuity;

    EtiResult Next(EtiFrame* frame) {
        const EtiResult result = reader->Next(frame);
        if (result == EtiResult::kFrame) {
            *clock += 1 + frame->lostBefore;
            if (frame->discontinuity) {
                *newTimeLine = true;
                (*onDiscontinuity)(*clock, *frame);
            }
        }
        return result;
    }
};

class EtiSource final : public ReaderSource {
  public:
    EtiSource(std::unique_ptr<ByteReader> reader, int subchannelId, int s, bool rsEnabled,
              StreamInfo info, std::function<void(const std::string&)> report)
        : ReaderSource(std::move(reader), std::move(info)),
          eti_(MakeFrameReader(info_.format, reader_.get())),
          subchannelId_(subchannelId),
          report_(std::move(report)) {
        sync_.Configure(s, true, rsEnabled);
        onDiscontinuity_ = [this](std::int64_t clock, const EtiFrame& frame) {
            // Once per place in the input: a rewind (the capture pass before) reads it again.
            if (!report_ || clock <= reportedUpTo_) {
                return;
            }
            reportedUpTo_ = clock;
            report_(detail::DiscontinuityLine(info_.name, frame, clock));
        };
    }

    ReadResult Next(std::span<const std::uint8_t>* frame, SuperFrameStats* stats) override {
        EtiFrame etiFrame;
        for (;;) {
            std::span<const std::uint8_t> data;
            ClockedFrames clocked{eti_.get(), &etiClock_, &newTimeLine_, &onDiscontinuity_};
            const EtiResult result =
                detail::NextSubchannelData(&clocked, subchannelId_, &sync_, &etiFrame, &data);
            if (result != EtiResult::kFrame) {
                UpdateTotals();
                return result == EtiResult::kEnd ? ReadResult::kEnd : ReadResult::kError;
            }
            if (data.size() != sync_.FrameBytes()) {
                // A reconfiguration of the ensemble: follow a new size while it fits DAB+.
                const std::size_t bytes = data.size();
                if (bytes % 24 != 0 ||
                    !sync_.Configure(static_cast<int>(bytes / 24), true, info_.rsEnabled)) {
                    sync_.Reset();
                    continue;
                }
                info_.s = sync_.S();
                info_.bitrateKbps = 8 * info_.s;
            }
            SyncedSuperFrame out;
            if (!sync_.Push(data, &out)) {
                continue;
            }
            *frame = out.bytes;
            stats->firecodeOk = true;
            stats->rsCorrectedSymbols = out.rsCorrectedSymbols;
            stats->rsUncorrectableCodewords = out.rsUncorrectableCodewords;
            stats->index = index_++;
            stats->inputOffset = -1;
            // Super frames follow each other every 5 frames; more between two means some were
            // lost (rounded, should a frame the counter cannot account for come between).
            stats->lostBefore =
                lastEndClock_ < 0 || newTimeLine_
                    ? 0
                    : std::max<std::int64_t>(0, (etiClock_ - lastEndClock_ + 2) / 5 - 1);
            lastEndClock_ = etiClock_;
            newTimeLine_ = false;
            UpdateTotals();
            return ReadResult::kFrame;
        }
    }

  private:
    void ResetStages() override {
        eti_->Reset();
        sync_.Reset();
        etiClock_ = 0;
        lastEndClock_ = -1;
        newTimeLine_ = false;
    }

    void UpdateTotals() {
        if (info_.format == InputFormat::kEdi) {
            totals_.edi = EdiTotalsOf(static_cast<const EdiReader&>(*eti_).Edi());
        }
        UpdateSyncTotals(sync_.Counters());
        CopyEtiCounters(eti_->Counters(), &totals_);
    }

    std::unique_ptr<EnsembleFrameReader> eti_;
    SuperFrameSync sync_;
    int subchannelId_;
    std::int64_t etiClock_ = 0;       // ETI frames since the start, lost ones included
    std::int64_t lastEndClock_ = -1;  // etiClock_ when the last super frame was complete
    bool newTimeLine_ = false;        // a discontinuity since the last super frame
    std::function<void(const std::string&)> report_;
    std::function<void(std::int64_t, const EtiFrame&)> onDiscontinuity_;
    std::int64_t reportedUpTo_ = 0;  // etiClock_ of the last discontinuity reported
};

// --- super-frame files ------------------------------------------------------------------------

class FileSource final : public ReaderSource {
  public:
    FileSource(std::unique_ptr<ByteReader> reader, bool rsProtected, int s, bool rsEnabled,
               StreamInfo info)
        : ReaderSource(std::move(reader), std::move(info)),
          file_(reader_.get(), rsProtected, s, rsEnabled) {}

    ReadResult Next(std::span<const std::uint8_t>* frame, SuperFrameStats* stats) override {
        SyncedSuperFrame out;
        std::int64_t offset = 0;
        const FileReadResult result = file_.Next(&out, &offset);
        UpdateTotals();
        if (result != FileReadResult::kFrame) {
            return result == FileReadResult::kEnd ? ReadResult::kEnd : ReadResult::kError;
        }
        *frame = out.bytes;
        stats->firecodeOk = true;
        stats->rsCorrectedSymbols = out.rsCorrectedSymbols;
        stats->rsUncorrectableCodewords = out.rsUncorrectableCodewords;
        stats->index = index_++;
        stats->inputOffset = offset;
        const auto bytes = static_cast<std::int64_t>(
            (info_.format == InputFormat::kRsSuperFrames ? 120 : 110) * info_.s);
        stats->lostBefore =
            lastOffset_ < 0
                ? 0
                : std::max<std::int64_t>(0, (offset - lastOffset_ + bytes / 2) / bytes - 1);
        lastOffset_ = offset;
        return ReadResult::kFrame;
    }

  private:
    void ResetStages() override {
        file_.Reset();
        lastOffset_ = -1;
    }
    void UpdateTotals() { UpdateSyncTotals(file_.Counters().sync); }

    SuperFrameFileReader file_;
    std::int64_t lastOffset_ = -1;  // of the super frame delivered last
};

// --- opening ----------------------------------------------------------------------------------

OpenResult Fail(OpenError error, std::string message) {
    return OpenResult::Failure(error, std::move(message));
}

struct Probe {
    int id = 0;
    SuperFrameSync sync;
    bool found = false;
    std::uint8_t headerByte2 = 0;
};

// Looks for the first super frame of every candidate in one pass. The first candidate in order
// that has one wins, once each candidate before it had kScanFrames frames to show its own (as
// when each was tried alone); at the end of the input or the wait, the first that has one.
// Returns its index, or -1.
int ProbeSubchannels(ByteReader* reader, InputFormat format, LookAhead& pass,
                     std::deque<Probe>& probes) {
    pass.Restart();
    const std::unique_ptr<EnsembleFrameReader> eti = MakeFrameReader(format, reader);
    EtiFrame frame;
    int frames = 0;
    const auto chosen = [&](bool final) {
        for (std::size_t i = 0; i < probes.size(); ++i) {
            if (probes[i].found) {
                return i == 0 || final || frames >= kScanFrames ? static_cast<int>(i) : -1;
            }
        }
        return -1;
    };
    while (pass.MayGoOn() && eti->Next(&frame) == EtiResult::kFrame) {
        ++frames;
        for (Probe& probe : probes) {
            if (probe.found) {
                continue;
            }
            const EtiStream* stream = frame.headerOk ? frame.FindStream(probe.id) : nullptr;
            if (!frame.continuous || stream == nullptr) {
                probe.sync.Reset();
            }
            SyncedSuperFrame out;
            if (stream != nullptr && probe.sync.Push(stream->data, &out)) {
                probe.headerByte2 = out.bytes[2];
                probe.found = true;
            }
        }
        if (const int index = chosen(false); index >= 0) {
            return index;
        }
        pass.Bound();
    }
    return chosen(true);
}

// Scans the ensemble until the choice can be made: a file to its end, a live input for the wait,
// or until the service or sub-channel asked for (or, without a choice, any) has been seen.
// Labels are waited for a while (or until the FIC is complete), so that the stream info names the
// service and a label that names two services is seen to.
EnsembleScan ScanUntilChosen(ByteReader* reader, InputFormat format, LookAhead& pass,
                             const SourceOptions& options, const std::string& name) {
    const bool explicitChoice = detail::ChoosesStream(options);
    const auto settled = [&pass](const EnsembleScan& scan) {
        return (scan.fic.Complete() && (!pass.Rewinds() || scan.TimeSettled(scan.frames))) ||
               scan.frames >= kScanFrames;
    };
    EnsembleScan scan;
    detail::ScanEnsembleUntil(reader, format, pass, &scan, [&](const EnsembleScan& s) {
        if (!settled(s)) {
            return false;
        }
        std::vector<int> candidates;
        std::string message;
        const OpenError chosen = detail::ChooseSubchannels(
            s, s.fic.Listing(), options, ServiceKind::kDabPlus, name, &candidates, &message);
        if (chosen == OpenError::kAmbiguousService) {
            return true;
        }
        if (chosen != OpenError::kOk) {
            return false;  // the service or sub-channel asked for has not come yet
        }
        if (candidates.empty()) {
            return !explicitChoice && !s.subchannels.empty();  // no FIC: every sub-channel
        }
        return std::any_of(candidates.begin(), candidates.end(),
                           [&](int id) { return s.SizeOf(id) >= 0; });
    });
    return scan;
}

// A super-frame sync per candidate sub-channel that the frames carry at a DAB+ size (24*s bytes).
// A sub-channel asked for that is a DAB (MPEG) service or has another size fails the open: false,
// with *failure.
bool AddProbes(const EnsembleScan& scan, const EnsembleListing& listing,
               const std::vector<int>& candidates, const SourceOptions& options,
               const std::string& name, std::deque<Probe>& probes, OpenResult* failure) {
    const bool explicitChoice = detail::ChoosesStream(options);
    for (int id : candidates) {
        const std::ptrdiff_t bytes = scan.SizeOf(id);
        if (bytes < 0) {
            continue;
        }
        for (const ServiceEntry& entry : listing.services) {
            if (explicitChoice && entry.subchannelId == id &&
                entry.kind == ServiceKind::kDabMpegAudio) {
                *failure = Fail(OpenError::kMpegAudioService,
                                name + ": " + DescribeService(entry) +
                                    " is a DAB (MPEG Layer II) service, not DAB+");
                return false;
            }
        }
        if (bytes % 24 != 0 || bytes / 24 < kMinS || bytes / 24 > kMaxS) {
            if (explicitChoice) {
                *failure =
                    Fail(OpenError::kBadFrameSize,
                         name + ": sub-channel " + std::to_string(id) + " carries " +
                             std::to_string(bytes) +
                             " bytes per frame, which fits no DAB+ bitrate (24*s, s = 1..24)");
                return false;
            }
            continue;
        }
        Probe& probe = probes.emplace_back();
        probe.id = id;
        probe.sync.Configure(static_cast<int>(bytes / 24), true, options.rsEnabled);
    }
    return true;
}

// The stream info of the sub-channel chosen: its size, its layout, and its service by the FIC.
void DescribeChosen(const Probe& probe, const EnsembleListing& listing, StreamInfo& info) {
    const int s = probe.sync.S();
    info.subchannelId = probe.id;
    info.s = s;
    info.bitrateKbps = 8 * s;
    info.layout = AudioLayoutFromHeader(probe.headerByte2);
    for (const ServiceEntry& entry : listing.services) {
        if (entry.subchannelId == probe.id) {
            info.serviceId = entry.serviceId;
            info.serviceLabel = entry.label;
            break;
        }
    }
}

// Opens ETI-NI or EDI (`format`): both carry ETI frames. The ensemble is read until the choice can
// be made (a file to its end, a live input for the wait), then the candidates' sub-channels until
// one shows a super frame.
OpenResult OpenEti(std::unique_ptr<ByteReader> reader, LookAhead& pass,
                   const SourceOptions& options, StreamInfo info, InputFormat format) {
    const bool explicitChoice = detail::ChoosesStream(options);
    const EnsembleScan scan = ScanUntilChosen(reader.get(), format, pass, options, info.name);
    EnsembleListing listing = scan.fic.Listing();
    listing.startUtcMs = scan.startUtcMs;
    info.format = format;
    info.startUtcMs = scan.startUtcMs;
    info.ensembleLabel = listing.ensembleLabel;
    const std::string within = pass.Within();
    if (scan.subchannels.empty()) {
        return Fail(
            pass.Limited() ? OpenError::kNotInTime : OpenError::kNoSuperFrameSync,
            info.name +
                (format == InputFormat::kEdi ? ": no EDI packet with a readable ETI frame (deti)"
                                             : ": no ETI-NI frame with a readable header") +
                within);
    }
    std::vector<int> candidates;
    std::string message;
    const OpenError chosen = detail::ChooseSubchannels(
        scan, listing, options, ServiceKind::kDabPlus, info.name, &candidates, &message, within);
    if (chosen != OpenError::kOk) {
        return Fail(chosen, std::move(message));
    }
    if (candidates.empty()) {
        candidates = scan.subchannels;  // no FIC to go by: try every sub-channel
    }
    std::deque<Probe> probes;  // a sync stage cannot move
    OpenResult failure;
    if (!AddProbes(scan, listing, candidates, options, info.name, probes, &failure)) {
        return failure;
    }
    const int found = probes.empty() ? -1 : ProbeSubchannels(reader.get(), format, pass, probes);
    if (found < 0) {
        if (explicitChoice && !probes.empty()) {
            return Fail(pass.Limited() ? OpenError::kNotInTime : OpenError::kNoSuperFrameSync,
                        info.name + ": sub-channel " + std::to_string(probes.front().id) +
                            ": no DAB+ super frame passes the firecode" + within);
        }
        return Fail(
            OpenError::kNoSuperFrameSync,
            info.name + ": no sub-channel of the ensemble carries DAB+ super frames" + within);
    }
    const Probe& probe = probes[static_cast<std::size_t>(found)];
    DescribeChosen(probe, listing, info);
    pass.Finish();
    OpenResult result;
    result.source = std::make_unique<EtiSource>(std::move(reader), probe.id, probe.sync.S(),
                                                options.rsEnabled, std::move(info), options.report);
    return result;
}

OpenResult OpenFile(std::unique_ptr<ByteReader> reader, LookAhead& pass,
                    const SourceOptions& options, StreamInfo info, bool atEnd) {
    SuperFrameFileQuery query;
    query.tryRsProtected = options.format != InputFormat::kPlainSuperFrames;
    query.tryPlain = options.format != InputFormat::kRsSuperFrames;
    query.s = options.bitrateKbps / 8;
    SuperFrameFileLayout layout;
    if (!DetectSuperFrameFile(reader->Window(), atEnd, query, &layout)) {
        if (options.format == InputFormat::kAuto && query.s == 0) {
            return Fail(OpenError::kUnknownFormat,
                        info.name +
                            ": neither ETI-NI nor EDI nor DAB+ super frames (no FSYNC, no AF or "
                            "PF sync, and no firecode repeating at 120*s or 110*s bytes for "
                            "s = 1..24)");
        }
        const std::string kind = options.format == InputFormat::kRsSuperFrames
                                     ? "RS-protected super frames (120*s bytes)"
                                 : options.format == InputFormat::kPlainSuperFrames
                                     ? "plain super frames (110*s bytes)"
                                     : "super frames";
        const std::string rate = query.s != 0 ? " at " + BitrateText(query.s) : " at any bitrate";
        return Fail(OpenError::kNoSuperFrameSync,
                    info.name + ": no " + kind + rate + " with a valid firecode");
    }
    info.format = layout.rsProtected ? InputFormat::kRsSuperFrames : InputFormat::kPlainSuperFrames;
    info.s = layout.s;
    info.bitrateKbps = 8 * layout.s;
    info.rsEnabled = layout.rsProtected && options.rsEnabled;
    info.layout = AudioLayoutFromHeader(layout.headerByte2);
    pass.Finish();
    OpenResult result;
    result.source = std::make_unique<FileSource>(std::move(reader), layout.rsProtected, layout.s,
                                                 options.rsEnabled, std::move(info));
    return result;
}

// Fills the reader for format detection; true when the window is all there is. A live input may
// come slowly: it is looked at as its bytes arrive, and detection stops as soon as they tell.
bool FillForDetection(ByteReader* reader, bool live, const SourceOptions& options) {
    if (!live) {
        return !reader->Fill(kDetectBytes);
    }
    SuperFrameFileQuery query;
    query.s = options.bitrateKbps / 8;
    for (std::size_t want = 2 * kEtiFrameBytes + 4;; want = std::min(2 * want, kDetectBytes)) {
        if (!reader->Fill(want)) {
            return true;  // the end, or the end of the wait: decide on what came
        }
        SuperFrameFileLayout layout;
        if (want == kDetectBytes || EtiReader::LooksLikeEti(reader->Window()) ||
            LooksLikeEdi(reader->Window()) ||
            DetectSuperFrameFile(reader->Window(), false, query, &layout)) {
            return false;
        }
    }
}

// A bitrate given for a super-frame file is one of DAB+'s (0: none given).
bool IsDabPlusBitrate(int kbps) {
    return kbps == 0 || (kbps % 8 == 0 && kbps >= 8 * kMinS && kbps <= 8 * kMaxS);
}

// What the first bytes tell before any format is looked for: a read error, or nothing there (or
// not in time); kOk when there are bytes to look at.
OpenError CheckFirstBytes(const ByteReader& reader, const LookAhead& pass, bool live,
                          const std::string& name, std::string* message) {
    if (reader.Failed()) {
        *message = name + ": read error: " + std::strerror(errno);
        return OpenError::kUnreadableInput;
    }
    if (reader.Available() > 0) {
        return OpenError::kOk;
    }
    if (live && !pass.MayGoOn()) {
        *message = name + ": nothing arrived" + pass.Within();
        return OpenError::kNotInTime;
    }
    *message = name + ": the input is empty";
    return OpenError::kEmptyInput;
}

// The format the options ask for; with kAuto, ETI-NI or EDI when the first bytes show it, else
// still kAuto (a super-frame file, or nothing known).
InputFormat DetectFormat(std::span<const std::uint8_t> window, InputFormat asked) {
    if (asked != InputFormat::kAuto) {
        return asked;
    }
    if (EtiReader::LooksLikeEti(window)) {
        return InputFormat::kEti;
    }
    return LooksLikeEdi(window) ? InputFormat::kEdi : InputFormat::kAuto;
}

// ETI-NI or EDI (`format`): no bitrate applies, and the sync must be there; then the stream.
OpenResult OpenEnsembleInput(std::unique_ptr<ByteReader> reader, LookAhead& pass,
                             const SourceOptions& options, StreamInfo info, InputFormat format) {
    const bool edi = format == InputFormat::kEdi;
    if (options.bitrateKbps != 0) {
        return Fail(OpenError::kInvalidOptions,
                    info.name + ": a bitrate applies to super-frame files only; " +
                        (edi ? "EDI" : "ETI-NI") + " gives it");
    }
    if (edi ? !LooksLikeEdi(reader->Window()) : !EtiReader::LooksLikeEti(reader->Window())) {
        return Fail(OpenError::kUnknownFormat,
                    info.name + (edi ? ": no EDI sync (an AF packet or PFT fragment) found"
                                     : ": no ETI-NI frame sync (FSYNC) found"));
    }
    pass.DetectionDone();
    return OpenEti(std::move(reader), pass, options, std::move(info), format);
}

OpenResult OpenReader(std::unique_ptr<ByteReader> reader, const SourceOptions& options,
                      const std::string& name, bool live) {
    if (!IsDabPlusBitrate(options.bitrateKbps)) {
        return Fail(OpenError::kBadFrameSize,
                    name + ": " + std::to_string(options.bitrateKbps) +
                        " kbit/s is no DAB+ bitrate (8 to 192 in steps of 8)");
    }
    LookAhead pass(reader.get(), live, options.waitSeconds);
    const bool atEnd = FillForDetection(reader.get(), live, options);
    std::string message;
    const OpenError error = CheckFirstBytes(*reader, pass, live, name, &message);
    if (error != OpenError::kOk) {
        return Fail(error, std::move(message));
    }
    StreamInfo info;
    info.name = name;
    info.rsEnabled = options.rsEnabled;
    info.live = live;
    const InputFormat format = DetectFormat(reader->Window(), options.format);
    if (format == InputFormat::kEti || format == InputFormat::kEdi) {
        return OpenEnsembleInput(std::move(reader), pass, options, std::move(info), format);
    }
    if (detail::ChoosesStream(options)) {
        return Fail(OpenError::kInvalidOptions,
                    name +
                        ": a sub-channel or service applies to ETI-NI input only (or EDI), and "
                        "this is neither");
    }
    return OpenFile(std::move(reader), pass, options, std::move(info), atEnd);
}

OpenError List(std::unique_ptr<ByteReader> reader, const std::string& name, bool live,
               const SourceOptions& options, EnsembleListing* listing, std::string* message) {
    LookAhead pass(reader.get(), live, options.waitSeconds);
    FillForDetection(reader.get(), live, options);
    if (reader->Available() == 0) {
        if (live && !pass.MayGoOn()) {
            *message = name + ": nothing arrived" + pass.Within();
            return OpenError::kNotInTime;
        }
        *message = name + ": the input is empty";
        return OpenError::kEmptyInput;
    }
    InputFormat format = InputFormat::kEti;
    if (!EtiReader::LooksLikeEti(reader->Window())) {
        if (!LooksLikeEdi(reader->Window())) {
            *message = name + ": neither ETI-NI nor EDI: only an ensemble has a service list";
            return OpenError::kUnknownFormat;
        }
        format = InputFormat::kEdi;
    }
    pass.DetectionDone();
    EnsembleScan scan;
    // A file to its end. A live input until every service's label and sub-channel are known and
    // the FIC has had as long again, and at least the kScanFrames within which every FIG of a
    // sane ensemble repeats, to show a service not seen yet; else for the whole wait.
    int completeSince = -1;
    detail::ScanEnsembleUntil(reader.get(), format, pass, &scan, [&](const EnsembleScan& s) {
        if (!live || !s.fic.Complete()) {
            completeSince = -1;
            return false;
        }
        if (completeSince < 0) {
            completeSince = s.frames;
        }
        return s.frames >= std::max(2 * completeSince, detail::kScanFrames);
    });
    if (scan.subchannels.empty()) {
        // As the split says it: an empty table would pass for an ensemble without services.
        *message = name +
                   (format == InputFormat::kEdi ? ": no EDI packet with a readable ETI frame (deti)"
                                                : ": no ETI-NI frame with a readable header") +
                   pass.Within();
        return pass.Limited() ? OpenError::kNotInTime : OpenError::kNoSuperFrameSync;
    }
    *listing = scan.fic.Listing();
    listing->startUtcMs = scan.startUtcMs;
    message->clear();
    return OpenError::kOk;
}

}  // namespace

const char* InputFormatName(InputFormat format) {
    switch (format) {
        case InputFormat::kAuto:
            return "auto";
        case InputFormat::kEti:
            return "eti";
        case InputFormat::kEdi:
            return "edi";
        case InputFormat::kRsSuperFrames:
            return "dabp";
        case InputFormat::kPlainSuperFrames:
            return "sf";
        case InputFormat::kIq:
            return "iq";
    }
    return "auto";
}

bool ParseInputFormat(const std::string& name, InputFormat* format) {
    for (InputFormat f :
         {InputFormat::kAuto, InputFormat::kEti, InputFormat::kEdi, InputFormat::kRsSuperFrames,
          InputFormat::kPlainSuperFrames, InputFormat::kIq}) {
        if (name == InputFormatName(f)) {
            *format = f;
            return true;
        }
    }
    return false;
}

OpenResult OpenSuperFrameSource(const std::string& path, const SourceOptions& options) {
    std::unique_ptr<ByteReader> reader;
    std::string message;
    bool live = false;
    const OpenError opened = detail::OpenPath(path, options, &reader, &live, &message);
    if (opened != OpenError::kOk) {
        return Fail(opened, std::move(message));
    }
    return OpenReader(std::move(reader), detail::FramesFormat(path, options), path, live);
}

OpenResult OpenSuperFrameSource(std::vector<std::uint8_t> bytes, const SourceOptions& options,
                                const std::string& name) {
    return OpenReader(std::make_unique<ByteReader>(std::move(bytes)), options, name, false);
}

std::string DescribeService(const ServiceEntry& entry) {
    char sid[16];
    std::snprintf(sid, sizeof sid, "0x%04X", entry.serviceId);
    std::string text = "service";
    if (!entry.label.empty()) {
        text += " \"" + entry.label + "\"";
    }
    text += std::string(" (SId ") + sid;
    if (entry.subchannelId >= 0) {
        text += ", sub-channel " + std::to_string(entry.subchannelId);
    }
    return text + ")";
}

OpenError ListServices(const std::string& path, const SourceOptions& options,
                       EnsembleListing* listing, std::string* message) {
    std::unique_ptr<ByteReader> reader;
    bool live = false;
    const OpenError opened = detail::OpenPath(path, options, &reader, &live, message);
    if (opened != OpenError::kOk) {
        return opened;
    }
    return List(std::move(reader), path, live, detail::FramesFormat(path, options), listing,
                message);
}

OpenError ListServices(const std::string& path, EnsembleListing* listing, std::string* message) {
    return ListServices(path, SourceOptions{}, listing, message);
}

OpenError ListServices(std::span<const std::uint8_t> bytes, EnsembleListing* listing,
                       std::string* message) {
    return List(std::make_unique<ByteReader>(std::vector<std::uint8_t>(bytes.begin(), bytes.end())),
                "<memory>", false, SourceOptions{}, listing, message);
}

SourceTotals TotalsSince(const SourceTotals& now, const SourceTotals& since) {
    static_assert(sizeof(SourceTotals) == 31 * sizeof(std::int64_t),
                  "a new count in SourceTotals or EdiTotals: take it over here");
    SourceTotals t;
    t.inputBytes = now.inputBytes - since.inputBytes;
    t.etiFrames = now.etiFrames - since.etiFrames;
    t.etiGaps = now.etiGaps - since.etiGaps;
    t.etiLostFrames = now.etiLostFrames - since.etiLostFrames;
    t.etiSyncLosses = now.etiSyncLosses - since.etiSyncLosses;
    t.etiHeaderCrcErrors = now.etiHeaderCrcErrors - since.etiHeaderCrcErrors;
    t.etiMstCrcErrors = now.etiMstCrcErrors - since.etiMstCrcErrors;
    t.etiDuplicateFrames = now.etiDuplicateFrames - since.etiDuplicateFrames;
    t.etiReorderedFrames = now.etiReorderedFrames - since.etiReorderedFrames;
    t.etiLateFrames = now.etiLateFrames - since.etiLateFrames;
    t.etiStrayFrames = now.etiStrayFrames - since.etiStrayFrames;
    t.etiDiscontinuities = now.etiDiscontinuities - since.etiDiscontinuities;
    t.etiCutFrameBytes = now.etiCutFrameBytes;  // the end is reached once
    t.ficCrcErrors = now.ficCrcErrors - since.ficCrcErrors;
    t.superFrames = now.superFrames - since.superFrames;
    t.superFrameSyncLosses = now.superFrameSyncLosses - since.superFrameSyncLosses;
    t.firecodeFailures = now.firecodeFailures - since.firecodeFailures;
    t.syncSearchWindows = now.syncSearchWindows - since.syncSearchWindows;
    t.rsCorrectedSymbols = now.rsCorrectedSymbols - since.rsCorrectedSymbols;
    t.rsUncorrectableCodewords = now.rsUncorrectableCodewords - since.rsUncorrectableCodewords;
    t.reconnects = now.reconnects - since.reconnects;
    t.datagrams = now.datagrams - since.datagrams;
    const EdiTotals& e = now.edi;
    const EdiTotals& b = since.edi;
    t.edi.afPackets = e.afPackets - b.afPackets;
    t.edi.afCrcErrors = e.afCrcErrors - b.afCrcErrors;
    t.edi.seqGaps = e.seqGaps - b.seqGaps;
    t.edi.pftFragments = e.pftFragments - b.pftFragments;
    t.edi.pftHeaderErrors = e.pftHeaderErrors - b.pftHeaderErrors;
    t.edi.pftRecoveredFragments = e.pftRecoveredFragments - b.pftRecoveredFragments;
    t.edi.pftPacketsGivenUp = e.pftPacketsGivenUp - b.pftPacketsGivenUp;
    t.edi.pftOutOfWindow = e.pftOutOfWindow - b.pftOutOfWindow;
    t.edi.tagOverruns = e.tagOverruns - b.tagOverruns;
    return t;
}

EdiTotals EdiTotalsOf(const EdiCounters& c) {
    EdiTotals t;
    t.afPackets = c.afPackets;
    t.afCrcErrors = c.afCrcErrors;
    t.seqGaps = c.seqGaps;
    t.pftFragments = c.pftFragments;
    t.pftHeaderErrors = c.pftHeaderErrors;
    t.pftRecoveredFragments = c.pftRecoveredFragments;
    t.pftPacketsGivenUp = c.pftGivenUp;
    t.pftOutOfWindow = c.pftOutOfWindow;
    t.tagOverruns = c.tagOverruns;
    return t;
}

void CopyTransportCounters(const TransportCounters& counters, SourceTotals* totals) {
    totals->reconnects = counters.reconnects;
    totals->datagrams = counters.datagrams;
}

}  // namespace korvo::input
