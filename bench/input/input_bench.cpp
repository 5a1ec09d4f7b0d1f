// Super frames per second out of long recordings, for one sub-channel, with RS on and off:
// the recorded ensemble repeated in memory (skipped when ../shared is absent), a long generated
// ensemble, and an RS-protected super-frame file. Plus the RS decoder alone, the syndromes by
// each path, the check of one candidate super frame (and the way it was checked before), the
// sync search, and reading a file through ByteReader beside plain read(2) loops. And EDI: the
// recorded multiplexer's ETI-NI, AF and PFT files repeated, through a source, and the PFT layer
// alone, in times real time (each AF packet, like each ETI frame, is 24 ms).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "input/dabplus/firecode.h"
#include "input/dabplus/rs_decoder.h"
#include "input/dabplus/rs_syndromes.h"
#include "input/dabplus/super_frame_sync.h"
#include "input/edi/edi_decoder.h"
#include "input/edi/edi_pft.h"
#include "input/gen/stream_generator.h"
#include "input/source/super_frame_source.h"
#include "input/transport/byte_reader.h"

namespace {

using namespace korvo::input;

const std::vector<std::uint8_t>& RepeatedFixture() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> out;
        std::ifstream in(KORVO_FIXTURES_DIR "/broadcast.eti", std::ios::binary);
        const std::vector<std::uint8_t> once{std::istreambuf_iterator<char>(in), {}};
        for (int i = 0; i < 100 && !once.empty(); ++i) {  // 35.6 MB, 1000 super frames each
            out.insert(out.end(), once.begin(), once.end());
        }
        return out;
    }();
    return bytes;
}

const std::vector<std::uint8_t>& GeneratedEnsemble() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<StreamSettings> settingsList(4);
        settingsList[0].s = 16, settingsList[0].auCount = 6, settingsList[0].stereo = true;
        settingsList[1].s = 9, settingsList[1].auCount = 3, settingsList[1].stereo = true;
        settingsList[2].s = 6, settingsList[2].auCount = 3;
        settingsList[3].s = 3, settingsList[3].auCount = 2;
        return MakeEtiEnsemble(DefaultEnsemble(settingsList), 1000, {}, 1);  // 5004 frames, 30.7 MB
    }();
    return bytes;
}

void Drain(benchmark::State& state, const std::vector<std::uint8_t>& bytes,
           const SourceOptions& options) {
    if (bytes.empty()) {
        state.SkipWithError("the recorded ensemble is absent (../shared/fixtures)");
        return;
    }
    std::int64_t frames = 0;
    std::int64_t inputBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        OpenResult opened = OpenSuperFrameSource(bytes, options);
        state.ResumeTiming();
        if (opened.error != OpenError::kOk) {
            state.SkipWithError(opened.message.c_str());
            return;
        }
        std::span<const std::uint8_t> frame;
        SuperFrameStats stats;
        while (opened.source->Next(&frame, &stats) == ReadResult::kFrame) {
            benchmark::DoNotOptimize(frame.data());
            ++frames;
        }
        inputBytes += static_cast<std::int64_t>(bytes.size());
    }
    state.counters["superframes_per_s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(inputBytes);
}

void BM_RecordedEnsemble(benchmark::State& state) {
    SourceOptions options;
    options.subchannelId = static_cast<int>(state.range(0));
    options.rsEnabled = state.range(1) != 0;
    Drain(state, RepeatedFixture(), options);
}
BENCHMARK(BM_RecordedEnsemble)
    ->ArgNames({"subch", "rs"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({8, 1})
    ->Args({8, 0})
    ->Unit(benchmark::kMillisecond);

void BM_GeneratedEnsemble(benchmark::State& state) {
    SourceOptions options;
    options.subchannelId = static_cast<int>(state.range(0));
    options.rsEnabled = state.range(1) != 0;
    Drain(state, GeneratedEnsemble(), options);
}
BENCHMARK(BM_GeneratedEnsemble)
    ->ArgNames({"subch", "rs"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({4, 1})
    ->Args({4, 0})
    ->Unit(benchmark::kMillisecond);

void BM_RsSuperFrameFile(benchmark::State& state) {
    StreamSettings settings;
    settings.s = 16;
    settings.auCount = 6;
    static const std::vector<std::uint8_t> bytes = MakeSuperFrameFile(settings, 5000, true, {}, 2);
    SourceOptions options;
    options.rsEnabled = state.range(0) != 0;
    Drain(state, bytes, options);
}
BENCHMARK(BM_RsSuperFrameFile)->ArgName("rs")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_RsDecode(benchmark::State& state) {
    const int s = 16;
    StreamSettings settings;
    settings.s = s;
    const std::vector<std::uint8_t> clean = MakeSuperFrameFile(settings, 1, true, {}, 3);
    Damage damage;
    damage.correctableBurstEvery = state.range(0) != 0 ? 1 : 0;  // 3 errors in every codeword
    const std::vector<std::uint8_t> damaged = MakeSuperFrameFile(settings, 1, true, damage, 3);
    std::vector<std::uint8_t> work(clean.size());
    RsDecoder rs;
    for (auto _ : state) {
        work = damaged;
        benchmark::DoNotOptimize(rs.Decode(work));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RsDecode)->ArgName("errors")->Arg(0)->Arg(1);

// --- RS: syndromes and the check of one candidate ------------------------------------------

std::vector<std::uint8_t> RsSuperFrames(int s, int count, const Damage& damage = {}) {
    StreamSettings settings;
    settings.s = s;
    settings.auCount = 6;
    return MakeSuperFrameFile(settings, count, true, damage, 7);
}

void BM_RsSyndromes(benchmark::State& state) {
    const auto path = static_cast<RsSyndromePath>(state.range(0));
    const RsSyndromeFn fn = RsSyndromeFunction(path);
    if (fn == nullptr) {
        state.SkipWithError("this path is not available on this CPU");
        return;
    }
    const auto s = static_cast<std::size_t>(state.range(1));
    const std::vector<std::uint8_t> frame = RsSuperFrames(static_cast<int>(s), 1);
    RsSyndromes out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(frame.data(), s, 0, s, &out));
        benchmark::ClobberMemory();
    }
    state.SetLabel(RsSyndromePathName(path));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_RsSyndromes)
    ->ArgNames({"path", "s"})
    ->ArgsProduct({{static_cast<int>(RsSyndromePath::kPortable),
                    static_cast<int>(RsSyndromePath::kAvx2),
                    static_cast<int>(RsSyndromePath::kGfni)},
                   {3, 16, 24}});

// A candidate of s = 16 as the sync meets it: 0 an intact super frame (the locked case), 1 a window
// that starts two frames into one (a search position), 2 a super frame with two header bytes hit
// (RS repairs them; the firecode as received fails).
std::vector<std::uint8_t> CheckCandidate(int kind) {
    const std::vector<std::uint8_t> stream = RsSuperFrames(16, 3);
    const std::size_t size = 120 * 16;
    const std::size_t start = kind == 1 ? 2 * 24 * 16 : size;
    std::vector<std::uint8_t> candidate(stream.begin() + static_cast<std::ptrdiff_t>(start),
                                        stream.begin() + static_cast<std::ptrdiff_t>(start + size));
    if (kind == 2) {
        candidate[1] ^= 0x10;
        candidate[7] ^= 0x44;
    }
    return candidate;
}

const char* const kCandidateNames[] = {"intact", "search miss", "header damaged"};

// The check as the sync makes it: 0 today's CheckSuperFrame with the chosen syndromes, 1 the same
// with portable syndromes, 2 as it was before (a copy RS-decoded whole, then the firecode).
void BM_CheckSuperFrame(benchmark::State& state) {
    const std::vector<std::uint8_t> candidate = CheckCandidate(static_cast<int>(state.range(0)));
    const int way = static_cast<int>(state.range(1));
    const bool searching = state.range(0) == 1;
    RsDecoder chosen;
    RsDecoder portable(RsSyndromePath::kPortable);
    std::vector<std::uint8_t> work(candidate.size());
    bool passed = false;
    for (auto _ : state) {
        RsResult rs;
        if (way == 2) {
            work = candidate;
            rs = portable.Decode(work);
            passed = CheckFirecode(work) && (!searching || rs.uncorrectableCodewords == 0);
        } else {
            passed =
                CheckSuperFrame(candidate, work, way == 0 ? &chosen : &portable, searching, &rs);
        }
        benchmark::DoNotOptimize(passed);
        benchmark::ClobberMemory();
    }
    static const char* const kWays[] = {"now", "now, portable syndromes", "before"};
    state.SetLabel(std::string(kCandidateNames[state.range(0)]) + ", " + kWays[way] +
                   (passed ? ": passes" : ": refused"));
}
BENCHMARK(BM_CheckSuperFrame)->ArgNames({"candidate", "way"})->ArgsProduct({{0, 1, 2}, {0, 1, 2}});

// One search for sync in a sub-channel of s = 16: after a reset, the frames from two frames into a
// super frame until the next one is delivered (three windows refused, one passing).
void BM_SyncSearch(benchmark::State& state) {
    const std::vector<std::uint8_t> stream = RsSuperFrames(16, 2);
    const std::size_t frameBytes = 24 * 16;
    SuperFrameSync sync;
    sync.Configure(16, true, true);
    for (auto _ : state) {
        sync.Reset();
        SyncedSuperFrame out;
        bool found = false;
        for (std::size_t at = 2 * frameBytes; !found && at + frameBytes <= stream.size();
             at += frameBytes) {
            found = sync.Push(std::span<const std::uint8_t>(stream).subspan(at, frameBytes), &out);
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncSearch);

// --- reading a file ---------------------------------------------------------------------------

// A 256 MiB file in /tmp, made once, removed at exit; the first pass puts it in the page cache.
const std::string& BigFile() {
    static const std::string path = [] {
        std::string name = "/tmp/korvo_input_bench_" + std::to_string(getpid());
        std::ofstream out(name, std::ios::binary);
        const std::vector<char> block(1 << 20, 0x5A);
        for (int i = 0; i < 256; ++i) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        std::atexit([] { std::filesystem::remove(BigFile()); });
        return name;
    }();
    return path;
}

// 0 ByteReader taken an ETI frame at a time, as the ETI reader does; 1 read(2) of 128 KiB into a
// page-aligned buffer (what cat does); 2 fread of 64 KiB to 24 bytes past a page boundary, as
// ByteReader read before, at whatever offset its window ended (stdio adds 4 KiB reads through its
// own buffer). The kernel's copy is slow when the destination's offset within a page is a little
// above the source's (here 24 bytes; 64-byte steps, or a few bytes below, cost nothing).
void BM_ReadFile(benchmark::State& state) {
    const std::string& path = BigFile();
    const int way = static_cast<int>(state.range(0));
    std::int64_t bytes = 0;
    void* raw = std::aligned_alloc(4096, (1 << 17) + 4096);
    auto* buffer = static_cast<char*>(raw);
    for (auto _ : state) {
        if (way == 0) {
            ByteReader reader(std::fopen(path.c_str(), "rb"), -1, true);
            while (reader.Fill(2 * 6144 + 65536) || reader.Available() >= 6144) {
                reader.Consume(6144);
            }
            reader.Consume(reader.Available());
            bytes += reader.BytesRead();
        } else if (way == 1) {
            const int fd = open(path.c_str(), O_RDONLY);
            for (ssize_t got; (got = read(fd, buffer, 1 << 17)) > 0;) {
                bytes += got;
            }
            close(fd);
        } else {
            std::FILE* file = std::fopen(path.c_str(), "rb");
            for (std::size_t got; (got = std::fread(buffer + 24, 1, 1 << 16, file)) > 0;) {
                bytes += static_cast<std::int64_t>(got);
            }
            std::fclose(file);
        }
    }
    std::free(raw);
    static const char* const kWays[] = {"ByteReader", "read 128 KiB aligned",
                                        "fread 64 KiB unaligned"};
    state.SetLabel(kWays[way]);
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ReadFile)->ArgName("way")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// --- EDI ----------------------------------------------------------------------------------------

constexpr int kMuxRepeats = 20;  // 10,000 frames: 240 s of the ensemble
constexpr double kSecondsPerFrame = 0.024;

// One of the recorded multiplexer's files repeated in memory; empty when ../shared is absent.
const std::vector<std::uint8_t>& RepeatedMux(int which) {
    static std::vector<std::uint8_t> files[3];
    static const char* const kNames[3] = {"mux.eti", "mux-af.edi", "mux-pft.edi"};
    if (files[which].empty()) {
        std::ifstream in(std::string(KORVO_FIXTURES_DIR) + "/mux/" + kNames[which],
                         std::ios::binary);
        const std::vector<std::uint8_t> once{std::istreambuf_iterator<char>(in), {}};
        for (int i = 0; i < kMuxRepeats && !once.empty(); ++i) {
            files[which].insert(files[which].end(), once.begin(), once.end());
        }
    }
    return files[which];
}

// A sub-channel's super frames from the multiplexer's ETI-NI (0), AF (1) or PFT (2) file.
void BM_MuxSource(benchmark::State& state) {
    const std::vector<std::uint8_t>& bytes = RepeatedMux(static_cast<int>(state.range(0)));
    SourceOptions options;
    options.subchannelId = static_cast<int>(state.range(1));
    Drain(state, bytes, options);
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 500 * kMuxRepeats * kSecondsPerFrame,
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MuxSource)
    ->ArgNames({"file", "subch"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({2, 3})
    ->Unit(benchmark::kMillisecond);

// The PFT fragments of the repeated file, one datagram at a time, to ETI frames: every fragment
// there (the CRC alone checks a packet), or one lost in every packet (RS with 16 erasures per
// chunk for each of them).
void BM_PftDatagrams(benchmark::State& state) {
    const std::vector<std::uint8_t>& bytes = RepeatedMux(2);
    if (bytes.empty()) {
        state.SkipWithError("the recorded multiplexer is absent (../shared/fixtures/mux)");
        return;
    }
    const bool lose = state.range(0) != 0;
    std::vector<std::span<const std::uint8_t>> datagrams;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::span<const std::uint8_t> rest(bytes.data() + at, bytes.size() - at);
        const std::size_t size = PftFragmentBytes(rest);
        if (size == 0 || size > rest.size()) {
            break;
        }
        const bool lost = lose && rest[6] == ((rest[2] << 8) | rest[3]) % 15;
        if (!lost) {
            datagrams.push_back(rest.first(size));
        }
        at += size;
    }
    std::int64_t frames = 0;
    for (auto _ : state) {
        EdiDecoder decoder;
        EtiFrame frame;
        for (const std::span<const std::uint8_t> datagram : datagrams) {
            decoder.PushDatagram(datagram);
            while (decoder.NextFrame(&frame)) {
                benchmark::DoNotOptimize(frame.streams[0].data.data());
                ++frames;
            }
        }
        decoder.Flush();
        while (decoder.NextFrame(&frame)) {
            ++frames;
        }
    }
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(frames) * kSecondsPerFrame, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PftDatagrams)->ArgName("lose")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
