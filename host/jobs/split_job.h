#pragma once
// What both drivers of korvo-split share: the settings of one run, the output side (output file,
// container sink and the optional splitter-style dump) and the counters of the output pass.
//
// A run follows the host protocol of the splitter filter:
//   1. request a header capture and stream super frames until the capture has taken place;
//   2. build the output format block from the captured parameters and the output format;
//   3. go back to the start of the input and stream it to the end into the sink;
//   4. when a super frame's header changes the audio format (host/jobs/format_change.h): capture
//      again from it, build the new format block, and go on from that super frame with the
//      output changed over (OutputSession::ChangeFormat).
// The graph driver does this with the filter in a graph, the --fast driver with the core alone;
// both hand the sink the same samples.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/jobs/event_log.h"
#include "host/jobs/format_change.h"
#include "host/jobs/segment_files.h"
#include "host/jobs/silence_detector.h"
#include "host/jobs/split_stats.h"
#include "host/pad/pad_outputs.h"
#include "host/sinks/audio_sink.h"
#include "host/sinks/output_file.h"
#include "input/source/super_frame_source.h"

namespace korvo::host {

// Told how far the output pass has come, on the thread that runs the job, so that a host program
// can draw it (korvo-split's progress line).
class JobProgress {
  public:
    virtual ~JobProgress() = default;
    // `consumed` and `total` are input bytes (`total` < 0: unknown).
    virtual void Update(std::int64_t consumed, std::int64_t total, std::int64_t superFrames) = 0;
    // The output pass has ended, however it ended.
    virtual void Done() = 0;
    // The audio format changed, and the output goes on with it (already in `change.output`).
    virtual void FormatChanged(const FormatChange& change) { (void)change; }
    // The dynamic label changed (UTF-8; empty: removed). On the same thread as Update.
    virtual void Label(const std::string& text) { (void)text; }
};

// --segment: the output cut into clock-aligned files (host/jobs/segment_files.h).
struct SegmentSettings {
    int seconds = 0;         // 0: one output, as outputPath says
    std::string serviceDir;  // DIR/<SId>-<slug>: the segments go into its day folders
    std::string extension;   // of the audio files: ".m4a"
    // Where --keep and --keep-size look: the service folders under DIR; empty: serviceDir alone
    // (one service, whose folder stands beside other files).
    std::string retentionRoot;
    double keepDays = 0;          // 0: no age limit
    std::uint64_t keepBytes = 0;  // 0: no size limit
    // The first super frame's time, ms since 1970-01-01 UTC (the ensemble's, when it sends it);
    // unset: the wall clock for a live input, else the stream's time from 1970-01-01 00:00.
    std::optional<std::int64_t> originMs;
    bool live = false;  // the input is live (as liveInput, for the ensemble's services)
    // Told one line for the user (a killed run's file handled, a segment removed); may be unset.
    std::function<void(const std::string& line)> notice;
};

struct JobSettings {
    std::string outputPath = "-";
    Container container = Container::kRaw;
    std::uint32_t outputFormat = 3;  // passed on as it is; the splitter uses the low 8 bits
    bool payload = true;
    bool dump = false;      // "AudioStream.aac" in the current directory, as the splitter writes it
    std::string dlsPath;    // --dls: the label changes as JSON Lines; empty: none
    std::string slidesDir;  // --slides: the slideshow's files and slides.jsonl; empty: none
    JobProgress* progress = nullptr;  // not owned; null: nothing is told
    // Says why a part's path (a second WAV or M4A after a format change) must not be written, in
    // one line (it is the input, the statistics or the dump); empty: it may. Unset: any may.
    std::function<std::string(const std::string& path)> checkPartPath;
    // WAV only: every part converted to this rate and channel count, in one file.
    std::optional<PcmFormat> pcm;
    // Whether a change of the audio format changes the output over (step 4 below); off, the
    // samples after it go on into the output as it is.
    bool followFormatChanges = true;
    // The input arrives as it is made: each sample reaches the output at once (as it does
    // whenever the output is no regular file), instead of when the write buffer is full.
    bool liveInput = false;
    // With segment.seconds > 0 the output is the segments' files; outputPath is not written, and
    // the label file and slide folder are asked for by dlsPath and slidesDir being non-empty.
    SegmentSettings segment;
    // --events: the log the output's events go to (not owned; null: none), and the service's
    // name in its lines.
    EventLog* events = nullptr;
    std::string eventService;
    // --silence: how long the loudness must stay below -60 LUFS for a silence event.
    double silenceSeconds = 10;
    // Told at the end of the output pass: the super frames of the stream's time after the last
    // sample that the run still spans (a --duration that ends in a gap), kept as the output's
    // last gap. Unset: none.
    std::function<std::int64_t()> timeAfterLast;
    // The broadcast time (FIG 0/10) of the first super frame, ms since 1970-01-01 UTC, when the
    // ensemble sends it: the events' and, with segments, the labels' and slides' "utc".
    std::optional<std::int64_t> broadcastOriginMs;
};

// --segment, at the stream's first frame: a killed run's leftovers in segment.serviceDir handled
// (each told to segment.notice), then the clock the segments follow, from the first of
// segment.originMs, broadcastOriginMs, the wall clock for a live input, else 1970-01-01 00:00.
SegmentClock StartSegmentClock(const JobSettings& settings);
// --keep, --keep-size at a segment boundary: the oldest segments removed, as the clock says at
// `nowMs` (each told to segment.notice). Nothing without either.
void ApplyKeep(const JobSettings& settings, std::int64_t nowMs);

// The output side of a run. The output file is created only by Begin, once a capture has shown
// that the input holds audio, so a failed run leaves no empty file behind. Every sample also goes
// to the PAD outputs (host/pad/pad_outputs.h), which decode the programme-associated data of its
// access units.
//
// Threads: Begin, Write, SuperFramesLost and Finish from one thread at a time, never at once;
// TakeLabelChange from any thread.
class OutputSession {
  public:
    explicit OutputSession(const JobSettings& settings);

    // Creates the output file and the PAD outputs, and only when all of them could be made
    // empties those that were there before; then opens the sink with `formatBlock`. False with
    // Error() set; when an output could not be made, no file was emptied, none created stays,
    // and Begun() is false.
    bool Begin(std::span<const std::uint8_t> formatBlock);
    // One output sample, as the splitter delivers it, with its access units' lengths, after
    // `lostBefore` super frames of time without a sample (host/jobs/time_line.h); handed to the
    // kernel at once when the input is live or the output is a pipe (or any file that is not
    // regular).
    bool Write(std::span<const std::uint8_t> sample, std::int64_t startTime, bool hasTime,
               std::span<const std::int32_t> unitLengths, std::int64_t lostBefore);
    // Super frames were lost (dropped by the splitter, or by the source) before the next sample:
    // the PAD decoder does not join data across them.
    void SuperFramesLost() { pad.SuperFramesLost(); }
    // The audio format changes with the next sample to `formatBlock`'s. Raw and LOAS go on in
    // the same output; WAV and M4A finish the current file (complete, as Finish leaves it) and
    // go on in the next part, PartPath(outputPath, 2, 3, ...). False with Error() when no part
    // can follow: the output is no regular file (a pipe or a device takes one WAV or M4A only),
    // checkPartPath refuses the name, or it cannot be created; what was written stays complete.
    bool ChangeFormat(std::span<const std::uint8_t> formatBlock);
    // Completes and closes the output. False with Error() set when anything could not be written.
    bool Finish();
    // Where the samples go now: the output path, or the current part's.
    const std::string& CurrentPath() const { return currentPath; }
    // What all parts hold (PCM rate and channels: of the last).
    SinkTotals Totals() const;

    // Counts one sample of the output pass on the thread that reads the source, when the
    // splitter has passed it and before it is written (the graph writes on a thread of its
    // own); Accepted() reads the count from any thread.
    void CountAccepted() { accepted.fetch_add(1, std::memory_order_acq_rel); }
    std::int64_t Accepted() const { return accepted.load(std::memory_order_acquire); }

    bool Begun() const { return begun; }
    // True once a write found the output pipe closed by its reader (EPIPE): the run ends there,
    // and that is no failure of the run.
    bool OutputClosed() const { return file.ErrorNumber() == EPIPE; }
    const std::string& Error() const { return error; }
    const AudioSink& Sink() const { return *sink; }
    // The PAD decoder's counts; final once Finish has returned.
    const korvo::pad::PadStats& PadStatistics() const { return pad.Stats(); }
    // The dynamic label's text, when it changed since the last call.
    bool TakeLabelChange(std::string& text) { return pad.TakeLabelChange(text); }

  private:
    bool Segmented() const { return clock.has_value(); }
    bool OpenSegment(std::int64_t firstIndex, bool first);
    bool NextSegment(std::int64_t firstIndex);
    bool PlaceCurrentSegment();
    // One line to --events about super frame `index`.
    void Event(const std::string& event, std::int64_t index, const std::string& fields = {});
    std::optional<std::int64_t> BroadcastMs(std::int64_t index) const;
    // The "utc" and "received_utc" of the PAD lines, for a logging run (--segment, --events).
    std::function<std::string()> TimeFields();

    JobSettings settings;
    // --segment: the clock, the super frames so far, the segment being written.
    std::optional<SegmentClock> clock;
    std::int64_t superFrames = 0;  // the output's super frames so far, gaps included
    std::int64_t segmentIndex = 0;
    SegmentPaths segmentPaths;
    bool segmentPlaced = true;
    std::vector<std::uint8_t> formatBlock;
    std::unique_ptr<SilenceDetector> silence;  // with --events
    OutputFile file;
    std::unique_ptr<AudioSink> sink;
    SinkTotals earlierParts;
    bool sinkCounted = false;  // the sink's part is finished and in earlierParts
    int part = 1;
    std::string currentPath;
    PadOutputs pad;
    bool begun = false;
    bool flushEachSample = false;
    std::string error;
    std::atomic<std::int64_t> accepted{0};
};

// Exit codes of a run.
enum class JobResult {
    kOk,
    kInterrupted,   // SIGINT/SIGTERM/SIGHUP: the output is complete up to that point
    kOutputClosed,  // the output pipe's reader went away; the other outputs are complete
    kFailed,        // message in the error text
};

// Runs the --fast driver: the source's super frames through a SuperFrameParser into `output`.
// Fills `stats` with the counts of the output pass (also when interrupted or failing part-way).
JobResult RunFast(korvo::input::SuperFrameSource& source, const JobSettings& settings,
                  OutputSession& output, SplitStats& stats, std::string& error);

// The same run in steps, for a thread that carries several streams over sources that do not
// wait: each Step goes on until the source gives ReadResult::kPending (nullopt: step again once
// it has more) or the run has ended (its result, `stats` filled as RunFast fills them). A source
// that waits ends the run in one Step. Every argument must outlive the run.
class FastRun {
  public:
    FastRun(korvo::input::SuperFrameSource& source, const JobSettings& settings,
            OutputSession& output, SplitStats& stats);
    ~FastRun();
    FastRun(const FastRun&) = delete;
    FastRun& operator=(const FastRun&) = delete;

    std::optional<JobResult> Step(std::string& error);

  private:
    struct State;
    std::unique_ptr<State> state;
};

// The access units per super frame of the stream's layout (0 when unknown).
int AccessUnitsPerSuperFrame(const korvo::input::StreamInfo& info);

}  // namespace korvo::host
