#include "host/jobs/split_job.h"

#include <cstdio>
#include <vector>

#include "core/audio_format_builder.h"
#include "core/super_frame_parser.h"
#include "host/feed/access_units.h"
#include "host/jobs/stop_signal.h"
#include "host/jobs/time_line.h"
#include "host/sinks/raw_sink.h"

namespace korvo::host {

using korvo::input::ReadResult;

namespace {

void Add(SinkTotals& sum, const SinkTotals& part) {
    sum.samples += part.samples;
    sum.sampleBytes += part.sampleBytes;
    sum.decodedUnits += part.decodedUnits;
    sum.undecodable += part.undecodable;
    sum.pcmFrames += part.pcmFrames;
    if (part.pcmSampleRate != 0) {
        sum.pcmSampleRate = part.pcmSampleRate;
        sum.pcmChannels = part.pcmChannels;
    }
    sum.keptGaps += part.keptGaps;
    sum.seconds += part.seconds;
}

}  // namespace

OutputSession::OutputSession(const JobSettings& settings)
    : settings(settings),
      sink(MakeAudioSink(settings.container, file, settings.pcm)),
      currentPath(settings.outputPath),
      pad(PadSettings{settings.dlsPath, settings.slidesDir, TimeFields()}) {}

SegmentClock StartSegmentClock(const JobSettings& settings) {
    std::vector<std::string> report;
    RecoverSegments(settings.segment.serviceDir, report);
    for (const std::string& line : report) {
        if (settings.segment.notice) {
            settings.segment.notice(line);
        }
    }
    std::optional<std::int64_t> origin = settings.segment.originMs;
    if (!origin) {
        origin = settings.broadcastOriginMs;
    }
    if (!origin) {
        origin = settings.liveInput || settings.segment.live ? WallClockMs() : 0;
    }
    return SegmentClock(*origin, settings.segment.seconds);
}

void ApplyKeep(const JobSettings& settings, std::int64_t nowMs) {
    if (settings.segment.keepDays <= 0 && settings.segment.keepBytes == 0) {
        return;
    }
    std::vector<std::string> removed;
    const bool wholeDir = !settings.segment.retentionRoot.empty();
    ApplyRetention(wholeDir ? settings.segment.retentionRoot : settings.segment.serviceDir,
                   wholeDir, nowMs, settings.segment.keepDays, settings.segment.keepBytes, removed);
    for (const std::string& path : removed) {
        if (settings.segment.notice) {
            settings.segment.notice("removed " + path + " (--keep)");
        }
    }
}

std::function<std::string()> OutputSession::TimeFields() {
    // The existing lines stay as they were unless a logging run asks for the times.
    if (settings.segment.seconds <= 0 && settings.events == nullptr) {
        return nullptr;
    }
    return [this] {
        std::string fields;
        if (const auto sent = BroadcastMs(superFrames > 0 ? superFrames - 1 : 0)) {
            fields += ", \"utc\": \"" + UtcStamp(*sent) + "\"";
        }
        return fields + ", \"received_utc\": \"" + UtcStamp(WallClockMs()) + "\"";
    };
}

bool OutputSession::Begin(std::span<const std::uint8_t> formatBlock) {
    if (settings.events != nullptr && settings.payload) {
        silence = std::make_unique<SilenceDetector>(settings.silenceSeconds);
        silence->Open(formatBlock);
    }
    if (settings.segment.seconds > 0) {
        clock.emplace(StartSegmentClock(settings));
        this->formatBlock.assign(formatBlock.begin(), formatBlock.end());
        begun = true;
        Event("on_air", 0);
        return OpenSegment(0, true);
    }
    // Every output is made before any is emptied: a label file or slide directory that cannot
    // be made leaves an earlier output file as it was (and none where there was none).
    if (!file.OpenKeeping(settings.outputPath)) {
        error = file.Error();
        return false;
    }
    if (!pad.Begin()) {
        error = pad.Error();
        file.Discard();
        return false;
    }
    begun = true;
    Event("on_air", 0);
    if (!file.Truncate()) {
        error = file.Error();
        return false;
    }
    flushEachSample = settings.liveInput || file.Streaming();
    if (!sink->Open(formatBlock)) {
        error = sink->Error();
        return false;
    }
    return true;
}

bool OutputSession::Write(std::span<const std::uint8_t> sample, std::int64_t startTime,
                          bool hasTime, std::span<const std::int32_t> unitLengths,
                          std::int64_t lostBefore) {
    const std::int64_t index = superFrames + lostBefore;
    if (lostBefore > 0 && settings.events != nullptr) {
        if (static_cast<double>(lostBefore) * 0.12 >= EventLog::kOffAirSeconds) {
            Event("off_air", superFrames);
            Event("on_air", index);
        } else {
            Event("lost", superFrames, ", \"super_frames\": " + std::to_string(lostBefore));
        }
    }
    if (Segmented()) {
        if (clock->SegmentOf(index) != segmentIndex) {
            // A gap before the boundary stays with the segment it follows: a sink keeps no gap
            // before its first unit, and the time adds up as in one file.
            if (lostBefore > 0 && !sink->Gap(lostBefore)) {
                error = sink->Error();
                return false;
            }
            lostBefore = 0;
            if (!NextSegment(index)) {
                return false;
            }
        }
    }
    superFrames = index + 1;
    if ((lostBefore > 0 && !sink->Gap(lostBefore)) ||
        !sink->Write(sample, startTime, hasTime, unitLengths)) {
        error = sink->Error();
        return false;
    }
    if (!pad.Write(sample, unitLengths)) {
        error = pad.Error();
        return false;
    }
    if (silence != nullptr) {
        if (const auto change = silence->Push(sample, unitLengths, index)) {
            Event(change->silent ? "silence_start" : "silence_end", change->index);
        }
    }
    // Without this a pipe would get its bytes in 256 KiB pieces, seconds apart for a live input.
    if (flushEachSample && !file.Flush()) {
        error = file.Error();
        return false;
    }
    return true;
}

bool OutputSession::ChangeFormat(std::span<const std::uint8_t> formatBlock) {
    if (!error.empty()) {
        return false;
    }
    if (!begun || sinkCounted) {
        error = "the output was not opened";
        return false;
    }
    if (Segmented()) {
        this->formatBlock.assign(formatBlock.begin(), formatBlock.end());  // for the next segment
    }
    if (silence != nullptr) {
        silence->Open(formatBlock);
    }
    if (settings.events != nullptr) {
        std::string hex;
        for (const std::uint8_t b : formatBlock) {
            static const char kDigits[] = "0123456789abcdef";
            hex += kDigits[b >> 4];
            hex += kDigits[b & 15];
        }
        Event("format_change", superFrames, ", \"format_block\": \"" + hex + "\"");
    }
    if (sink->CarriesFormatChanges()) {
        if (!sink->ChangeFormat(formatBlock)) {
            error = sink->Error();
            return false;
        }
        return true;
    }
    if (Segmented()) {
        // A new file from the change on, named by its time, in the same segment.
        return NextSegment(superFrames);
    }
    const char* container = settings.container == Container::kWav ? "a WAV" : "an M4A";
    if (!file.Seekable()) {
        error = std::string("the audio format changes, and ") + container + " on " +
                (settings.outputPath == "-" ? std::string("stdout") : settings.outputPath) +
                " cannot go on in a second file; write to a regular file" +
                (settings.container == Container::kWav
                     ? ", or convert every part to one format with --pcm RATE:CHANNELS"
                     : ", or write LOAS, which carries the change");
        return false;
    }
    const std::string next = PartPath(settings.outputPath, part + 1);
    if (settings.checkPartPath) {
        error = settings.checkPartPath(next);
        if (!error.empty()) {
            return false;
        }
    }
    const bool finished = sink->Finish();
    Add(earlierParts, sink->Totals());
    sinkCounted = true;
    if (!finished) {
        error = sink->Error();
        return false;
    }
    if (!file.Open(next)) {
        error = file.Error();
        return false;
    }
    sink = MakeAudioSink(settings.container, file, settings.pcm);
    sinkCounted = false;
    ++part;
    currentPath = next;
    if (!sink->Open(formatBlock)) {
        error = sink->Error();
        return false;
    }
    return true;
}

bool OutputSession::OpenSegment(std::int64_t firstIndex, bool first) {
    segmentIndex = clock->SegmentOf(firstIndex);
    const std::int64_t nameMs = clock->NameMs(segmentIndex, firstIndex);
    SegmentPaths next;
    if (!PrepareSegment(settings.segment.serviceDir, nameMs, settings.segment.extension,
                        !settings.dlsPath.empty(), !settings.slidesDir.empty(), next, error)) {
        return false;
    }
    // The PAD outputs change over first: the labels and slides from here on are the new
    // segment's, the decoder's state goes on.
    if (first ? !pad.Begin(PadSettings{next.dls, next.slides, TimeFields()})
              : !pad.Reopen(PadSettings{next.dls, next.slides, TimeFields()})) {
        error = pad.Error();
        return false;
    }
    if (!first && !PlaceCurrentSegment()) {
        return false;
    }
    segmentPaths = next;
    segmentPlaced = false;
    if (!file.Open(segmentPaths.audio)) {
        error = file.Error();
        return false;
    }
    flushEachSample = settings.liveInput;
    sink = MakeAudioSink(settings.container, file, settings.pcm);
    sinkCounted = false;
    currentPath = segmentPaths.audio;
    Event("segment_opened", firstIndex, ", \"file\": " + JsonString(segmentPaths.audio));
    if (!sink->Open(formatBlock)) {
        error = sink->Error();
        return false;
    }
    return true;
}

bool OutputSession::NextSegment(std::int64_t firstIndex) {
    const bool finished = sink->Finish();
    Add(earlierParts, sink->Totals());
    sinkCounted = true;
    if (!finished) {
        error = sink->Error();
        return false;
    }
    if (!OpenSegment(firstIndex, false)) {
        return false;
    }
    ApplyKeep(settings, clock->StartMs(firstIndex));
    return true;
}

bool OutputSession::PlaceCurrentSegment() {
    if (segmentPlaced) {
        return true;
    }
    segmentPlaced = true;
    std::string placed;
    std::string placeError;
    if (!PlaceSegment(segmentPaths, placed, placeError)) {
        if (error.empty()) {
            error = placeError;
        }
        return false;
    }
    currentPath = placed;
    Event("segment_closed", superFrames, ", \"file\": " + JsonString(placed));
    return true;
}

std::optional<std::int64_t> OutputSession::BroadcastMs(std::int64_t index) const {
    if (!settings.broadcastOriginMs) {
        return std::nullopt;
    }
    return *settings.broadcastOriginMs + index * SegmentClock::kSuperFrameMs;
}

void OutputSession::Event(const std::string& event, std::int64_t index, const std::string& fields) {
    if (settings.events != nullptr) {
        settings.events->Write(event, settings.eventService, BroadcastMs(index),
                               static_cast<double>(index) * 0.12, fields);
    }
}

bool OutputSession::Finish() {
    if (!begun) {
        return error.empty();
    }
    const std::int64_t after = settings.timeAfterLast ? settings.timeAfterLast() : 0;
    if (after > 0 && !sinkCounted && error.empty()) {
        if (!sink->Gap(after)) {
            error = sink->Error();
        }
        superFrames += after;
    }
    if (!sinkCounted && !sink->Finish() && error.empty()) {
        error = sink->Error();
    }
    const bool padFinished = pad.Finish();
    Event("off_air", superFrames);
    // A segment is placed whatever failed after it: what it holds is whole.
    if (Segmented() && PlaceCurrentSegment()) {
        ApplyKeep(settings, clock->StartMs(superFrames));
    }
    if (!padFinished && (error.empty() || OutputClosed())) {
        error = pad.Error();
        return false;
    }
    // A closed pipe takes nothing more; the run ends there without failing.
    return error.empty() || OutputClosed();
}

SinkTotals OutputSession::Totals() const {
    SinkTotals totals = earlierParts;
    if (!sinkCounted) {
        Add(totals, sink->Totals());
    }
    return totals;
}

int AccessUnitsPerSuperFrame(const korvo::input::StreamInfo& info) {
    return info.layout.known ? info.layout.auCount : 0;
}

namespace {

// The splitter filter's dump: the delivered access units back to back in "AudioStream.aac".
class DumpFile {
  public:
    bool Open() {
        if (!file.Open("AudioStream.aac")) {
            return false;
        }
        sink = std::make_unique<RawSink>(file);
        return sink->Open({});
    }
    void Write(std::span<const std::uint8_t> units) {
        if (sink) {
            sink->Write(units, 0, false, {});
        }
    }
    bool Close() { return !sink || sink->Finish(); }
    std::string Error() const { return sink ? sink->Error() : file.Error(); }

  private:
    OutputFile file;
    std::unique_ptr<RawSink> sink;
};

// Capture pass: the first super frame carrying the "header verified" marker, into `parser` (which
// was asked for it); nullopt when the source has nothing more for now.
std::optional<JobResult> CaptureFirstHeader(korvo::input::SuperFrameSource& source,
                                            SuperFrameParser& parser, std::string& error) {
    std::span<const std::uint8_t> frame;
    korvo::input::SuperFrameStats frameStats;
    std::int32_t length = 0;
    while (parser.GetHeaderCaptured() == 0) {
        if (StopRequested()) {
            return JobResult::kInterrupted;
        }
        const ReadResult r = source.Next(&frame, &frameStats);
        if (StopRequested()) {
            return JobResult::kInterrupted;  // a read cut short by the signal is no read error
        }
        if (r == ReadResult::kPending) {
            return std::nullopt;
        }
        if (r == ReadResult::kError) {
            error = "cannot read " + source.Info().name;
            return JobResult::kFailed;
        }
        if (r == ReadResult::kEnd) {
            error = "no super-frame sync found in " + source.Info().name;
            return JobResult::kFailed;
        }
        parser.ParseSuperFrame(frame.data(), static_cast<std::int32_t>(frame.size()), &length);
    }
    return JobResult::kOk;
}

// The output pass of --fast: every super frame from the start through the parser, as the graph's
// splitter takes it, into the output (and the dump).
class FastPass {
  public:
    FastPass(korvo::input::SuperFrameSource& source, const JobSettings& settings,
             OutputSession& output, SplitStats& stats, SuperFrameParser& parser, DumpFile& dump)
        : source(source),
          settings(settings),
          output(output),
          stats(stats),
          parser(parser),
          dump(dump) {}

    // The output's format block from the captured parameters.
    std::span<const std::uint8_t> FormatBlock() {
        const std::int32_t blockLength = BuildFormatBlock(
            parser.GetStreamParams(), static_cast<std::uint8_t>(settings.outputFormat), block);
        return std::span(block, static_cast<std::size_t>(blockLength));
    }

    // Until the end, a failure or a stop; nullopt when the source has nothing more for now.
    std::optional<JobResult> Run(std::string& error) {
        stats.stream = source.Info();
        for (;;) {
            if (StopRequested()) {
                return JobResult::kInterrupted;
            }
            std::span<const std::uint8_t> frame;
            korvo::input::SuperFrameStats frameStats;
            const ReadResult r = source.Next(&frame, &frameStats);
            if (r == ReadResult::kPending) {
                return std::nullopt;
            }
            if (r == ReadResult::kError) {
                if (StopRequested()) {
                    return JobResult::kInterrupted;
                }
                error = "cannot read " + source.Info().name;
                return JobResult::kFailed;
            }
            if (r == ReadResult::kEnd) {
                return JobResult::kOk;
            }
            if (const JobResult result = Take(frame, frameStats, error); result != JobResult::kOk) {
                return result;
            }
            ReportProgress();
        }
    }

    // What the graph's sink tells from the positions, after the pass.
    void CollectStats() {
        stats.input = source.Totals();
        stats.missing = positions.Missing();
        stats.lostSuperFrames = gaps.Total();
    }

  private:
    // One super frame: a change of format first, then the parse and, when accepted, its sample.
    JobResult Take(std::span<const std::uint8_t> frame,
                   const korvo::input::SuperFrameStats& frameStats, std::string& error) {
        const std::int64_t position = positions.Next(frameStats);
        // A new format: capture its parameters from this super frame, as the graph has the
        // splitter do, and change the output over before its sample.
        const bool changing = settings.followFormatChanges && formats.Changes(frame, frameStats);
        if (changing) {
            parser.RequestHeaderCapture(1);
        }
        std::int32_t length = 0;
        lost = losses.LostSince(source.Totals()) || lost;
        const bool accepted =
            parser.ParseSuperFrame(frame.data(), static_cast<std::int32_t>(frame.size()),
                                   &length) != 0;
        if (changing && !ChangeFormat(frame, position, error)) {
            return JobResult::kFailed;
        }
        if (!accepted) {
            ++stats.rejected;
            lost = true;
            return JobResult::kOk;
        }
        return Deliver(frame, position, length, error);
    }

    bool ChangeFormat(std::span<const std::uint8_t> frame, std::int64_t position,
                      std::string& error) {
        if (!output.ChangeFormat(FormatBlock())) {
            error = output.Error();
            return false;
        }
        stats.changes.push_back(FormatChange{position, frame[2], output.CurrentPath()});
        if (settings.progress != nullptr) {
            settings.progress->FormatChanged(stats.changes.back());
        }
        return true;
    }

    // An accepted super frame's sample, as the splitter delivers it: with payload the units and,
    // when there are any, the running start time; without, an empty sample without a time.
    JobResult Deliver(std::span<const std::uint8_t> frame, std::int64_t position,
                      std::int32_t length, std::string& error) {
        ++stats.accepted;
        output.CountAccepted();
        if (lost) {
            output.SuperFramesLost();
            lost = false;
        }
        const std::span<const std::uint8_t> units(parser.GetUnitBuffer(),
                                                  static_cast<std::size_t>(length));
        if (settings.dump) {
            dump.Write(units);
        }
        bool ok;
        ++stats.samples;
        const std::int64_t lostBefore = gaps.Before(position);
        if (settings.payload) {
            const bool hasTime = length != 0;
            const AccessUnitLengths lengths = ReadAccessUnitLengths(frame);
            ok = output.Write(units, nextStartTime, hasTime, lengths.Span(), lostBefore);
            if (hasTime) {
                nextStartTime += kSuperFrameDuration;
                stats.accessUnits += lengths.count;
                stats.bytes += length;
            }
        } else {
            ok = output.Write({}, 0, false, {}, lostBefore);
        }
        if (ok) {
            return JobResult::kOk;
        }
        if (output.OutputClosed()) {
            return JobResult::kOutputClosed;
        }
        error = output.Error();
        return JobResult::kFailed;
    }

    void ReportProgress() {
        if (settings.progress == nullptr) {
            return;
        }
        if (output.TakeLabelChange(label)) {
            settings.progress->Label(label);
        }
        const auto position = source.Progress();
        settings.progress->Update(position.consumedBytes, position.totalBytes,
                                  source.Totals().superFrames);
    }

    korvo::input::SuperFrameSource& source;
    const JobSettings& settings;
    OutputSession& output;
    SplitStats& stats;
    SuperFrameParser& parser;
    DumpFile& dump;
    std::uint8_t block[kExtendedFormatBlockSize] = {};
    TimeLinePositions positions;
    TimeLineGaps gaps;
    FormatWatch formats;
    std::int64_t nextStartTime = 0;
    // Super frames lost since the last sample, at the source or in the parser, as the graph's
    // sink filter tells them from the source's marks and the gaps in its stamps.
    SuperFrameLossWatch losses;
    bool lost = false;
    std::string label;
};

}  // namespace

struct FastRun::State {
    State(korvo::input::SuperFrameSource& source, const JobSettings& settings,
          OutputSession& output, SplitStats& stats)
        : source(source),
          settings(settings),
          output(output),
          stats(stats),
          pass(source, settings, output, stats, parser, dump) {
        parser.RequestHeaderCapture(1);
    }

    // The output pass's start, once the header is captured.
    JobResult Begin(std::string& error) {
        const std::span<const std::uint8_t> block = pass.FormatBlock();
        if (!source.Rewind()) {
            error = "cannot go back to the start of " + source.Info().name;
            return JobResult::kFailed;
        }
        if (!output.Begin(block)) {
            error = output.Error();
            return JobResult::kFailed;
        }
        if (settings.dump && !dump.Open()) {
            error = dump.Error();
            return JobResult::kFailed;
        }
        return JobResult::kOk;
    }

    JobResult End(JobResult result, std::string& error) {
        if (settings.progress != nullptr) {
            settings.progress->Done();
        }
        if (result == JobResult::kOk && StopRequested()) {
            result = JobResult::kInterrupted;
        }
        pass.CollectStats();
        const bool dumped = dump.Close();
        if (!output.Finish() && result != JobResult::kFailed) {
            error = output.Error();
            result = JobResult::kFailed;
        }
        stats.pad = output.PadStatistics();
        if (!dumped && result != JobResult::kFailed) {
            error = dump.Error();
            result = JobResult::kFailed;
        }
        return result;
    }

    korvo::input::SuperFrameSource& source;
    const JobSettings& settings;
    OutputSession& output;
    SplitStats& stats;
    SuperFrameParser parser;
    DumpFile dump;
    FastPass pass;
    bool capturing = true;
    std::optional<JobResult> ended;
};

FastRun::FastRun(korvo::input::SuperFrameSource& source, const JobSettings& settings,
                 OutputSession& output, SplitStats& stats)
    : state(std::make_unique<State>(source, settings, output, stats)) {}

FastRun::~FastRun() = default;

std::optional<JobResult> FastRun::Step(std::string& error) {
    State& s = *state;
    if (s.ended) {
        return s.ended;
    }
    if (s.capturing) {
        const std::optional<JobResult> captured = CaptureFirstHeader(s.source, s.parser, error);
        if (!captured) {
            return std::nullopt;
        }
        s.capturing = false;
        if (*captured != JobResult::kOk) {
            s.ended = captured;  // nothing was begun: no output to finish
            return s.ended;
        }
        if (const JobResult begun = s.Begin(error); begun != JobResult::kOk) {
            s.ended = begun;
            return s.ended;
        }
    }
    const std::optional<JobResult> passed = s.pass.Run(error);
    if (!passed) {
        return std::nullopt;
    }
    s.ended = s.End(*passed, error);
    return s.ended;
}

JobResult RunFast(korvo::input::SuperFrameSource& source, const JobSettings& settings,
                  OutputSession& output, SplitStats& stats, std::string& error) {
    FastRun run(source, settings, output, stats);
    for (;;) {
        if (const std::optional<JobResult> result = run.Step(error)) {
            return *result;
        }
    }
}

}  // namespace korvo::host
