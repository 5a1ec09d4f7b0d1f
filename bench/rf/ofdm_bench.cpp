// OFDM demodulator throughput, as a multiple of real time (2.048 Msps) on one core:
//   BM_DemodulateClean    8 frames straight from the test modulator
//   BM_DemodulateTuner    the same through a cheap tuner: 15 dB, 12.3 kHz and 25 ppm off, DC
//   BM_DemodulateMux      the first 40 frames of the mux recording (skipped when it is absent)
// Each iteration is a fresh demodulator over the whole signal, so acquisition is included once.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rf/ofdm/ofdm_demodulator.h"
#include "tests/rf/support/channel.h"
#include "tests/rf/support/ofdm_modulator.h"

namespace {

using namespace korvo::rf;

std::vector<Sample> Modulated() {
    std::vector<Sample> out;
    test::OfdmModulator modulator(test::OfdmModulator::Options{});
    for (int f = 0; f < 8; ++f) {
        modulator.AppendFrame(test::RandomBits(test::OfdmModulator::kFrameBits, f), out);
    }
    return out;
}

void Run(benchmark::State& state, const std::vector<Sample>& samples) {
    std::uint64_t frames = 0;
    for (auto _ : state) {
        OfdmDemodulator demodulator(OfdmDemodulator::Options{});
        for (std::size_t at = 0; at < samples.size(); at += 65536) {
            demodulator.Push(
                std::span(samples).subspan(at, std::min<std::size_t>(65536, samples.size() - at)),
                [&](const DemodulatedFrame& frame) {
                    benchmark::DoNotOptimize(frame.bits[0]);
                    ++frames;
                });
        }
    }
    const double seconds = static_cast<double>(samples.size()) / kSampleRate;
    state.counters["x_real_time"] = benchmark::Counter(
        seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["frames"] =
        static_cast<double>(frames) / static_cast<double>(state.iterations());
}

void BM_DemodulateClean(benchmark::State& state) {
    static const std::vector<Sample> samples = Modulated();
    Run(state, samples);
}
BENCHMARK(BM_DemodulateClean)->Unit(benchmark::kMillisecond);

void BM_DemodulateTuner(benchmark::State& state) {
    static const std::vector<Sample> samples = [] {
        test::ChannelOptions o;
        o.snrDb = 15;
        o.carrierOffsetHz = 12345;
        o.clockOffsetPpm = 25;
        o.dcOffset = Sample(0.02f, -0.01f);
        return test::ApplyChannel(Modulated(), o);
    }();
    Run(state, samples);
}
BENCHMARK(BM_DemodulateTuner)->Unit(benchmark::kMillisecond);

void BM_DemodulateMux(benchmark::State& state) {
    static const std::vector<Sample> samples = [] {
        std::vector<Sample> out;
        const char* root = std::getenv("KORVO_FIXTURES_DIR");
        const std::string path = std::string(root ? root : KORVO_FIXTURES_DIR) + "/rf/mux.u8.iq";
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) {
            return out;
        }
        std::vector<std::uint8_t> bytes(2 * static_cast<std::size_t>(kFrameLength) * 40);
        const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
        out.resize(got / 2);
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = Sample((bytes[2 * i] - 127.5f) / 128, (bytes[2 * i + 1] - 127.5f) / 128);
        }
        return out;
    }();
    if (samples.empty()) {
        state.SkipWithError("mux.u8.iq is absent (set KORVO_FIXTURES_DIR)");
        return;
    }
    Run(state, samples);
}
BENCHMARK(BM_DemodulateMux)->Unit(benchmark::kMillisecond);

}  // namespace
