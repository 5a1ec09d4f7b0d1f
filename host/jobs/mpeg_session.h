#pragma once
// The output side of a DAB (MPEG Layer II) service: its frames into the MP2 or WAV sink
// (host/sinks/mp2_sink.h), the PAD at the end of each frame into the label file and slide folder,
// and with --segment the same clock-aligned files as a DAB+ service's (host/jobs/segment_files.h):
//
//   ETI frame (24 ms)   0   1   2  ...  k-1 | k  k+1 ...        the stream's time, lost ones
//   counted MPEG frame          f0  f1  f2 ...  ... | fk ...            (48 kHz: one per ETI frame)
//                                           ^ the frame whose middle is past the multiple begins
//                                             the next segment
//
// A frame's time is the start of the ETI frame it begins in (MpegFrameStats::position), on the
// clock the DAB+ services of the run use (from the time of the run's first ETI frame), so that a
// DAB and a DAB+ service cut at the same instant to within a super frame. MP2 segments joined are
// the unsegmented file byte for byte; a WAV's decoder goes on across the cut, so the segments'
// samples add up to the unsegmented WAV's.
//
// Threads: one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "host/jobs/split_job.h"
#include "host/sinks/mp2_sink.h"
#include "host/sinks/output_file.h"
#include "input/source/mpeg_audio_source.h"

namespace korvo::host {

class MpegOutputSession {
  public:
    // Of `settings`: outputPath, container (raw: .mp2, or WAV), dlsPath, slidesDir, segment,
    // events, eventService, broadcastOriginMs, liveInput.
    explicit MpegOutputSession(const JobSettings& settings);

    // Creates the outputs for the stream whose first frame is `first` (the PAD outputs first, so
    // that one that cannot be made leaves an earlier audio file as it was). False with Error();
    // Begun() is true from the call on.
    bool Begin(const korvo::input::MpegFrameStats& first);
    // One frame, in its segment. False with Error().
    bool Write(std::span<const std::uint8_t> frame, const korvo::input::MpegFrameStats& stats);
    // Frames were lost before the next: the PAD decoder does not join data across them.
    void FramesLost() { pad.SuperFramesLost(); }
    // Completes and closes every output (the last segment placed). False with Error().
    bool Finish();

    bool Begun() const { return begun; }
    bool Supported() const { return sink != nullptr; }
    const std::string& Error() const { return error; }
    MpegSinkTotals Totals() const { return sink ? sink->Totals() : MpegSinkTotals{}; }
    const korvo::pad::PadStats& PadStatistics() const { return pad.Stats(); }
    // The stream's time written so far in seconds: the frames' positions, the lost ETI frames
    // included (0 before the first frame).
    double StreamSeconds() const;
    // Where frame `next` would begin on that time, in seconds.
    double SecondsAt(const korvo::input::MpegFrameStats& next) const;

  private:
    bool Segmented() const { return clock.has_value(); }
    // ETI frames lost between the end of the stream written and `position`: an event, and their
    // time kept by the sink (WAV: silence).
    bool KeepGap(std::int64_t position);
    bool OpenSegment(std::int64_t segment, std::int64_t startMs, bool first);
    // The sink's cut has come (or the first segment begins): the finished segment placed, the
    // next one's audio file opened.
    bool ReopenAudio();
    void Event(const std::string& event, std::int64_t position, const std::string& fields = {});
    std::function<std::string()> TimeFields();

    JobSettings settings;
    OutputFile file;
    std::unique_ptr<MpegAudioSink> sink;
    PadOutputs pad;
    std::optional<SegmentClock> clock;
    std::int64_t segmentIndex = 0;
    SegmentPaths segmentPaths;            // the segment whose audio is written now
    SegmentPaths nextPaths;               // WAV: the next one's, until the sink's cut reaches it
    std::optional<SegmentPaths> closing;  // whose labels have moved on and audio not yet
    std::int64_t firstPosition = -1;
    std::int64_t endPosition = 0;  // ETI frames of the stream's time, from the first frame's on
    std::int64_t frameEti = 1;     // ETI frames per MPEG frame (2 at 24 kHz)
    bool begun = false;
    std::string error;
};

}  // namespace korvo::host
