#include "host/jobs/ensemble_job.h"

#include <sched.h>

#include <algorithm>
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
#include "host/jobs/mpeg_session.h"
#include "host/jobs/restartable_source.h"
#include "host/jobs/stop_signal.h"
#include "host/pad/pad_outputs.h"
#include "host/sinks/mp2_sink.h"
#include "host/sinks/output_file.h"
#include "platform/dshow_types.h"
#include "platform/filter_graph.h"

namespace korvo::host {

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

// A DAB service from its queue to its output (MpegOutputSession), until the end of the input,
// a failure or a stop signal, in steps over a source that does not wait (a thread carrying
// several streams), or in one over one that does. The same in both drivers.
class MpegRun {
  public:
    MpegRun(const ServiceTask& task, FrameRing::Consumer& queue, const JobSettings& output,
            double durationSeconds, ServiceResult& result, FrameRing::Wait wait)
        : task(task),
          queue(queue),
          source(queue, task.stream.mpeg, wait),
          session(output),
          durationSeconds(durationSeconds),
          result(result) {}

    // True once the run has ended, `result` filled; false when the source has nothing for now.
    bool Step() {
        if (ended) {
            return true;
        }
        if (!Frames()) {
            return false;
        }
        End();
        ended = true;
        return true;
    }
    JobResult Run() const { return run; }

  private:
    // The frames into the session; false when the source has nothing more for now.
    bool Frames() {
        std::span<const std::uint8_t> frame;
        korvo::input::MpegFrameStats stats;
        while (session.Supported()) {
            if (durationSeconds >= 0 && session.StreamSeconds() >= durationSeconds - 1e-9) {
                break;
            }
            if (StopRequested()) {
                run = JobResult::kInterrupted;
                break;
            }
            const ReadResult r = source.Next(&frame, &stats);
            if (r == ReadResult::kPending) {
                return false;
            }
            if (r == ReadResult::kEnd) {
                break;
            }
            if (r == ReadResult::kError) {
                run = StopRequested() ? JobResult::kInterrupted : JobResult::kFailed;
                error = "cannot read " + task.stream.mpeg.name;
                break;
            }
            // --duration counts the stream's time: a frame after a gap may begin past its end.
            if (durationSeconds >= 0 && session.Begun() &&
                session.SecondsAt(stats) >= durationSeconds - 1e-9) {
                break;
            }
            // The files come with the first frame, so a stream without any leaves none behind.
            if (!session.Begun() && !session.Begin(stats)) {
                run = JobResult::kFailed;
                error = session.Error();
                break;
            }
            const std::int64_t lossesNow =
                source.Totals().etiLostFrames + source.Totals().syncLosses;
            if (lossesNow != losses) {
                losses = lossesNow;
                session.FramesLost();
            }
            if (!session.Write(frame, stats)) {
                run = JobResult::kFailed;
                error = session.Error();
                break;
            }
        }
        return true;
    }

    void End() {
        queue.Close();
        result.begun = session.Begun();
        if (!session.Supported()) {
            run = JobResult::kFailed;
            error = "a DAB (MPEG Layer II) service is written as MP2 or WAV only";
        } else if (!session.Finish() && run != JobResult::kFailed) {
            run = JobResult::kFailed;
            error = session.Error();
        }
        result.mpeg.pad = session.PadStatistics();
        result.mpeg.input = source.Totals();
        result.mpeg.stream = source.Info();
        result.mpeg.output = session.Totals();
        if (run == JobResult::kFailed) {
            result.status = ServiceStatus::kFailed;
            result.message = error;
        } else if (!result.begun && run == JobResult::kOk) {
            result.status = ServiceStatus::kNoAudio;
            result.message = NoAudioText(task.stream);
        }
    }

    const ServiceTask& task;
    FrameRing::Consumer& queue;
    DemuxedMpegSource source;
    MpegOutputSession session;
    const double durationSeconds;
    ServiceResult& result;
    std::int64_t losses = 0;  // of the source, as last seen
    JobResult run = JobResult::kOk;
    std::string error;
    bool ended = false;
};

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
    if (settings.configureOutput) {
        settings.configureOutput(task, js);
    }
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

// A task whose thread could not be started does not run, and its queue takes nothing.
void FailToStart(FrameRing::Consumer& queue, ServiceResult& result) {
    queue.Close();
    result.status = ServiceStatus::kFailed;
    result.message = "cannot start a thread for it";
}

// The per-service work that both drivers share: starts a worker for every DAB service.
void StartMpegWorkers(const std::vector<ServiceTask>& tasks, const EnsembleJobSettings& settings,
                      EnsembleDemux& demux, std::vector<ServiceResult>& results, Workers& workers,
                      std::atomic<bool>& anyInterrupted) {
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (!IsMpeg(tasks[i])) {
            continue;
        }
        FrameRing::Consumer& queue = demux.Queue(i);
        const double seconds = settings.durationSeconds;
        const bool started =
            workers.Start([&tasks, &settings, &results, &queue, &anyInterrupted, seconds, i] {
                const JobSettings output = SettingsOf(tasks[i], settings);
                MpegRun run(tasks[i], queue, output, seconds, results[i], FrameRing::Wait::kWait);
                while (!run.Step()) {
                }
                if (run.Run() == JobResult::kInterrupted) {
                    anyInterrupted.store(true);
                }
            });
        if (!started) {
            FailToStart(queue, results[i]);
        }
    }
}

// Waits for the workers to end, polling the stop signal and telling the progress; after a stop
// signal, stops the reader (which wakes the workers that wait for shares) and waits on. True
// when a stop signal came.
bool WaitForWorkers(const std::function<bool(int ms)>& allEnded, EnsembleDemux& demux,
                    JobProgress* progress) {
    bool stopped = false;
    while (!allEnded(static_cast<int>(kPollMs))) {
        PollStopSignals();
        if (StopRequested() && !stopped) {
            demux.Stop();
            stopped = true;
        }
        if (progress != nullptr) {
            progress->Update(demux.ConsumedBytes(), demux.TotalBytes(), demux.EtiFrames() / 5);
        }
    }
    return stopped;
}

// --- the --fast driver ----------------------------------------------------------------------

// A DAB+ service's source, counts and output: made on the host thread, so that the progress
// can follow the counts, and used on the thread that carries it.
struct FastService {
    std::unique_ptr<RestartableSource> source;
    std::unique_ptr<OutputSession> output;
    std::unique_ptr<TallyingSource> tally;
    JobSettings settings;
};

FastService MakeFastService(const ServiceTask& task, FrameRing::Consumer& queue,
                            const EnsembleJobSettings& settings) {
    FastService service;
    service.source = std::make_unique<RestartableSource>(std::make_unique<DemuxedSuperFrameSource>(
        queue, task.stream.superFrames, FrameRing::Wait::kDontWait));
    service.source->LimitOutputPass(settings.durationSuperFrames);
    service.settings = SettingsOf(task, settings);
    RestartableSource* source = service.source.get();
    service.settings.timeAfterLast = [source] { return source->TimeLeftAtLimit(); };
    service.output = std::make_unique<OutputSession>(service.settings);
    OutputSession* output = service.output.get();
    service.tally =
        std::make_unique<TallyingSource>(*service.source, [output] { return output->Accepted(); });
    return service;
}

// One stream of the --fast driver, run in steps by the thread that carries it: a DAB+ service
// through sync, RS and the core's parser to its output (FastRun), or a DAB service (MpegRun).
class CarriedStream {
  public:
    // A DAB+ service.
    CarriedStream(const ServiceTask& task, FrameRing::Consumer& queue, FastService service,
                  ServiceResult& result)
        : task(task), queue(queue), result(result), fast(std::move(service)) {
        fastRun =
            std::make_unique<FastRun>(*fast.tally, fast.settings, *fast.output, result.superFrames);
    }
    // A DAB service.
    CarriedStream(const ServiceTask& task, FrameRing::Consumer& queue,
                  const EnsembleJobSettings& settings, ServiceResult& result)
        : task(task), queue(queue), result(result), mpegSettings(SettingsOf(task, settings)) {
        mpegRun = std::make_unique<MpegRun>(task, queue, mpegSettings, settings.durationSeconds,
                                            result, FrameRing::Wait::kDontWait);
    }

    FrameRing::Consumer& Queue() { return queue; }
    bool Ended() const { return ended; }
    // No thread could be made for it: it ends before it begins.
    void NotStarted() {
        FailToStart(queue, result);
        ended = true;
    }
    bool Interrupted() const { return run == JobResult::kInterrupted; }

    // Goes on until the stream has nothing more for now, or has ended (its result filled).
    void Step() {
        if (mpegRun) {
            ended = mpegRun->Step();
            run = mpegRun->Run();
            return;
        }
        std::string error;
        const std::optional<JobResult> done = fastRun->Step(error);
        if (!done) {
            return;
        }
        ended = true;
        run = *done;
        queue.Close();
        fast.tally->Settle();
        result.counts = fast.tally->Current();
        result.superFrames.stream = fast.source->Info();
        result.superFrames.input = fast.source->Totals();
        JudgeSuperFrames(task, *fast.output, run, error, result);
    }

  private:
    const ServiceTask& task;
    FrameRing::Consumer& queue;
    ServiceResult& result;
    FastService fast;
    std::unique_ptr<FastRun> fastRun;
    JobSettings mpegSettings;
    std::unique_ptr<MpegRun> mpegRun;
    JobResult run = JobResult::kOk;
    bool ended = false;
};

// One thread's streams, in turns, until every one has ended; it sleeps only while none has a
// frame. Each stream's source gives the thread away after a few hundred ETI frames, so that the
// streams keep near each other and near the reader.
void Carry(const std::vector<CarriedStream*>& streams) {
    for (;;) {
        CarriedStream* idle = nullptr;
        bool stepped = false;
        for (CarriedStream* stream : streams) {
            if (stream->Ended()) {
                continue;
            }
            if (!stream->Queue().Ready()) {
                idle = stream;
                continue;
            }
            stream->Step();
            stepped = true;
        }
        if (!stepped) {
            if (idle == nullptr) {
                return;
            }
            idle->Queue().AwaitReady();  // every stream waits for the same frames
        }
    }
}

// The streams spread over `threads` carriers by their share of the ensemble (the work grows with
// it): the largest first, each onto the carrier with the least so far.
std::vector<std::vector<CarriedStream*>> Spread(
    const std::vector<std::unique_ptr<CarriedStream>>& streams,
    const std::vector<ServiceTask>& tasks, std::size_t threads) {
    std::vector<std::size_t> order(tasks.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return tasks[a].stream.bytesPerFrame > tasks[b].stream.bytesPerFrame;
    });
    std::vector<std::vector<CarriedStream*>> carriers(std::max<std::size_t>(threads, 1));
    std::vector<std::int64_t> load(carriers.size(), 0);
    for (const std::size_t i : order) {
        const auto least =
            static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        carriers[least].push_back(streams[i].get());
        load[least] += std::max(tasks[i].stream.bytesPerFrame, 1);
    }
    return carriers;
}

// A carrier per this much of the ETI frame (256 kbit/s of sub-channels): on the recorded ensemble
// (twelve services, 2,520 bytes a frame) four carriers keep up with the reader, and more only add
// wake-ups (the --all benchmark: 0.16 s wall and 0.50 s CPU with four, 0.17 s and 0.57 s with one
// per service).
constexpr int kShareBytesPerCarrier = 768;

// The processors this process may run on (taskset, a container's cpuset), not all the machine's.
unsigned ProcessorsForThisProcess() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    return std::max(std::thread::hardware_concurrency(), 1u);
}

// How many threads carry the streams; 0: the reader does.
std::size_t CarrierThreads(const EnsembleJobSettings& settings,
                           const std::vector<ServiceTask>& tasks) {
    const std::size_t most = std::max<std::size_t>(tasks.size(), 1);
    if (settings.threads) {
        return std::min(*settings.threads, most);
    }
    const unsigned processors = ProcessorsForThisProcess();
    if (processors == 1) {
        return 0;
    }
    std::int64_t bytes = 0;
    for (const ServiceTask& task : tasks) {
        bytes += std::max(task.stream.bytesPerFrame, 0);
    }
    const auto byShare =
        static_cast<std::size_t>((bytes + kShareBytesPerCarrier - 1) / kShareBytesPerCarrier);
    // The reader mostly waits for room, so it takes no processor of its own: on two, two carriers
    // finish the recorded ensemble 1.3 times as fast as one.
    return std::clamp<std::size_t>(std::min<std::size_t>(byShare, processors), 1, most);
}

// On the reader thread: each stream takes what the ring holds for it (`toTheEnd`: until it ends).
void CarryOnReader(const std::vector<CarriedStream*>& streams, bool toTheEnd) {
    for (CarriedStream* stream : streams) {
        while (!stream->Ended() && (toTheEnd || stream->Queue().Ready())) {
            stream->Step();
        }
    }
}

JobResult RunFastEnsemble(EnsembleDemux& demux, const std::vector<ServiceTask>& tasks,
                          const EnsembleJobSettings& settings,
                          std::vector<ServiceResult>& results) {
    std::vector<std::unique_ptr<CarriedStream>> streams;
    std::vector<const TallyingSource*> tallies(tasks.size(), nullptr);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (IsMpeg(tasks[i])) {
            streams.push_back(
                std::make_unique<CarriedStream>(tasks[i], demux.Queue(i), settings, results[i]));
            continue;
        }
        FastService service = MakeFastService(tasks[i], demux.Queue(i), settings);
        tallies[i] = service.tally.get();
        streams.push_back(std::make_unique<CarriedStream>(tasks[i], demux.Queue(i),
                                                          std::move(service), results[i]));
    }
    if (settings.followCounts) {
        settings.followCounts(tallies);
    }
    const std::size_t threads = CarrierThreads(settings, tasks);
    const std::vector<std::vector<CarriedStream*>> carriers = Spread(streams, tasks, threads);
    if (threads == 0) {
        demux.CarryOnReaderThread(
            [&carriers](bool toTheEnd) { CarryOnReader(carriers.front(), toTheEnd); });
    }
    Workers workers;
    if (!demux.Start()) {
        return JobResult::kFailed;
    }
    if (threads == 0) {
        WaitForWorkers([&demux](int ms) { return demux.AwaitEnd(ms); }, demux, settings.progress);
    } else {
        for (const std::vector<CarriedStream*>& carried : carriers) {
            if (!carried.empty() && !workers.Start([carried] { Carry(carried); })) {
                for (CarriedStream* stream : carried) {
                    stream->NotStarted();
                }
            }
        }
        WaitForWorkers([&workers](int ms) { return workers.WaitAll(ms); }, demux,
                       settings.progress);
    }
    workers.Join();
    demux.Stop();
    if (settings.progress != nullptr) {
        settings.progress->Done();
    }
    bool interrupted = false;
    for (const auto& stream : streams) {
        interrupted = interrupted || stream->Interrupted();
    }
    return interrupted || StopRequested() ? JobResult::kInterrupted : JobResult::kOk;
}

// --- the graph driver -------------------------------------------------------------------------

struct Branch {
    std::size_t task = 0;  // index into the tasks
    std::unique_ptr<RestartableSource> source;
    std::unique_ptr<OutputSession> output;
    std::unique_ptr<TallyingSource> tally;  // over `source`: what the pin reads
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

// A branch per DAB+ task: its restartable source over the task's queue, and its output.
std::vector<CEnsembleSourceFilter::Stream> MakeBranches(EnsembleGraph& g, EnsembleDemux& demux,
                                                        const std::vector<ServiceTask>& tasks,
                                                        const EnsembleJobSettings& settings) {
    std::vector<CEnsembleSourceFilter::Stream> streams;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (IsMpeg(tasks[i])) {
            continue;
        }
        Branch& b = g.branches.emplace_back();
        b.task = i;
        b.source = std::make_unique<RestartableSource>(
            std::make_unique<DemuxedSuperFrameSource>(demux.Queue(i), tasks[i].stream.superFrames));
        b.source->LimitOutputPass(settings.durationSuperFrames);
        JobSettings output = SettingsOf(tasks[i], settings);
        RestartableSource* source = b.source.get();
        output.timeAfterLast = [source] { return source->TimeLeftAtLimit(); };
        b.output = std::make_unique<OutputSession>(output);
        OutputSession* session = b.output.get();
        b.tally =
            std::make_unique<TallyingSource>(*b.source, [session] { return session->Accepted(); });
        streams.push_back({b.tally.get(), &demux.Queue(i)});
    }
    return streams;
}

// Branch `n` of the graph: its splitter and sink, added and connected, and the host protocol's
// first steps (format, payload, a capture from the first verified header).
bool BuildBranch(EnsembleGraph& g, std::size_t n, const ServiceTask& task,
                 const EnsembleJobSettings& settings, std::string& error) {
    Branch& b = g.branches[n];
    if (!CreateSplitter(settings.graph.modulePath, b.splitter, error)) {
        return false;
    }
    if (FAILED(b.splitter.filter->QueryInterface(IID_ISplitterControl,
                                                 reinterpret_cast<void**>(&b.control)))) {
        error = "the splitter from " + b.splitter.origin + " does not offer ISplitterControl";
        return false;
    }
    CSuperFrameStreamPin& pin = g.source->Pin(static_cast<int>(n));
    b.sink = CAudioSinkFilter::Create(b.output.get(), &pin.AccessUnits());
    b.splitterIn = FindPin(b.splitter.filter, PINDIR_INPUT);
    b.splitterOut = FindPin(b.splitter.filter, PINDIR_OUTPUT);
    if (b.sink == nullptr || b.splitterIn == nullptr || b.splitterOut == nullptr) {
        error = "cannot build the graph's branch for " + task.outputPath;
        return false;
    }
    const std::wstring number = std::to_wstring(n + 1);
    HRESULT hr = g.graph->AddFilter(b.splitter.filter, (L"Korvo Splitter " + number).c_str());
    if (SUCCEEDED(hr)) {
        hr = g.graph->AddFilter(b.sink, (L"sink " + number).c_str());
    }
    if (SUCCEEDED(hr)) {
        hr = g.graph->Connect(&pin, b.splitterIn);
    }
    if (SUCCEEDED(hr)) {
        hr = g.graph->Connect(b.splitterOut, b.sink->InputPin());
    }
    if (FAILED(hr)) {
        error = "cannot build the graph source -> Korvo Splitter -> sink (" + HresultHex(hr) + ")";
        return false;
    }
    b.control->SetOutputFormat(static_cast<LONG>(settings.outputFormat));
    b.control->SetPayloadEnabled(settings.payload ? 1 : 0);
    b.control->RequestHeaderCapture(1);
    return true;
}

// The graph: one source filter with a pin per branch, and each branch's splitter and sink.
bool BuildGraph(EnsembleGraph& g, const std::vector<CEnsembleSourceFilter::Stream>& streams,
                const std::vector<ServiceTask>& tasks, const EnsembleJobSettings& settings,
                std::string& error) {
    g.graph = CFilterGraph::Create();
    g.source = CEnsembleSourceFilter::Create(streams);
    if (g.graph == nullptr || g.source == nullptr) {
        error = "out of memory while building the graph";
        return false;
    }
    const HRESULT hr = g.graph->AddFilter(g.source, L"source");
    if (FAILED(hr)) {
        error = "cannot build the graph source -> Korvo Splitter -> sink (" + HresultHex(hr) + ")";
        return false;
    }
    for (std::size_t n = 0; n < g.branches.size(); ++n) {
        if (!BuildBranch(g, n, tasks[g.branches[n].task], settings, error)) {
            return false;
        }
    }
    return true;
}

enum class Pass { kDone, kInterrupted, kFailed };

// The capture pass: the graph runs until every splitter has captured (or its stream ended first),
// and stops; each branch's flag is final then.
Pass RunCapturePass(EnsembleGraph& g, EnsembleDemux& demux, std::string& error) {
    const HRESULT hr = g.graph->Run();
    if (FAILED(hr)) {
        error = "cannot start the graph (" + HresultHex(hr) + ")";
        return Pass::kFailed;
    }
    const Wait captured = WaitForBranches(g, demux, true, nullptr);
    g.graph->Stop();
    if (captured == Wait::kInterrupted) {
        return Pass::kInterrupted;
    }
    for (Branch& b : g.branches) {
        // A stream that ended right after its first super frame may have captured after the look
        // at its flag: stopped, the flag is final.
        LONG flag = 0;
        b.control->GetHeaderCaptured(&flag);
        b.captured = flag == 1;
    }
    return Pass::kDone;
}

// Between the passes: each captured branch reconnected for its captured format, every pin back
// at its start (its replay), and each captured branch's output begun (one that cannot be fails
// alone).
bool PrepareOutputPass(EnsembleGraph& g, EnsembleDemux& demux, std::vector<ServiceResult>& results,
                       std::string& error) {
    for (Branch& b : g.branches) {
        if (!b.captured) {
            continue;
        }
        g.graph->DisconnectBoth(b.splitterOut);
        const HRESULT hr = g.graph->Connect(b.splitterOut, b.sink->InputPin());
        if (FAILED(hr)) {
            error = "cannot reconnect the splitter's output (" + HresultHex(hr) + ")";
            return false;
        }
    }
    if (!g.source->SeekToStart()) {
        error = "cannot go back to the start of " + demux.Reader().Name();
        return false;
    }
    for (Branch& b : g.branches) {
        if (b.captured && !b.sink->BeginOutput()) {
            results[b.task].status = ServiceStatus::kFailed;
            results[b.task].message = b.output->Error();
        }
    }
    return true;
}

// The output pass: from the start to the end of every branch.
Pass RunOutputPass(EnsembleGraph& g, EnsembleDemux& demux, JobProgress* progress,
                   std::string& error) {
    const HRESULT hr = g.graph->Run();
    if (FAILED(hr)) {
        error = "cannot start the graph (" + HresultHex(hr) + ")";
        return Pass::kFailed;
    }
    const Wait done = WaitForBranches(g, demux, false, progress);
    g.graph->Stop();
    return done == Wait::kInterrupted ? Pass::kInterrupted : Pass::kDone;
}

// A branch's counts and verdict once the graph has stopped, its output finished.
void CollectBranch(EnsembleGraph& g, std::size_t n, const ServiceTask& task, EnsembleDemux& demux,
                   bool interrupted, ServiceResult& result) {
    Branch& b = g.branches[n];
    CSuperFrameStreamPin& pin = g.source->Pin(static_cast<int>(n));
    SplitStats& stats = result.superFrames;
    stats.stream = b.source->Info();
    stats.input = b.source->Totals();
    stats.samples = b.sink->Samples();
    stats.accepted = b.sink->Samples();
    stats.rejected = pin.Delivered() - b.sink->Samples();
    stats.accessUnits = b.sink->PayloadSamples() * AccessUnitsPerSuperFrame(stats.stream);
    stats.bytes = b.sink->Bytes();
    b.tally->Settle();
    result.counts = b.tally->Current();
    stats.missing = result.counts.missing;
    stats.lostSuperFrames = b.sink->LostSuperFrames();
    if (result.status == ServiceStatus::kFailed) {
        b.output->Finish();
        return;  // its output could not be begun
    }
    JobResult run = interrupted ? JobResult::kInterrupted : JobResult::kOk;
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
    stats.pad = b.output->PadStatistics();
    JudgeSuperFrames(task, *b.output, run, branchError, result);
}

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
};

JobResult RunGraphEnsemble(EnsembleDemux& demux, const std::vector<ServiceTask>& tasks,
                           const EnsembleJobSettings& settings, std::vector<ServiceResult>& results,
                           std::string& error) {
    ComScope com;
    EnsembleGraph g;
    std::atomic<bool> anyInterrupted{false};
    Workers workers;
    Teardown teardown{demux, workers};

    const std::vector<CEnsembleSourceFilter::Stream> streams =
        MakeBranches(g, demux, tasks, settings);
    if (!g.branches.empty() && !BuildGraph(g, streams, tasks, settings, error)) {
        return JobResult::kFailed;
    }
    if (!demux.Start()) {
        error = "cannot start the thread that reads the input";
        return JobResult::kFailed;
    }
    StartMpegWorkers(tasks, settings, demux, results, workers, anyInterrupted);

    if (!g.branches.empty()) {
        switch (RunCapturePass(g, demux, error)) {
            case Pass::kFailed:
                return JobResult::kFailed;
            case Pass::kInterrupted:
                return JobResult::kInterrupted;
            case Pass::kDone:
                break;
        }
        if (!PrepareOutputPass(g, demux, results, error)) {
            return JobResult::kFailed;
        }
        if (settings.followCounts) {
            std::vector<const TallyingSource*> tallies(tasks.size(), nullptr);
            for (const Branch& b : g.branches) {
                tallies[b.task] = b.tally.get();
            }
            settings.followCounts(tallies);
        }
        switch (RunOutputPass(g, demux, settings.progress, error)) {
            case Pass::kFailed:
                return JobResult::kFailed;
            case Pass::kInterrupted:
                anyInterrupted.store(true);
                break;
            case Pass::kDone:
                break;
        }
    }
    // The DAB services run on without the graph; wait for them as for the branches.
    if (!anyInterrupted.load() && WaitForWorkers([&workers](int ms) { return workers.WaitAll(ms); },
                                                 demux, settings.progress)) {
        anyInterrupted.store(true);
    }
    teardown.normalEnd = !anyInterrupted.load();
    if (settings.progress != nullptr) {
        settings.progress->Done();
    }
    for (std::size_t n = 0; n < g.branches.size(); ++n) {
        CollectBranch(g, n, tasks[g.branches[n].task], demux, anyInterrupted.load(),
                      results[g.branches[n].task]);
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
    korvo::input::CopyEtiCounters(demux.Counters(), &input);
    if (const korvo::input::EdiCounters* edi = demux.Reader().Edi(); edi != nullptr) {
        input.edi = korvo::input::EdiTotalsOf(*edi);
    }
    korvo::input::CopyTransportCounters(demux.Reader().Transport(), &input);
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

}  // namespace korvo::host
