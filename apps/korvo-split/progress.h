#pragma once
// What korvo-split tells the user on stderr besides errors and warnings:
//
//   the progress line, redrawn at most five times a second while the output pass runs, only when
//   stderr is a terminal:
//     Korvo 1  12.4 s of audio  35.0%  0 lost (RS)  1 rejected  48.1x real time  Morning Light
//   with the signal's SNR and carrier offset before the speed for an I/Q input:
//     Korvo 1  12.4 s of audio  0 lost (RS)  0 rejected  SNR 18.2 dB  -412 Hz  9.6x real time
//   ending with the current dynamic label, cut to what the terminal's width leaves (a live input
//   has no real-time factor: it comes at the pace it is sent); over several services, their totals
//   and the input's time:
//     12 services  2400.0 s of input  35.0%  0 lost (RS)  1 rejected  48.1x real time
//   and, once the run has ended, one summary line (one per service and one for their totals with
//   several):
//     Korvo 1: 27.6 s to x.wav, 230 super frames, 1 lost (RS), 0 rejected
//   (for a DAB service:  India 128: 14.4 s to x.mp2, 600 MP2 frames, 0 CRC failures)
//   Super frames missing from the input (by its time line) are named in both, when there are any:
//   "8 missing (0.96 s)".
//   and, whatever -q says, one line for each change of the audio format, when it happens:
//     korvo-split: at 12.0 s the audio changes to 48 kHz stereo, AAC LC, 6 access units per
//     super frame; continuing in x.2.wav
//
// The name is the service's label, else its sub-channel, else the input. "lost (RS)" appears only
// where RS correction runs (RS-protected input, --no-fec not given).

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "host/jobs/run_tally.h"
#include "host/jobs/split_job.h"
#include "host/jobs/split_stats.h"

// The name the messages give the stream `info` describes.
std::string StreamName(const korvo::input::StreamInfo& info);

class ProgressLine : public korvo::host::JobProgress {
  public:
    // Draws only when `enabled` and stderr is a terminal; otherwise every call does nothing.
    // `tally` (which must outlive this) gives the counts.
    ProgressLine(bool enabled, const korvo::host::TallyingSource& tally);
    // A line for a run over several services: `name` (e.g. "12 services"), the input done, the
    // totals of the services it follows (Follow) and the speed (none when `live`).
    ProgressLine(bool enabled, std::string name, bool live);
    ~ProgressLine() override;

    // `consumed` and `total` are input bytes (`total` < 0: unknown). The speed counts from the
    // first call, when the output pass starts.
    void Update(std::int64_t consumed, std::int64_t total, std::int64_t superFrames) override;
    // Clears the line, so that later messages start at the left edge.
    void Done() override;
    // The change's line (above), also when drawing is off; the progress line is drawn again.
    void FormatChanged(const korvo::host::FormatChange& change) override;
    // Shown from the next redraw on.
    void Label(const std::string& text) override;
    // Several services: the counts to add up (null entries are skipped); they must outlive the
    // drawing (until Done).
    void Follow(const std::vector<const korvo::host::TallyingSource*>& services);

  private:
    bool enabled;
    const korvo::host::TallyingSource* tally;  // null: several services
    std::vector<const korvo::host::TallyingSource*> services;
    std::string name;
    bool live = false;
    bool rsCorrection = false;
    bool drawn = false;
    bool started = false;
    std::string label;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point lastDraw;
};

// The summary line (no "korvo-split: " prefix, no newline) of a run whose output `outputPath`
// ("-": stdout) holds `seconds` of audio, its parts included; ", 8 missing (0.96 s)" when super
// frames were missing from the input; ", 1 format change" when the audio format changed. For the
// totals of several services `info` names them ("12 services"), and rsEnabled says whether RS
// ran on any.
std::string SummaryLine(const korvo::input::StreamInfo& info,
                        const korvo::host::TallyingSource::Counts& counts, double seconds,
                        const std::string& outputPath, std::int64_t superFrameSyncLosses,
                        bool interrupted, std::size_t formatChanges = 0);

// The summary line of a DAB (MPEG Layer II) service `name` written to `outputPath`: the seconds of
// its frames written, their count and CRC failures, sync losses and frames muted when there were
// any.
std::string MpegSummaryLine(const std::string& name, const korvo::host::MpegStats& stats,
                            const std::string& outputPath, bool interrupted);
