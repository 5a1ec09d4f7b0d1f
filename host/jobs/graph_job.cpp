#include "host/jobs/graph_job.h"

#include <filesystem>

#include "filter/splitter_control.h"
#include "host/graph/audio_sink_filter.h"
#include "host/graph/graph_support.h"
#include "host/graph/splitter_loader.h"
#include "host/graph/super_frame_source_filter.h"
#include "host/jobs/stop_signal.h"
#include "host/sinks/output_file.h"
#include "platform/com_runtime.h"
#include "platform/dshow_types.h"
#include "platform/filter_graph.h"

namespace korvo::host {

namespace {

// How often the host looks at the capture flag, the signal flag and the progress while the graph
// runs; the splitter itself takes 2 ms per super frame.
constexpr DWORD kPollMs = 20;

// Everything the graph run holds, released in reverse order on every way out.
struct GraphParts {
    CFilterGraph* graph = nullptr;
    CSuperFrameSourceFilter* source = nullptr;
    IBaseFilter* splitter = nullptr;
    ISplitterControl* control = nullptr;
    CAudioSinkFilter* sink = nullptr;
    IPin* splitterIn = nullptr;
    IPin* splitterOut = nullptr;

    ~GraphParts() {
        if (graph != nullptr) {
            graph->Stop();
        }
        SafeRelease(splitterIn);
        SafeRelease(splitterOut);
        SafeRelease(control);
        // The graph disconnects and releases its filters when it goes.
        SafeRelease(graph);
        SafeRelease(sink);
        SafeRelease(splitter);
        SafeRelease(source);
    }
};

// source -> Korvo Splitter -> sink, each connection negotiated.
HRESULT BuildGraph(GraphParts& g) {
    if (g.splitterIn == nullptr || g.splitterOut == nullptr) {
        return E_UNEXPECTED;
    }
    HRESULT hr = g.graph->AddFilter(g.source, L"source");
    if (SUCCEEDED(hr)) {
        hr = g.graph->AddFilter(g.splitter, L"Korvo Splitter");
    }
    if (SUCCEEDED(hr)) {
        hr = g.graph->AddFilter(g.sink, L"sink");
    }
    if (SUCCEEDED(hr)) {
        hr = g.graph->Connect(g.source->OutputPin(), g.splitterIn);
    }
    if (SUCCEEDED(hr)) {
        hr = g.graph->Connect(g.splitterOut, g.sink->InputPin());
    }
    return hr;
}

enum class Wait { kComplete, kAborted, kCaptured, kInterrupted };

// Runs until the sink completes, something aborts, a signal arrives or (with `untilCaptured`)
// the splitter has captured its stream parameters.
Wait RunUntil(GraphParts& g, bool untilCaptured, JobProgress* progress, OutputSession& output) {
    std::string label;
    for (;;) {
        PollStopSignals();
        if (untilCaptured) {
            LONG captured = 0;
            g.control->GetHeaderCaptured(&captured);
            if (captured == 1) {
                return Wait::kCaptured;
            }
        }
        if (StopRequested()) {
            return Wait::kInterrupted;
        }
        LONG code = 0;
        if (g.graph->WaitForCompletion(kPollMs, &code) == S_OK) {
            if (untilCaptured) {
                // The capture may have come with the very last super frame.
                LONG captured = 0;
                g.control->GetHeaderCaptured(&captured);
                if (captured == 1) {
                    return Wait::kCaptured;
                }
            }
            return code == EC_COMPLETE ? Wait::kComplete : Wait::kAborted;
        }
        if (progress != nullptr) {
            if (output.TakeLabelChange(label)) {
                progress->Label(label);
            }
            progress->Update(g.source->ConsumedBytes(), g.source->TotalBytes(),
                             g.source->Delivered());
        }
    }
}

// A change of the audio format, the graph stopped before the super frame that begins it: the
// splitter's capture flow once more. The source delivers that super frame alone, the splitter
// captures its parameters from it (and passes its units, which the sink holds back), the output
// pin is reconnected, so that its media type carries the new format block, and the sink changes
// its output over and writes the held sample into it. The run then goes on after that super
// frame, which has gone through the splitter once.
JobResult ChangeOver(GraphParts& g, const JobSettings& settings, OutputSession& output,
                     SplitStats& stats, std::string& error) {
    g.sink->HoldNextSample();
    if (!g.source->BeginChangeCapture()) {
        error = "the source has no super frame to change the format with";
        return JobResult::kFailed;
    }
    g.control->RequestHeaderCapture(1);
    HRESULT hr = g.graph->Run();
    if (FAILED(hr)) {
        error = "cannot start the graph (" + HresultHex(hr) + ")";
        return JobResult::kFailed;
    }
    // Until the end of that one-frame stream, not just the capture: the sink must have the
    // splitter's sample before the stop.
    const Wait done = RunUntil(g, false, nullptr, output);
    g.graph->Stop();
    if (done == Wait::kInterrupted) {
        return JobResult::kInterrupted;
    }
    LONG captured = 0;
    g.control->GetHeaderCaptured(&captured);
    if (done != Wait::kComplete || captured != 1) {
        error = "the splitter did not capture the new audio format";
        return JobResult::kFailed;
    }
    g.graph->DisconnectBoth(g.splitterOut);
    hr = g.graph->Connect(g.splitterOut, g.sink->InputPin());
    if (FAILED(hr)) {
        error = "cannot reconnect the splitter's output (" + HresultHex(hr) + ")";
        return JobResult::kFailed;
    }
    if (!g.sink->ChangeFormat()) {
        error = output.Error();
        return JobResult::kFailed;
    }
    g.source->ResumeAfterChange();
    stats.changes.push_back(
        FormatChange{g.source->HeldPosition(), g.source->HeldHeaderByte(), output.CurrentPath()});
    if (settings.progress != nullptr) {
        settings.progress->FormatChanged(stats.changes.back());
    }
    return JobResult::kOk;
}

// The splitter (the COM way, or from options.modulePath), the source over `input`, the sink
// into `output`, and the graph that joins them.
bool AssembleGraph(korvo::input::SuperFrameSource& input, const GraphOptions& options,
                   OutputSession& output, SplitterInstance& splitter, GraphParts& g,
                   std::string& error) {
    if (!CreateSplitter(options.modulePath, splitter, error)) {
        return false;
    }
    g.splitter = splitter.filter;
    if (FAILED(g.splitter->QueryInterface(IID_ISplitterControl,
                                          reinterpret_cast<void**>(&g.control)))) {
        error = "the splitter from " + splitter.origin + " does not offer ISplitterControl";
        return false;
    }
    g.graph = CFilterGraph::Create();
    g.source = CSuperFrameSourceFilter::Create(&input);
    g.sink =
        g.source == nullptr ? nullptr : CAudioSinkFilter::Create(&output, &g.source->AccessUnits());
    if (g.graph == nullptr || g.source == nullptr || g.sink == nullptr) {
        error = "out of memory while building the graph";
        return false;
    }
    g.splitterIn = FindPin(g.splitter, PINDIR_INPUT);
    g.splitterOut = FindPin(g.splitter, PINDIR_OUTPUT);
    const HRESULT hr = BuildGraph(g);
    if (FAILED(hr)) {
        error = "cannot build the graph source -> Korvo Splitter -> sink (" + HresultHex(hr) + ")";
        return false;
    }
    return true;
}

// The host protocol: format and payload first, then a capture from the first verified header.
// kOk once the splitter has captured its stream parameters; the graph is stopped.
JobResult CapturePass(GraphParts& g, const JobSettings& settings,
                      const korvo::input::SuperFrameSource& input, OutputSession& output,
                      std::string& error) {
    g.control->SetOutputFormat(static_cast<LONG>(settings.outputFormat));
    g.control->SetPayloadEnabled(settings.payload ? 1 : 0);
    g.control->RequestHeaderCapture(1);
    const HRESULT hr = g.graph->Run();
    if (FAILED(hr)) {
        error = "cannot start the graph (" + HresultHex(hr) + ")";
        return JobResult::kFailed;
    }
    const Wait captured = RunUntil(g, true, nullptr, output);
    g.graph->Stop();
    if (captured == Wait::kInterrupted) {
        return JobResult::kInterrupted;
    }
    if (g.source->ReadFailed()) {
        error = StopRequested() ? std::string() : "cannot read " + input.Info().name;
        return StopRequested() ? JobResult::kInterrupted : JobResult::kFailed;
    }
    if (captured != Wait::kCaptured) {
        error = "no super-frame sync found in " + input.Info().name;
        return JobResult::kFailed;
    }
    return JobResult::kOk;
}

// The output pin's media type is built when it connects: reconnect for the captured parameters,
// go back to the start of the input, open the output and, when asked, the splitter's dump.
bool PrepareOutputPass(GraphParts& g, const JobSettings& settings,
                       const korvo::input::SuperFrameSource& input, OutputSession& output,
                       std::string& error) {
    g.graph->DisconnectBoth(g.splitterOut);
    const HRESULT hr = g.graph->Connect(g.splitterOut, g.sink->InputPin());
    if (FAILED(hr)) {
        error = "cannot reconnect the splitter's output (" + HresultHex(hr) + ")";
        return false;
    }
    if (!g.source->SeekToStart(settings.followFormatChanges)) {
        error = "cannot go back to the start of " + input.Info().name;
        return false;
    }
    if (!g.sink->BeginOutput()) {
        error = output.Error();
        return false;
    }
    if (settings.dump) {
        // The splitter reports nothing when it cannot open its dump, so the host opens the name
        // first as --fast does (created or emptied, through a link, never removed or replaced):
        // what cannot be opened is reported with the same words.
        OutputFile probe;
        if (!probe.Open("AudioStream.aac") || !probe.Close()) {
            error = probe.Error();
            output.Finish();
            return false;
        }
        g.control->SetDumpEnabled(1);
    }
    return true;
}

// Runs to the end of the input, and on after each change of the audio format.
JobResult OutputPass(GraphParts& g, const JobSettings& settings, OutputSession& output,
                     SplitStats& stats, std::string& error) {
    JobResult result = JobResult::kOk;
    for (;;) {
        const HRESULT hr = g.graph->Run();
        if (FAILED(hr)) {
            error = "cannot start the graph (" + HresultHex(hr) + ")";
            result = JobResult::kFailed;
            break;
        }
        const Wait done = RunUntil(g, false, settings.progress, output);
        if (done == Wait::kInterrupted) {
            result = JobResult::kInterrupted;
            break;
        }
        if (done == Wait::kAborted) {
            result = JobResult::kFailed;
            break;
        }
        g.graph->Stop();
        if (!g.source->ChangePending()) {
            break;  // the end of the input
        }
        result = ChangeOver(g, settings, output, stats, error);
        if (result != JobResult::kOk) {
            break;
        }
    }
    return result;
}

// The run's result once the graph has stopped: a failure gets its words from what failed (the
// writer thread's write, the read, or the graph), and a stop asked for makes it an interruption.
JobResult SettleResult(JobResult result, const GraphParts& g,
                       const korvo::input::SuperFrameSource& input, OutputSession& output,
                       std::string& error) {
    // A write can fail on the writer thread after the last sample went in, when the graph has
    // already completed.
    if (g.sink->WriteFailed()) {
        result = JobResult::kFailed;
    }
    if (result == JobResult::kFailed && error.empty()) {
        if (g.sink->WriteFailed() && output.OutputClosed()) {
            result = JobResult::kOutputClosed;
        } else if (g.sink->WriteFailed()) {
            error = output.Error();
        } else if (g.source->ReadFailed()) {
            if (StopRequested()) {
                result = JobResult::kInterrupted;
            } else {
                error = "cannot read " + input.Info().name;
            }
        } else {
            error = "the graph stopped with an error";
        }
    }
    if (result == JobResult::kOk && StopRequested()) {
        result = JobResult::kInterrupted;
    }
    return result;
}

// Every accepted super frame gives the sink one sample; the rest the splitter dropped.
void CollectStats(const GraphParts& g, const korvo::input::SuperFrameSource& input,
                  SplitStats& stats) {
    stats.stream = input.Info();
    stats.input = input.Totals();
    stats.samples = g.sink->Samples();
    stats.accepted = g.sink->Samples();
    stats.rejected = g.source->Delivered() - g.sink->Samples();
    stats.accessUnits = g.sink->AccessUnits();
    stats.bytes = g.sink->Bytes();
    stats.missing = g.source->Missing();
    stats.lostSuperFrames = g.sink->LostSuperFrames();
}

}  // namespace

JobResult RunGraph(korvo::input::SuperFrameSource& input, const JobSettings& settings,
                   const GraphOptions& options, OutputSession& output, SplitStats& stats,
                   std::string& error) {
    // The streaming thread takes SIGINT and SIGTERM, so that a blocking read of a pipe returns;
    // this thread only polls for them.
    StopSignalRouting signals;
    ComScope com;
    GraphParts g;
    SplitterInstance splitter;
    if (!AssembleGraph(input, options, output, splitter, g, error)) {
        return JobResult::kFailed;
    }
    if (const JobResult captured = CapturePass(g, settings, input, output, error);
        captured != JobResult::kOk) {
        return captured;
    }
    if (!PrepareOutputPass(g, settings, input, output, error)) {
        return JobResult::kFailed;
    }

    JobResult result = OutputPass(g, settings, output, stats, error);
    g.graph->Stop();
    if (settings.progress != nullptr) {
        settings.progress->Done();
    }
    if (settings.dump) {
        g.control->SetDumpEnabled(0);  // closes and flushes the dump
    }
    result = SettleResult(result, g, input, output, error);
    CollectStats(g, input, stats);

    // The splitter reports no failed dump write (a full disk): a dump that does not hold every
    // delivered byte is one. Without payload the delivered bytes are not counted.
    if (settings.dump && settings.payload && result == JobResult::kOk) {
        std::error_code ec;
        const auto size = std::filesystem::file_size("AudioStream.aac", ec);
        if (ec || size != static_cast<std::uintmax_t>(stats.bytes)) {
            error = "the splitter could not write all of AudioStream.aac; the disk may be full";
            result = JobResult::kFailed;
        }
    }

    if (!output.Finish() && result != JobResult::kFailed) {
        error = output.Error();
        result = JobResult::kFailed;
    }
    stats.pad = output.PadStatistics();
    return result;
}

}  // namespace korvo::host
