#pragma once
// The statistics of one run, written as JSON with --stats:
//
//   { "input":        { "bytes", "eti_frames", "eti_gaps", "duplicate_frames",
//                       "reordered_frames", "late_frames", "stray_frames", "discontinuities" },
//     "service":      { "label", "sid", "subchannel", "chosen_by_default" },   (ETI-NI only)
//     "super_frames": { "found", "firecode_failures", "rs_corrected_symbols",
//                       "rs_uncorrectable_codewords", "accepted", "rejected", "missing" },
//     "output":       { "samples", "access_units", "bytes", "duration_seconds",
//                       "lost_seconds" },
//     "format":       { "sample_rate", "channels", "sbr", "ps",
//                       "layout": { "access_units_per_super_frame", "dac_rate" },
//                       "bitrate_kbps" },
//     "pad":          { "access_units_with_pad", "labels", "dl_plus_tags", "slides_complete",
//                       "slides_repeated", "slides_incomplete", "data_group_crc_failures",
//                       "data_groups_cut", "data_groups_open_at_end" },
//     "changes":      [ { "super_frame", "at_seconds", "output", "format": { "sample_rate",
//                         "channels", "sbr", "ps", "layout": { ... } } }, ... ],
//     "network":      { "reconnects", "datagrams" }                  (tcp:// and udp:// only)
//     "edi":          { "af_packets", "af_crc_failures", "seq_gaps", "pft_fragments",
//                       "pft_header_failures", "fec_recovered_fragments", "packets_given_up",
//                       "pft_out_of_window", "tag_overruns" }            (EDI input only)
//     "rf":           { "snr_db", "carrier_offset_hz", "clock_offset_ppm", "sync_losses",
//                       "fibs", "fib_crc_failures", "ber_before_viterbi",
//                       "transmission_frames", "transmission_frames_lost", "dropped_samples",
//                       "signal_seconds", "first_frame_seconds" (of signal before the first
//                       ETI-NI frame), "tii": [ { "main", "sub", "level_db",
//                       "delay_us" }, ... ] }                          (I/Q input only) }
//
// Counts are those of the pass that produced the output (the short capture pass before it is not
// counted). "eti_gaps" counts the losses of up to 2 s by the frame counter (which leave their
// time), "discontinuities" the jumps of the counter that are no loss (a spliced recording, a sender
// that started over: no time for them); frames seen again, put back in order, too late to be, or
// lone strays far from the counter are counted as such (input/eti/frame_order.h). "service" names
// the sub-channel read: its label (null when the FIC gave none), SId
// as a hex string ("0xF001", null when unknown), sub-channel, and whether it was taken because
// nothing was selected. "samples" and "bytes" are what the splitter delivered; "access_units"
// and "duration_seconds" what the output holds (RecordOutput): the units written (the decoder's
// for WAV, LOAS and M4A, which leave out what it cannot read) and their audio, for WAV the PCM
// frames written. "missing" counts the super frames the input lacks by its time line (ETI frame
// counter, file offsets); "lost_seconds" the time of the super frames missing or rejected
// between the first sample and the last, which WAV keeps as silence and M4A as time (and
// "duration_seconds" then includes), while raw and LOAS hold only what was delivered. The format
// fields come from the first super frame's header: sample_rate is the audio's output rate (48000 or
// 32000 Hz, SBR included), channels the coded channel count. Each change of the audio format
// (host/jobs/format_change.h) is one entry of "changes", in order: where it happened (the super
// frame by its position in the stream's time, and that time), the output that holds what follows
// (the same, or a WAV or M4A part) and the new format, as "format" gives the first. The pad counts
// are the PAD decoder's over the units written: labels are the changes reported, removals included;
// slides_complete includes repetitions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/jobs/format_change.h"
#include "host/sinks/audio_sink.h"
#include "host/sinks/mp2_sink.h"
#include "input/source/mpeg_audio_source.h"
#include "input/source/super_frame_source.h"
#include "pad/pad_decoder.h"
#include "rf/receiver.h"

namespace korvo::host {

struct SplitStats {
    korvo::input::SourceTotals input;  // of the output pass
    korvo::input::StreamInfo stream;
    std::int64_t accepted = 0;            // super frames the splitter passed
    std::int64_t rejected = 0;            // super frames it dropped
    std::int64_t missing = 0;             // super frames the input lacks (host/jobs/time_line.h)
    std::int64_t lostSuperFrames = 0;     // of time between the first and the last sample
    std::int64_t samples = 0;             // output samples, empty ones included
    std::int64_t accessUnits = 0;         // access units delivered with payload
    std::int64_t bytes = 0;               // access-unit bytes delivered
    bool serviceChosenByDefault = false;  // no sub-channel or service was asked for
    // What the output holds, from RecordOutput.
    std::int64_t writtenUnits = 0;
    double writtenSeconds = 0.0;
    std::vector<FormatChange> changes;
    korvo::pad::PadStats pad;              // over the units written
    std::optional<korvo::rf::RfStats> rf;  // I/Q input: the signal, at the end of the run
};

// Takes what the finished output holds from its sink's totals: for raw output every delivered
// unit, for the others the units the sink wrote; the seconds the sink counted (the units' time,
// kept gaps included; for WAV the PCM frames written).
void RecordOutput(SplitStats& stats, Container container, const SinkTotals& totals);

// The counts above as one JSON document (two-space indent, newline at the end). Labels that are
// not valid UTF-8 are written with replacement characters rather than failing.
std::string StatsToJson(const SplitStats& stats);

// Writes StatsToJson to `path`, or to stdout for "-". False with `error` set when the file cannot
// be written completely.
bool WriteStats(const SplitStats& stats, const std::string& path, std::string& error);

// A DAB (MPEG Layer II) service's counts.
struct MpegStats {
    korvo::input::MpegSourceTotals input;
    korvo::input::MpegStreamInfo stream;
    MpegSinkTotals output;
    korvo::pad::PadStats pad;  // over the frames written
};

// One service of a run over several (or of any run that writes a DAB service).
struct ServiceStats {
    std::optional<std::uint32_t> serviceId;  // none for a sub-channel that no service names
    std::string label;
    int subchannelId = -1;
    korvo::input::ServiceKind kind = korvo::input::ServiceKind::kDabPlus;
    std::string status;      // "written", "no audio" or "failed"
    std::string message;     // why, for the last two
    std::string file;        // the output, when one was created
    SplitStats superFrames;  // DAB+
    MpegStats mpeg;          // DAB
};

struct EnsembleStats {
    // Bytes, ETI frames and gaps of the one read; its transport's and EDI layers' counts.
    korvo::input::SourceTotals input;
    std::string inputName;  // the path or address; a tcp:// or udp:// one has "network"
    korvo::input::InputFormat inputFormat = korvo::input::InputFormat::kEti;  // kEdi has "edi"
    std::string ensembleLabel;
    std::optional<std::uint16_t> ensembleId;
    std::vector<ServiceStats> services;
    std::optional<korvo::rf::RfStats> rf;  // I/Q input: "rf" as for one service
};

// The counts of a run over several services as one JSON document:
//
//   { "input":    { "bytes", "eti_frames", "eti_gaps", "duplicate_frames", ... as above },
//     "network":  { ... as above }                                 (tcp:// and udp:// only)
//     "edi":      { ... as above }                                         (EDI input only)
//     "rf":       { ... }                                              (I/Q input only)
//     "ensemble": { "label", "id" },
//     "services": [ { "sid", "label", "subchannel", "type": "DAB+" | "DAB", "status", "file",
//                     ("message",)
//                     DAB+: "super_frames", "output", "format" as for one service above;
//                     DAB:  "mpeg_frames": { "found", "crc_failures", "unprotected",
//                                            "sync_losses", "skipped_bytes" },
//                           "output": { "frames", "bytes", "duration_seconds", "concealed",
//                                       "pcm_frames" },
//                           "format": { "sample_rate", "channels", "mode", "bitrate_kbps" },
//                           "pad" as for one service above (its frames counted as units) },
//                   ... ] }
//
// "sid" is the SId and "id" the EId as hex strings, as --list and the file names show them
// ("0xF001", "0xCE15"; as for one service above): null for a sub-channel that no service names,
// or an ensemble without an EId. A service without audio has no sections. The input is read
// once for every service: its network and EDI counts are the document's, not a service's.
std::string EnsembleStatsToJson(const EnsembleStats& stats);
bool WriteEnsembleStats(const EnsembleStats& stats, const std::string& path, std::string& error);

// korvo-demod's statistics as one JSON document:
//
//   { "input":  { "name", "samples", "dropped_samples", "signal_seconds" },
//     "output": { "file", "eti_frames" },
//     "rf":     { ... as for korvo-split's I/Q input } }
std::string DemodStatsToJson(const std::string& input, const std::string& output,
                             std::uint64_t etiFrames, const korvo::rf::RfStats& rf);
bool WriteDemodStats(const std::string& input, const std::string& output, std::uint64_t etiFrames,
                     const korvo::rf::RfStats& rf, const std::string& path, std::string& error);

}  // namespace korvo::host
