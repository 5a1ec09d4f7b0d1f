// The container sinks of korvo-split per super frame (one output sample of six 48 kHz stereo
// units, their lengths from the AU table): raw (a copy), LOAS (one AudioMuxElement per unit), M4A
// to a regular file (the unit into the mdat, its size into the spooled sample table) and WAV
// (FAAD2 decodes every unit to 16-bit PCM). Raw, LOAS and M4A take units of random bytes, as the
// splitter passes any unit whose CRC holds; WAV takes silent units, which keeps the decoder's
// share small. Output goes to /dev/null, M4A to a scratch file.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "host/sinks/loas_sink.h"
#include "host/sinks/m4a/m4a_sink.h"
#include "host/sinks/output_file.h"
#include "host/sinks/raw_sink.h"
#include "host/sinks/wav_sink.h"

using namespace korvo::host;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Output format 3 for 48 kHz stereo without SBR, six units per super frame.
const Bytes kBlock = {0xFF, 0, 2, 0,  0x80, 0xBB, 0, 0,    0,    0, 0,
                      0,    2, 0, 16, 0,    4,    0, 0x11, 0x94, 0, 0};

struct Sample {
    Bytes bytes;
    std::vector<std::int32_t> lengths;
};

// Six units as a 128 kbit/s super frame carries them (about 290 bytes each), random or silent.
Sample SuperFrameSample(bool silent) {
    Sample s;
    std::uint32_t seed = 1;
    for (int i = 0; i < 6; ++i) {
        Bytes unit = silent ? SilentAccessUnit(2) : Bytes(280 + 7 * i);
        if (!silent) {
            for (auto& b : unit) {
                seed = seed * 1664525u + 1013904223u;
                b = static_cast<std::uint8_t>(seed >> 24);
            }
        }
        s.bytes.insert(s.bytes.end(), unit.begin(), unit.end());
        s.lengths.push_back(static_cast<std::int32_t>(unit.size()));
    }
    return s;
}

template <typename Sink, bool kSilent>
void BM_Sink(benchmark::State& state) {
    const std::string path = std::is_same_v<Sink, M4aSink>
                                 ? "/tmp/korvo_sinks_bench_" + std::to_string(getpid()) + ".m4a"
                                 : "/dev/null";
    OutputFile file;
    if (!file.Open(path)) {
        state.SkipWithError(file.Error().c_str());
        return;
    }
    Sink sink(file);
    if (!sink.Open(kBlock)) {
        state.SkipWithError(sink.Error().c_str());
        return;
    }
    const Sample sample = SuperFrameSample(kSilent);
    std::int64_t time = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sink.Write(sample.bytes, time, true, sample.lengths));
        time += 1200000;
    }
    sink.Finish();
    std::remove(path.c_str());
    state.SetItemsProcessed(state.iterations());  // super frames
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sample.bytes.size()));
}
BENCHMARK(BM_Sink<RawSink, false>)->Name("RawSink/super_frame");
BENCHMARK(BM_Sink<LoasSink, false>)->Name("LoasSink/super_frame");
BENCHMARK(BM_Sink<M4aSink, false>)->Name("M4aSink/super_frame");
BENCHMARK(BM_Sink<WavSink, true>)->Name("WavSink/super_frame");

void BM_MakeLoasFrame(benchmark::State& state) {
    const Bytes asc = {0x2B, 0x11, 0x8A, 0x00};
    const Bytes unit(static_cast<std::size_t>(state.range(0)), 0xA5);
    for (auto _ : state) {
        benchmark::DoNotOptimize(MakeLoasFrame(asc, 25, unit));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MakeLoasFrame)->Arg(60)->Arg(300)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
