// CPU cost of the splitter's Receive per sample, beside ParseSuperFrame alone, for each layout.
// Receive sleeps 2 ms per sample by design, so both measure process CPU time, never wall time,
// and run a fixed number of samples (a CPU-time target would take minutes of sleeping).
//
// Receive is driven through the input pin as the upstream filter would, into a sink that only
// counts, so the figure holds the pin checks, the parse, the output buffer, the copy, the time
// stamp and the delivery (and the dump write in the *Dump runs).
#include <benchmark/benchmark.h>

#include <vector>

#include "core/super_frame_parser.h"
#include "filter/splitter_filter.h"
#include "platform/win32.h"
#include "tests/filter/filter_test_util.h"
#include "tests/filter/splitter_harness.h"
#include "tests/support/super_frame_builder.h"

namespace {

constexpr int kReceiveIterations = 500;  // 1 s of sleeping per run

struct Layout {
    const char* name;
    std::uint8_t dacRate;
    std::uint8_t sbrFlag;
    std::int32_t s;
};
constexpr Layout kLayouts[] = {
    {"2 AUs, 110 bytes", 0, 1, 1},
    {"3 AUs, 660 bytes", 1, 1, 6},
    {"4 AUs, 1320 bytes", 0, 0, 12},
    {"6 AUs, 2640 bytes", 1, 0, 24},
};

korvo_test::SuperFrame FrameFor(const benchmark::State& state) {
    const Layout& layout = kLayouts[state.range(0)];
    korvo_test::SuperFrameOptions options;
    options.dacRate = layout.dacRate;
    options.sbrFlag = layout.sbrFlag;
    options.s = layout.s;
    return korvo_test::BuildSuperFrame(options);
}

void BM_ParseSuperFrame(benchmark::State& state) {
    const korvo_test::SuperFrame frame = FrameFor(state);
    SuperFrameParser parser;
    std::int32_t count = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(parser.ParseSuperFrame(
            frame.bytes.data(), static_cast<std::int32_t>(frame.bytes.size()), &count));
        benchmark::ClobberMemory();
    }
    state.SetLabel(kLayouts[state.range(0)].name);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.bytes.size()));
}

void RunReceive(benchmark::State& state, bool dump) {
    korvo_test::ScopedTempDir dir;
    const korvo_test::SuperFrame frame = FrameFor(state);
    korvo_test::InputSample in;
    in.bytes = frame.bytes;
    korvo_test::CCountingSink* sink = korvo_test::CCountingSink::Create();
    {
        korvo_test::SplitterGraph graph(sink, sink->InputPin());
        if (graph.Build() != S_OK || graph.PauseDownstream() != S_OK) {
            state.SkipWithError("the graph could not be built");
        } else {
            graph.control->SetDumpEnabled(dump && dir.ok() ? 1 : 0);
            graph.SendRepeatedly(in, 5);
            for (auto _ : state) {
                if (graph.SendRepeatedly(in, 1) != S_OK) {
                    state.SkipWithError("Receive failed");
                    break;
                }
            }
            graph.StopDownstream();
            graph.control->SetDumpEnabled(0);
        }
    }
    state.SetLabel(kLayouts[state.range(0)].name);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.bytes.size()));
    state.counters["delivered"] = static_cast<double>(sink->samples);
    sink->Release();
}

void BM_SplitterReceive(benchmark::State& state) {
    RunReceive(state, false);
}
void BM_SplitterReceiveDump(benchmark::State& state) {
    RunReceive(state, true);
}

// The CPU floor of Receive's own 2 ms sleep: what the figures above hold besides the work.
void BM_Sleep2ms(benchmark::State& state) {
    for (auto _ : state) {
        Sleep(2);
    }
}

BENCHMARK(BM_ParseSuperFrame)->DenseRange(0, 3)->MeasureProcessCPUTime();
BENCHMARK(BM_Sleep2ms)
    ->MeasureProcessCPUTime()
    ->Iterations(kReceiveIterations)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SplitterReceive)
    ->DenseRange(0, 3)
    ->MeasureProcessCPUTime()
    ->Iterations(kReceiveIterations)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SplitterReceiveDump)
    ->DenseRange(0, 3)
    ->MeasureProcessCPUTime()
    ->Iterations(kReceiveIterations)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
