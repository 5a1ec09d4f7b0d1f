#include "host/jobs/ensemble_job.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "filter/splitter_control.h"
#include "host/feed/demuxed_sources.h"
#include "host/feed/ensemble_demux.h"
#include "host/graph/audio_sink_filter.h"
#include "host/graph/ensemble_source_filter.h"
#include "host/graph/graph_support.h"
#include "host/graph/splitter_loader.h"
#include "host/jobs/restartable_source.h"
#include "host/jobs/stop_signal.h"
#include "host/pad/pad_outputs.h"
#include "host/sinks/mp2_sink.h"
#include "host/sinks/output_file.h"
#include "platform/dshow_types.h"
#include "platform/filter_graph.h"

using korvo::input::ReadResult;
using korvo::input::ServiceKind;

namespace {

// How often the host looks at the branches, the signal flag and the progress.
constexpr DWORD kPollMs = 20;

bool IsMpeg(const ServiceTask& task) {
    return task.stream.kind == ServiceKind::kDabMpegAudio;
}

std::string NoAudioText(const korvo::input::EnsembleStream& stream) {
    return stream.kind == ServiceKind::kDabMpegAudio
               ? "no MPEG Layer II frame in the whole input"
               : "no DAB+ super frame passes the firecode in the whole input";
}

// Sorts a finished DAB+ stream into written, without audio or failed, as korvo-split judges a
// single service.
void JudgeSuperFrames(const ServiceTask& task, const OutputSession& output, JobResult run,
                      const std::string& error, ServiceResult& result) {
    result.begun = output.Begun();
    if (output.Begun()) {
        result.sink = output.Totals();
        RecordOutput(result.superFrames, task.container, result.sink);
    }
    if (run == JobResult::kFailed) {
        const bool noSync = !output.Begun() && result.superFrames.input.superFrames == 0;
        result.status = noSync ? ServiceStatus::kNoAudio : ServiceStatus::kFailed;
        result.message = noSync ? NoAudioText(task.stream) : error;
        return;
    }
    if (run == JobResult::kInterrupted || !output.Begun()) {
        return;
    }
    if (result.superFrames.accepted == 0) {
        result.status = ServiceStatus::kFailed;
        result.message = "no super frame passed its access-unit CRC check, so " + task.outputPath +
                         " holds no audio";
    } else if (result.sink.undecodable > 0 && result.sink.decodedUnits == 0) {
        result.status = ServiceStatus::kFailed;
        result.message = "the AAC decoder could not read any access unit, so " + task.outputPath +
                         " holds no audio";
    }
}

// A DAB service from its queue to its sink, until the end of the input, a failure or a stop
// signal. The same in both drivers.
JobResult RunMpegTask(const ServiceTask& task, ShareQueue& queue, ServiceResult& result) {
    DemuxedMpegSource source(queue, task.stream.mpeg);
    OutputFile file;
    const std::unique_ptr<MpegAudioSink> sink = MakeMpegAudioSink(task.container, file);
    // The PAD at the end of every frame: counted always, written where the task asks.
    PadOutputs pad(PadSettings{task.dlsPath, task.slidesDir});
    std::int64_t losses = 0;  // of the source, as last seen
    JobResult run = JobResult::kOk;
    std::string error;
    std::span<const std::uint8_t> frame;
    korvo::input::MpegFrameStats stats;
    while (sink != nullptr) {
        if (StopRequested()) {
            run = JobResult::kInterrupted;
            break;
        }
        const ReadResult r = source.Next(&frame, &stats);
        if (r == ReadResult::kEnd) {
            break;
        }
        if (r == ReadResult::kError) {
            run = StopRequested() ? JobResult::kInterrupted : JobResult::kFailed;
            error = "cannot read " + task.stream.mpeg.name;
            break;
        }
        if (!result.begun) {
            // The file comes with the first frame, so a stream without any leaves none behind.
            // The PAD outputs come first: one that cannot be made leaves the audio file as it was.
            result.begun = true;
            if (!pad.Begin()) {
                run = JobResult::kFailed;
                error = pad.Error();
                break;
            }
            if (!file.Open(task.outputPath)) {
                run = JobResult::kFailed;
                error = file.Error();
                break;
            }
            if (!sink->Open(stats.header)) {
                run = JobResult::kFailed;
                error = sink->Error();
                break;
            }
        }
        if (!sink->Write(frame, stats.header, stats.crc)) {
            run = JobResult::kFailed;
            error = sink->Error();
            break;
        }
        const std::int64_t lossesNow = source.Totals().etiLostFrames + source.Totals().syncLosses;
        if (lossesNow != losses) {
            losses = lossesNow;
            pad.SuperFramesLost();
        }
        const korvo::input::MpegAudioHeader& header = stats.header;
        const std::int64_t frameTicks =
            header.sampleRateHz > 0 ? 1152LL * 10000000 / header.sampleRateHz : 0;
        if (!pad.WriteMpegFrame(frame,
                                korvo::pad::MpegScfCrcBytes(header.sampleRateHz, header.bitrateKbps,
                                                            header.Channels()),
                                frameTicks)) {
            run = JobResult::kFailed;
            error = pad.Error();
            break;
        }
    }
    queue.Close();
    if (sink == nullptr) {
        run = JobResult::kFailed;
        error = "a DAB (MPEG Layer II) service is written as MP2 or WAV only";
    } else if (result.begun && !sink->Finish() && run != JobResult::kFailed) {
        run = JobResult::kFailed;
        error = sink->Error();
    }
    if (!pad.Finish() && run != JobResult::kFailed) {
        run = JobResult::kFailed;
        error = pad.Error();
    }
    result.mpeg.pad = pad.Stats();
    result.mpeg.input = source.Totals();
    result.mpeg.stream = source.Info();
    if (sink != nullptr) {
        result.mpeg.output = sink->Totals();
    }
    if (run == JobResult::kFailed) {
        result.status = ServiceStatus::kFailed;
        result.message = error;
    } else if (!result.begun && run == JobResult::kOk) {
        result.status = ServiceStatus::kNoAudio;
        result.message = NoAudioText(task.stream);
    }
    return run;
}

JobSettings SettingsOf(const ServiceTask& task, const EnsembleJobSettings& settings) {
    JobSettings js;
    js.outputPath = task.outputPath;
    js.container = task.container;
    js.outputFormat = settings.outputFormat;
    js.payload = settings.payload;
    // The multi-service graph has no change-over of the audio format for one of its services;
    // the --fast run keeps to the same, so that both give the same files.
    js.followFormatChanges = false;
    js.pcm = settings.pcm;
    js.dlsPath = task.dlsPath;
    js.slidesDir = task.slidesDir;
    return js;
}

// Worker threads, each running one task; the host waits for them all.
class Workers {
  public:
    ~Workers() { Join(); }

    // False when no thread could be started (the task then does not run).
    template <typename Body>
    bool Start(Body body) {
        {
            std::lock_guard<std::mutex> guard(lock);
            ++running;
        }
        try {
            threads.emplace_back([this, body]() mutable {
                body();
                {
                    std::lock_guard<std::mutex> guard(lock);
                    --running;
                }
                done.notify_all();
            });
        } catch (const std::system_error&) {
            std::lock_guard<std::mutex> guard(lock);
            --running;
            return false;
        }
        return true;
    }

    // True when all have ended; otherwise waits up to `ms` for that.
    bool WaitAll(int ms) {
        std::unique_lock<std::mutex> guard(lock);
        return done.wait_for(guard, std::chrono::milliseconds(ms), [this] { return running == 0; });
    }

    void Join() {
        for (std::thread& thread : threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
        threads.clear();
    }

  private:
    std::mutex lock;
    std::condition_variable done;
    int running = 0;
    std::vector<std::thread> threads;
};

// The per-service work that both drivers share: starts a worker for every DAB service.
bool StartMpegWorkers(const std::vector<ServiceTask>& tasks, EnsembleDemux& demux,
                      std::vector<ServiceResult>& results, Workers& workers,
                      std::atomic<bool>& anyInterrupted) {
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (!IsMpeg(tasks[i])) {
            continue;
        }
        ShareQueue& queue = demux.Queue(i);
        const bool started = workers.Start([&tasks, &results, &queue, &anyInterrupted, i] {
            if (RunMpegTask(tasks[i], queue, results[i]) == JobResult::kInterrupted) {
                anyInterrupted.store(true);
            }
        });
        if (!started) {
            queue.Close();
            results[i].status = ServiceStatus::kFailed;
            results[i].message = "cannot start a thread for it";
        }
    }
    return true;
}

// --- the --fast driver ----------------------------------------------------------------------

JobResult RunFastEnsemble(EnsembleDemux& demux, const std::vector<ServiceTask>& tasks,
                          const EnsembleJobSettings& settings,
                          std::vector<ServiceResult>& results) {
    std::atomic<bool> anyInterrupted{false};
    Workers workers;
    if (!demux.Start()) {
        return JobResult::kFailed;
    }
    StartMpegWorkers(tasks, demux, results, workers, anyInterrupted);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (IsMpeg(tasks[i])) {
            continue;
        }
        ShareQueue& queue = demux.Queue(i);
        const bool started = workers.Start([&, i, queueRef = &queue] {
            auto demuxed =
                std::make_unique<DemuxedSuperFrameSource>(*queueRef, tasks[i].stream.superFrames);
            RestartableSource source(std::move(demuxed));
            const JobSettings js = SettingsOf(tasks[i], settings);
            OutputSession output(js);
            std::string error;
            const JobResult run = RunFast(source, js, output, results[i].superFrames, error);
            queueRef->Close();
            results[i].superFrames.stream = source.Info();
            results[i].superFrames.input = source.Totals();
            JudgeSuperFrames(tasks[i], output, run, error, results[i]);
            if (run == JobResult::kInterrupted) {
                anyInterrupted.store(true);
            }
        });
        if (!started) {
            queue.Close();
            results[i].status = ServiceStatus::kFailed;
            results[i].message = "cannot start a thread for it";
        }
    }
    bool stopped = false;
    while (!workers.WaitAll(kPollMs)) {
        PollStopSignals();
        if (StopRequested() && !stopped) {
            demux.Stop();  // wakes the workers that wait for shares
            stopped = true;
        }
        if (settings.progress != nullptr) {
            settings.progress->Update(demux.ConsumedBytes(), demux.TotalBytes(),
                                      demux.EtiFrames() / 5);
        }
    }
    workers.Join();
    demux.Stop();
    if (settings.progress != nullptr) {
        settings.progress->Done();
    }
    return anyInterrupted.load() || StopRequested() ? JobResult::kInterrupted : JobResult::kOk;
}

// --- the graph driver -------------------------------------------------------------------------

struct Branch {
    std::size_t task = 0;  // index into the tasks
    std::unique_ptr<RestartableSource> source;
    std::unique_ptr<OutputSession> output;
    SplitterInstance splitter;
    ISplitterControl* control = nullptr;
    CAudioSinkFilter* sink = nullptr;
    IPin* splitterIn = nullptr;
    IPin* splitterOut = nullptr;
    bool captured = false;
};

// Everything the graph holds, released in reverse order on every way out.
struct EnsembleGraph {
    CFilterGraph* graph = nullptr;
    CEnsembleSourceFilter* source = nullptr;
    std::vector<Branch> branches;

    ~EnsembleGraph() {
        if (graph != nullptr) {
            graph->Stop();
        }
        for (Branch& b : branches) {
            SafeRelease(b.splitterIn);
            SafeRelease(b.splitterOut);
            SafeRelease(b.control);
        }
        SafeRelease(graph);  // disconnects and releases its filters
        for (Branch& b : branches) {
            SafeRelease(b.sink);
            SafeRelease(b.splitter.filter);
        }
        SafeRelease(source);
    }
};

enum class Wait { kDone, kInterrupted };

// Runs until every branch is done (`untilCaptured`: has captured or ended; else: ended), or a
// stop signal arrives.
Wait WaitForBranches(EnsembleGraph& g, EnsembleDemux& demux, bool untilCaptured,
                     JobProgress* progress) {
    for (;;) {
        PollStopSignals();
        if (StopRequested()) {
            return Wait::kInterrupted;
        }
        bool all = true;
        for (std::size_t i = 0; i < g.branches.size(); ++i) {
            Branch& b = g.branches[i];
            if (untilCaptured && !b.captured) {
                LONG captured = 0;
                b.control->GetHeaderCaptured(&captured);
                b.captured = captured == 1;
            }
            const bool done =
                g.source->Pin(static_cast<int>(i)).Finished() || (untilCaptured && b.captured);
            all = all && done;
        }
        if (all) {
            return Wait::kDone;
        }
        // The events only pace the wait: each branch's end is seen on its pin.
        CFilterGraph::Event event{};
        g.graph->GetEvent(&event, kPollMs);
        if (progress != nullptr) {
            progress->Update(demux.ConsumedBytes(), demux.TotalBytes(), demux.EtiFrames() / 5);
        }
    }
}

JobResult RunGraphEnsemble(EnsembleDemux& demux, const std::vector<ServiceTask>& tasks,
                           const EnsembleJobSettings& settings, std::vector<ServiceResult>& results,
                           std::string& error) {
    ComScope com;
    EnsembleGraph g;
    std::atomic<bool> anyInterrupted{false};
    Workers workers;
    // Whatever happens, the reader and the DAB workers end before the results are read.
    struct Teardown {
        EnsembleDemux& demux;
        Workers& workers;
        bool normalEnd = false;
        ~Teardown() {
            if (!normalEnd) {
                demux.Stop();  // a worker waiting for shares learns that none follow
            }
            workers.Join();
            demux.Stop();
        }
    } teardown{demux, workers};

    std::vector<CEnsembleSourceFilter::Stream> streams;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (IsMpeg(tasks[i])) {
            continue;
        }
        Branch& b = g.branches.emplace_back();
        b.task = i;
        b.source = std::make_unique<RestartableSource>(
            std::make_unique<DemuxedSuperFrameSource>(demux.Queue(i), tasks[i].stream.superFrames));
        b.output = std::make_unique<OutputSession>(SettingsOf(tasks[i], settings));
        streams.push_back({b.source.get(), &demux.Queue(i)});
    }

    if (!g.branches.empty()) {
        g.graph = CFilterGraph::Create();
        g.source = CEnsembleSourceFilter::Create(streams);
        if (g.graph == nullptr || g.source == nullptr) {
            error = "out of memory while building the graph";
            return JobResult::kFailed;
        }
        HRESULT hr = g.graph->AddFilter(g.source, L"source");
        for (std::size_t n = 0; n < g.branches.size() && SUCCEEDED(hr); ++n) {
            Branch& b = g.branches[n];
            if (!CreateSplitter(settings.graph.modulePath, b.splitter, error)) {
                return JobResult::kFailed;
            }
            if (FAILED(b.splitter.filter->QueryInterface(IID_ISplitterControl,
                                                         reinterpret_cast<void**>(&b.control)))) {
                error =
                    "the splitter from " + b.splitter.origin + " does not offer ISplitterControl";
                return JobResult::kFailed;
            }
            b.sink = CAudioSinkFilter::Create(b.output.get(),
                                              &g.source->Pin(static_cast<int>(n)).AccessUnits());
            b.splitterIn = FindPin(b.splitter.filter, PINDIR_INPUT);
            b.splitterOut = FindPin(b.splitter.filter, PINDIR_OUTPUT);
            if (b.sink == nullptr || b.splitterIn == nullptr || b.splitterOut == nullptr) {
                error = "cannot build the graph's branch for " + tasks[b.task].outputPath;
                return JobResult::kFailed;
            }
            const std::wstring number = std::to_wstring(n + 1);
            hr = g.graph->AddFilter(b.splitter.filter, (L"Korvo Splitter " + number).c_str());
            if (SUCCEEDED(hr)) {
                hr = g.graph->AddFilter(b.sink, (L"sink " + number).c_str());
            }
            if (SUCCEEDED(hr)) {
                hr = g.graph->Connect(&g.source->Pin(static_cast<int>(n)), b.splitterIn);
            }
            if (SUCCEEDED(hr)) {
                hr = g.graph->Connect(b.splitterOut, b.sink->InputPin());
            }
            // The host protocol: format and payload first, then a capture from the first
            // verified header.
            b.control->SetOutputFormat(static_cast<LONG>(settings.outputFormat));
            b.control->SetPayloadEnabled(settings.payload ? 1 : 0);
            b.control->RequestHeaderCapture(1);
        }
        if (FAILED(hr)) {
            error =
                "cannot build the graph source -> Korvo Splitter -> sink (" + HresultHex(hr) + ")";
            return JobResult::kFailed;
        }
    }

    if (!demux.Start()) {
        error = "cannot start the thread that reads the input";
        return JobResult::kFailed;
    }
    StartMpegWorkers(tasks, demux, results, workers, anyInterrupted);

    if (!g.branches.empty()) {
        // The capture pass: until every splitter has captured (or its stream ended first).
        HRESULT hr = g.graph->Run();
        if (FAILED(hr)) {
            error = "cannot start the graph (" + HresultHex(hr) + ")";
            return JobResult::kFailed;
        }
        const Wait captured = WaitForBranches(g, demux, true, nullptr);
        g.graph->Stop();
        if (captured == Wait::kInterrupted) {
            return JobResult::kInterrupted;
        }
        for (Branch& b : g.branches) {
            // A stream that ended right after its first super frame may have captured after the
            // look at its flag: stopped, the flag is final.
            LONG flag = 0;
            b.control->GetHeaderCaptured(&flag);
            b.captured = flag == 1;
        }
        // Reconnect each captured branch for its captured format, then go back to the start.
        for (Branch& b : g.branches) {
            if (!b.captured) {
                continue;
            }
            g.graph->DisconnectBoth(b.splitterOut);
            hr = g.graph->Connect(b.splitterOut, b.sink->InputPin());
            if (FAILED(hr)) {
                error = "cannot reconnect the splitter's output (" + HresultHex(hr) + ")";
                return JobResult::kFailed;
            }
        }
        if (!g.source->SeekToStart()) {
            error = "cannot go back to the start of " + demux.Reader().Name();
            return JobResult::kFailed;
        }
        for (Branch& b : g.branches) {
            if (b.captured && !b.sink->BeginOutput()) {
                results[b.task].status = ServiceStatus::kFailed;
                results[b.task].message = b.output->Error();
            }
        }
        hr = g.graph->Run();
        if (FAILED(hr)) {
            error = "cannot start the graph (" + HresultHex(hr) + ")";
            return JobResult::kFailed;
        }
        const Wait done = WaitForBranches(g, demux, false, settings.progress);
        g.graph->Stop();
        if (done == Wait::kInterrupted) {
            anyInterrupted.store(true);
        }
    }
    if (!anyInterrupted.load()) {
        // The DAB services run on without the graph; wait for them as for the branches.
        while (!workers.WaitAll(kPollMs)) {
            PollStopSignals();
            if (StopRequested()) {
                anyInterrupted.store(true);
                break;
            }
            if (settings.progress != nullptr) {
                settings.progress->Update(demux.ConsumedBytes(), demux.TotalBytes(),
                                          demux.EtiFrames() / 5);
            }
        }
    }
    teardown.normalEnd = !anyInterrupted.load();
    if (settings.progress != nullptr) {
        settings.progress->Done();
    }

    for (std::size_t n = 0; n < g.branches.size(); ++n) {
        Branch& b = g.branches[n];
        CSuperFrameStreamPin& pin = g.source->Pin(static_cast<int>(n));
        ServiceResult& result = results[b.task];
        SplitStats& stats = result.superFrames;
        stats.stream = b.source->Info();
        stats.input = b.source->Totals();
        stats.samples = b.sink->Samples();
        stats.accepted = b.sink->Samples();
        stats.rejected = pin.Delivered() - b.sink->Samples();
        stats.accessUnits = b.sink->PayloadSamples() * AccessUnitsPerSuperFrame(stats.stream);
        stats.bytes = b.sink->Bytes();
        if (result.status == ServiceStatus::kFailed) {
            b.output->Finish();
            continue;  // its output could not be begun
        }
        JobResult run = anyInterrupted.load() ? JobResult::kInterrupted : JobResult::kOk;
        std::string branchError;
        if (!b.captured) {
            run = JobResult::kFailed;
            branchError = pin.ReadFailed() ? "cannot read " + demux.Reader().Name() : "";
        } else if (b.sink->WriteFailed()) {
            run = JobResult::kFailed;
            branchError = b.output->Error();
        } else if (pin.ReadFailed() && run != JobResult::kInterrupted) {
            run = JobResult::kFailed;
            branchError = "cannot read " + demux.Reader().Name();
        }
        if (!b.output->Finish() && run != JobResult::kFailed) {
            run = JobResult::kFailed;
            branchError = b.output->Error();
        }
        JudgeSuperFrames(tasks[b.task], *b.output, run, branchError, result);
    }
    return anyInterrupted.load() || StopRequested() ? JobResult::kInterrupted : JobResult::kOk;
}

}  // namespace

JobResult RunEnsembleJob(std::unique_ptr<korvo::input::EnsembleReader> reader,
                         const std::vector<ServiceTask>& tasks, const EnsembleJobSettings& settings,
                         std::vector<ServiceResult>& results, korvo::input::SourceTotals& input,
                         std::string& error) {
    // The reader thread takes SIGINT and SIGTERM, so that a blocking read of a pipe returns; the
    // host and the per-service threads only look at the flag.
    StopSignalRouting signals;
    std::vector<int> ids;
    std::vector<int> shareBytes;
    for (const ServiceTask& task : tasks) {
        ids.push_back(task.stream.service.subchannelId);
        shareBytes.push_back(task.stream.bytesPerFrame);
    }
    const std::string name = reader->Name();
    EnsembleDemux demux(std::move(reader), ids, shareBytes);
    results.assign(tasks.size(), ServiceResult{});
    JobResult result = settings.fast ? RunFastEnsemble(demux, tasks, settings, results)
                                     : RunGraphEnsemble(demux, tasks, settings, results, error);
    demux.Stop();
    if (settings.fast && result == JobResult::kFailed && error.empty()) {
        error = "cannot start the thread that reads the input";
    }
    input = korvo::input::SourceTotals{};
    input.inputBytes = demux.BytesRead();
    input.etiFrames = demux.Counters().frames;
    input.etiGaps = demux.Counters().gaps;
    input.etiLostFrames = demux.Counters().lostFrames;
    input.etiSyncLosses = demux.Counters().syncLosses;
    input.etiHeaderCrcErrors = demux.Counters().headerCrcErrors;
    input.etiMstCrcErrors = demux.Counters().mstCrcErrors;
    input.etiDuplicateFrames = demux.Counters().duplicateFrames;
    input.etiReorderedFrames = demux.Counters().reorderedFrames;
    input.etiLateFrames = demux.Counters().lateFrames;
    input.etiStrayFrames = demux.Counters().strayFrames;
    input.etiDiscontinuities = demux.Counters().discontinuities;
    if (result != JobResult::kFailed && demux.ReadFailed()) {
        if (StopRequested()) {
            result = JobResult::kInterrupted;
        } else {
            result = JobResult::kFailed;
            error = "cannot read " + name;
        }
    }
    return result;
}
