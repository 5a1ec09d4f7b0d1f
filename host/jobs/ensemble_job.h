#pragma once
// Several services of one ensemble in one pass: korvo-split's --all and its runs with several
// services, both drivers, and any run that writes a DAB (MPEG Layer II) service.
//
//   EnsembleReader --> reader thread --> one ring of frames, read by every service (host/feed/)
//     DAB+ service, graph:  source pin (own thread) --> Korvo Splitter --> sink filter --> file
//     DAB+ service, --fast: a carrier thread: sync/RS --> SuperFrameParser (FastRun)  --> file
//     DAB service, graph:   worker thread: MPEG frame sync ------------------------> MP2 sink -->
//     file; --fast: on a carrier thread, the same
//
// With --fast a few carrier threads (one per 256 kbit/s of sub-channels, at most one per
// processor) each take their services in turns, in steps over sources that do not wait
// (host/feed/demuxed_sources.h), so that a small machine runs few threads beside the reader's;
// on a single processor the reader thread carries them itself.
//
// The graph is one: a CEnsembleSourceFilter with a pin per DAB+ service, a splitter and a sink
// per pin. The host protocol runs per branch as in the single-service graph: every splitter is
// asked for a capture, the graph runs until each has captured (or its stream ended), stops, every
// branch's output pin is reconnected for its captured format, and the graph runs from the start
// to the end. "From the start" needs no second read: each pin's source replays the super frames
// it delivered during the capture (RestartableSource), and the reader goes on where it was. Each
// splitter keeps its own pace, on its own pin's thread, so the run takes as long as its slowest
// branch.
//
// A DAB service has no splitter (the splitter is DAB+ only): its worker takes the MPEG frames
// from the service's queue and writes them to its sink, the same in both drivers, from the first
// frame on (there is nothing to capture).
//
// Services fail alone: one whose output cannot be written, or whose stream has no audio, gets its
// status and message and the others go on. The run as a whole fails only when the input cannot
// be read or the graph cannot be built.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <functional>

#include "host/jobs/graph_job.h"
#include "host/jobs/run_tally.h"
#include "host/jobs/split_job.h"
#include "host/jobs/split_stats.h"
#include "host/sinks/audio_sink.h"
#include "input/source/ensemble_reader.h"

namespace korvo::host {

// One stream and where it goes.
struct ServiceTask {
    korvo::input::EnsembleStream stream;
    std::string outputPath;
    Container container = Container::kWav;  // DAB services: kRaw (MP2 frames) or kWav
    // The PAD outputs (host/pad/pad_outputs.h) of this service; empty: none.
    std::string dlsPath;
    std::string slidesDir;
};

struct EnsembleJobSettings {
    // Completes the settings of each DAB+ service's output (--segment, --events) before it
    // starts; unset: as they are.
    std::function<void(const ServiceTask& task, JobSettings& output)> configureOutput;
    std::uint32_t outputFormat = 3;  // for every splitter, as in JobSettings
    bool payload = true;
    bool fast = false;  // the --fast driver; else the graph
    // --fast: the threads that carry the services besides the reader's; 0: the reader carries
    // them itself; unset: one per 256 kbit/s of sub-channels, at most one per processor (none on
    // a single processor). Never more than one per service.
    std::optional<std::size_t> threads;
    GraphOptions graph;               // the graph's splitter module
    JobProgress* progress = nullptr;  // told on the host thread; not owned
    std::optional<PcmFormat> pcm;     // the DAB+ services' WAV in this format (--pcm)
    // Every service ends after this span of the stream's time, the frames the input lacked
    // counted (< 0: no limit): a DAB+ service after `durationSuperFrames` super frames of its
    // output pass, a DAB service after `durationSeconds` of its frames' time line. Once every
    // service has ended, the reader stops too.
    std::int64_t durationSuperFrames = -1;
    double durationSeconds = -1;
    // Told once, on the host thread before the output pass, where each DAB+ service's counts
    // grow (in the order of the tasks; null for a DAB service); valid until the job returns.
    std::function<void(const std::vector<const TallyingSource*>&)> followCounts;
};

enum class ServiceStatus {
    kWritten,  // the output holds the service's audio (up to an interrupt)
    kNoAudio,  // the stream gave nothing to write; no output file was created
    kFailed,   // the output could not be written, or holds no audio; see the message
};

struct ServiceResult {
    ServiceStatus status = ServiceStatus::kWritten;
    std::string message;            // one line for kNoAudio and kFailed
    bool begun = false;             // the output file was created
    SplitStats superFrames;         // DAB+: the counts of the output pass
    TallyingSource::Counts counts;  // DAB+: its super frames, as a single run's summary counts
    SinkTotals sink;                // DAB+: the container's totals
    MpegStats mpeg;                 // DAB
};

// Runs every task over one read of `reader` (its first byte on). `results` gets one entry per
// task, in order. kFailed (with `error`) when the run as a whole failed: the input could not be
// read, a splitter or the graph could not be made; outputs already begun are completed all the
// same. kInterrupted after SIGINT/SIGTERM, every output complete up to there. `input` gets the
// input's counts (bytes read, ETI frames, gaps; the EDI layers' and the transport's).
JobResult RunEnsembleJob(std::unique_ptr<korvo::input::EnsembleReader> reader,
                         const std::vector<ServiceTask>& tasks, const EnsembleJobSettings& settings,
                         std::vector<ServiceResult>& results, korvo::input::SourceTotals& input,
                         std::string& error);

}  // namespace korvo::host
