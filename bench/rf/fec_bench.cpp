// Channel decoding speed: the Viterbi decoder by path, in Mbit/s of decoded output, on one
// 27648-bit block (a full MSC at EEP 3-A, 1152 kbit/s, per CIF) with noisy soft bits; and the
// whole ensemble decoder, in times real time (a transmission frame is 96 ms of signal), on
//   mux        transmitted.eti's ensemble (FIC + 4 sub-channels, EEP 3-A), from the fixture
//   full 3-A   864 CUs as 16 sub-channels of 54 CUs, EEP 3-A (1152 kbit/s in all)
//   full 4-A   864 CUs as 16 sub-channels of 54 CUs... at EEP 4-A: 54 is not a multiple of 4, so
//              18 of 48 CUs (1728 kbit/s), the most decoding 864 CUs ask for
// Frames are encoded once by the test encoder with noise (magnitude 64, sigma 20) and decoded
// over and over. Set KORVO_FIXTURES when ../shared is not beside the source tree.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "rf/fec/viterbi.h"
#include "rf/frame/ensemble_decoder.h"
#include "tests/rf/support/channel_encoder.h"

namespace {

using namespace korvo::rf;

void BM_Viterbi(benchmark::State& state, ViterbiPath path) {
    if (!ViterbiPathAvailable(path)) {
        state.SkipWithError("this CPU cannot run the path");
        return;
    }
    constexpr int kBits = 27648;
    std::mt19937 random(1);
    std::vector<std::uint8_t> data(kBits / 8);
    for (auto& byte : data) {
        byte = static_cast<std::uint8_t>(random());
    }
    std::vector<std::uint8_t> mother(4 * (kBits + 6));
    ConvolutionalEncode(data.data(), kBits, mother.data());
    test::SoftBitChannel channel(64, 40, 2);
    std::vector<SoftBit> soft;
    for (std::size_t i = 0; i < mother.size(); ++i) {
        soft.push_back(i % 2 == 1 ? SoftBit{0} : channel(mother[i]));  // rate 1/2, as EEP 3-A
    }
    ViterbiDecoder decoder(kBits, path);
    std::vector<std::uint8_t> out(kBits / 8);
    for (auto _ : state) {
        decoder.Decode(soft.data(), kBits, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["Mbit/s"] = benchmark::Counter(
        static_cast<double>(kBits) * static_cast<double>(state.iterations()) / 1e6,
        benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_Viterbi, portable, ViterbiPath::kPortable)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Viterbi, avx2, ViterbiPath::kAvx2)->Unit(benchmark::kMicrosecond);

std::vector<std::unique_ptr<DemodulatedFrame>> EncodeFrames(
    const std::vector<test::CifContent>& cifs) {
    test::ChannelEncoder encoder(64, 20, 3);
    std::vector<std::unique_ptr<DemodulatedFrame>> frames;
    for (const auto& cif : cifs) {
        if (auto frame = encoder.PushCif(cif)) {
            frames.push_back(std::move(frame));
        }
    }
    return frames;
}

std::vector<test::CifContent> MuxCifs() {
    const char* dir = std::getenv("KORVO_FIXTURES");
    std::ifstream file(
        std::string(dir != nullptr ? dir : KORVO_FIXTURES_DIR) + "/rf/transmitted.eti",
        std::ios::binary);
    const std::vector<std::uint8_t> eti{std::istreambuf_iterator<char>(file), {}};
    std::vector<test::CifContent> cifs;
    for (std::size_t offset = 0; offset + 6144 <= eti.size() && cifs.size() < 96; offset += 6144) {
        if (auto cif = test::CifFromEti(std::span<const std::uint8_t>(eti).subspan(offset, 6144))) {
            cifs.push_back(std::move(*cif));
        }
    }
    return cifs;
}

std::vector<test::CifContent> FullCifs(int level, int count, int size) {
    std::vector<Subchannel> subs;
    for (int i = 0; (i + 1) * size <= kCusPerCif; ++i) {
        subs.push_back(test::EepSubchannel(i, i * size, EepOption::kA, level, size));
    }
    // FIG 0/1 for 16 sub-channels in long form takes 65 bytes: three FIBs.
    std::vector<std::uint8_t> fic;
    for (int f = 0; f < 3; ++f) {
        std::vector<Subchannel> part;
        for (std::size_t i = static_cast<std::size_t>(f); i < subs.size(); i += 3) {
            part.push_back(subs[i]);
        }
        const auto fib = test::MakeFib(test::Fig01(part));
        fic.insert(fic.end(), fib.begin(), fib.end());
    }
    std::mt19937 random(4);
    std::vector<test::CifContent> cifs(static_cast<std::size_t>(count));
    for (auto& cif : cifs) {
        cif.fic = fic;
        for (const Subchannel& sub : subs) {
            test::CifContent::Stream stream{
                sub, std::vector<std::uint8_t>(static_cast<std::size_t>(sub.BytesPerCif()))};
            for (auto& byte : stream.bytes) {
                byte = static_cast<std::uint8_t>(random());
            }
            cif.streams.push_back(std::move(stream));
        }
    }
    return cifs;
}

void BM_Ensemble(benchmark::State& state, const std::vector<test::CifContent>& cifs) {
    if (cifs.size() < 64) {
        state.SkipWithError("transmitted.eti is absent (set KORVO_FIXTURES)");
        return;
    }
    const auto frames = EncodeFrames(cifs);
    EnsembleDecoder decoder;
    std::vector<std::array<std::uint8_t, 6144>> out;
    out.reserve(64);
    // Past the start, so that every frame gives four complete ETI-NI frames.
    std::uint64_t index = 0;
    auto feed = [&](const DemodulatedFrame& frame) {
        out.clear();
        // Same bits, running index: the decoder sees one long, continuous signal.
        const_cast<DemodulatedFrame&>(frame).index = index++;
        decoder.Decode(frame, out);
    };
    for (const auto& frame : frames) {
        feed(*frame);
    }
    std::size_t next = 0;
    std::uint64_t etiFrames = 0;
    for (auto _ : state) {
        feed(*frames[next]);
        etiFrames += out.size();
        next = (next + 1) % frames.size();
    }
    state.counters["x_real_time"] = benchmark::Counter(
        0.096 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["eti_per_frame"] =
        static_cast<double>(etiFrames) / static_cast<double>(state.iterations());
}

void BM_Mux(benchmark::State& state) {
    static const auto cifs = MuxCifs();
    BM_Ensemble(state, cifs);
}
void BM_Full3A(benchmark::State& state) {
    static const auto cifs = FullCifs(3, 64, 54);
    BM_Ensemble(state, cifs);
}
void BM_Full4A(benchmark::State& state) {
    static const auto cifs = FullCifs(4, 64, 48);
    BM_Ensemble(state, cifs);
}
BENCHMARK(BM_Mux)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Full3A)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Full4A)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
