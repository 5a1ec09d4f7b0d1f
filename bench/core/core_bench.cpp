// Speed of the AU CRC paths and of ParseSuperFrame, against the bit-by-bit definition, FFmpeg's
// av_crc and plain copies. After the run it prints the targets on the 1760-byte 6-AU frame.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/au_crc.h"
#include "core/detail/au_crc_paths.h"
#include "core/detail/super_frame_parser_impl.h"
#include "core/super_frame_parser.h"

#if KORVO_HAVE_AVUTIL
extern "C" {
#include <libavutil/crc.h>
}
#endif

namespace {

std::uint16_t BitwiseRegister(const std::uint8_t* bytes, std::int32_t length,
                              std::uint16_t reg = 0xFFFF) {
    for (std::int32_t i = 0; i < length; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const int feedback = ((bytes[i] >> bit) & 1) ^ (reg >> 15);
            reg = static_cast<std::uint16_t>(reg << 1);
            if (feedback) {
                reg ^= 0x1021;
            }
        }
    }
    return reg;
}

std::uint8_t CheckWith(std::uint16_t reg, const std::uint8_t* crc) {
    const std::uint16_t v = static_cast<std::uint16_t>(~reg);
    return (crc[0] == (v >> 8) && crc[1] == (v & 0xFF)) ? 1 : 0;
}

#if KORVO_HAVE_AVUTIL
// av_crc keeps a big-endian CRC-16 byte-swapped in its state; the preset goes in as is (0xFFFF
// reads the same both ways) and the register comes out swapped back.
std::uint16_t AvRegister(const std::uint8_t* bytes, std::int32_t length) {
    static const AVCRC* const table = av_crc_get_table(AV_CRC_16_CCITT);
    if (length <= 0) {
        return 0xFFFF;
    }
    const std::uint32_t state = av_crc(table, 0xFFFF, bytes, static_cast<std::size_t>(length));
    return static_cast<std::uint16_t>(((state & 0xFF) << 8) | ((state >> 8) & 0xFF));
}
#endif

std::vector<std::uint8_t> Bytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t state = 12345;
    for (auto& b : v) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    return v;
}

// A valid super frame of 110·s bytes with evenly split AUs and correct CRCs.
struct Frame {
    std::vector<std::uint8_t> bytes;
    std::vector<std::int32_t> start, length;
};

Frame MakeFrame(int dacRate, int sbrFlag, int s) {
    const int n = dacRate ? (sbrFlag ? 3 : 6) : (sbrFlag ? 2 : 4);
    const int header = dacRate ? (sbrFlag ? 6 : 11) : (sbrFlag ? 5 : 8);
    Frame f;
    f.bytes = Bytes(static_cast<std::size_t>(110 * s));
    const int room = 110 * s - header - 2 * n;
    f.bytes[0] = 0x12;
    f.bytes[1] = 0x34;
    f.bytes[2] = static_cast<std::uint8_t>((dacRate << 6) | (sbrFlag << 5) | 0x10);
    int start = header;
    for (int i = 0; i < n; ++i) {
        const int len = room / n + (i < room % n ? 1 : 0);
        if (i > 0) {
            std::uint8_t* p = f.bytes.data() + 3 + (i - 1) * 3 / 2;
            if (i & 1) {
                p[0] = static_cast<std::uint8_t>(start >> 4);
                p[1] = static_cast<std::uint8_t>((p[1] & 0x0F) | ((start & 0xF) << 4));
            } else {
                p[0] = static_cast<std::uint8_t>((p[0] & 0xF0) | (start >> 8));
                p[1] = static_cast<std::uint8_t>(start & 0xFF);
            }
        }
        const std::uint16_t crc =
            static_cast<std::uint16_t>(~BitwiseRegister(&f.bytes[start], len));
        f.bytes[start + len] = static_cast<std::uint8_t>(crc >> 8);
        f.bytes[start + len + 1] = static_cast<std::uint8_t>(crc & 0xFF);
        f.start.push_back(start);
        f.length.push_back(len);
        start += len + 2;
    }
    return f;
}

const std::int64_t kCrcSizes[] = {53, 300, 1000, 6144, 1 << 20};

void CrcSizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t n : kCrcSizes) {
        b->Arg(n);
    }
}

template <typename Fn>
void RunCrc(benchmark::State& state, Fn fn) {
    const std::vector<std::uint8_t> data = Bytes(static_cast<std::size_t>(state.range(0)));
    const auto n = static_cast<std::int32_t>(data.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(data.data(), n));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

void BM_CrcDispatched(benchmark::State& state) {
    state.SetLabel(AuCrcPathName(ChosenAuCrcPath()));
    RunCrc(state, [](const std::uint8_t* p, std::int32_t n) { return AuCrcRegister(p, n); });
}

void RunPath(benchmark::State& state, AuCrcPath path) {
    const AuCrcRegisterFn fn = AuCrcRegisterFunction(path);
    if (fn == nullptr) {
        state.SkipWithError("path not available on this CPU");
        return;
    }
    RunCrc(state, [fn](const std::uint8_t* p, std::int32_t n) { return fn(p, n, 0xFFFF); });
}

void BM_CrcPortable(benchmark::State& state) {
    RunPath(state, AuCrcPath::kPortable);
}
void BM_CrcPclmul(benchmark::State& state) {
    RunPath(state, AuCrcPath::kPclmul);
}
void BM_CrcVpclmul(benchmark::State& state) {
    RunPath(state, AuCrcPath::kVpclmul);
}
void BM_CrcVpclmul512(benchmark::State& state) {
    RunPath(state, AuCrcPath::kVpclmul512);
}

void BM_CrcBitwise(benchmark::State& state) {
    RunCrc(state, [](const std::uint8_t* p, std::int32_t n) { return BitwiseRegister(p, n); });
}

void BM_CrcAvCrc(benchmark::State& state) {
#if KORVO_HAVE_AVUTIL
    RunCrc(state, [](const std::uint8_t* p, std::int32_t n) { return AvRegister(p, n); });
#else
    state.SkipWithError("built without libavutil");
#endif
}

void BM_Memcpy(benchmark::State& state) {
    const std::vector<std::uint8_t> data = Bytes(static_cast<std::size_t>(state.range(0)));
    std::vector<std::uint8_t> out(data.size());
    for (auto _ : state) {
        std::memcpy(out.data(), data.data(), data.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(data.size()));
}

BENCHMARK(BM_CrcDispatched)->Apply(CrcSizes);
BENCHMARK(BM_CrcPortable)->Apply(CrcSizes);
BENCHMARK(BM_CrcPclmul)->Apply(CrcSizes);
BENCHMARK(BM_CrcVpclmul)->Apply(CrcSizes);
BENCHMARK(BM_CrcVpclmul512)->Apply(CrcSizes);
BENCHMARK(BM_CrcBitwise)->Apply(CrcSizes);
BENCHMARK(BM_CrcAvCrc)->Apply(CrcSizes);
BENCHMARK(BM_Memcpy)->Apply(CrcSizes);

// Parse benchmarks: args are dac_rate, sbr_flag, s.
void Layouts(benchmark::internal::Benchmark* b) {
    b->ArgNames({"dac", "sbr", "s"});
    for (int s : {3, 9, 16, 24}) {
        for (const auto& l : {std::pair{0, 1}, std::pair{1, 1}, std::pair{0, 0}, std::pair{1, 0}}) {
            b->Args({l.first, l.second, s});
        }
    }
}

void SixAuFrame(benchmark::internal::Benchmark* b) {
    b->ArgNames({"dac", "sbr", "s"});
    b->Args({1, 0, 16});
}

template <typename Parse>
void RunParse(benchmark::State& state, Parse parse) {
    const Frame f = MakeFrame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                              static_cast<int>(state.range(2)));
    static SuperFrameParser parser;
    const auto length = static_cast<std::int32_t>(f.bytes.size());
    std::int32_t out = 0;
    if (parse(parser, f.bytes.data(), length, &out) != 1) {
        state.SkipWithError("frame rejected");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(parse(parser, f.bytes.data(), length, &out));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * length);
}

void BM_ParseSuperFrame(benchmark::State& state) {
    RunParse(state, [](SuperFrameParser& p, const std::uint8_t* d, std::int32_t n,
                       std::int32_t* out) { return p.ParseSuperFrame(d, n, out); });
}

void BM_ParseBitwiseCrc(benchmark::State& state) {
    RunParse(state,
             [](SuperFrameParser& p, const std::uint8_t* d, std::int32_t n, std::int32_t* out) {
                 return p.ParseSuperFrameWith(
                     d, n, out, [](const std::uint8_t* u, const std::uint8_t* c, std::int32_t len) {
                         return CheckWith(BitwiseRegister(u, len), c);
                     });
             });
}

void BM_ParseAvCrc(benchmark::State& state) {
#if KORVO_HAVE_AVUTIL
    RunParse(state,
             [](SuperFrameParser& p, const std::uint8_t* d, std::int32_t n, std::int32_t* out) {
                 return p.ParseSuperFrameWith(
                     d, n, out, [](const std::uint8_t* u, const std::uint8_t* c, std::int32_t len) {
                         return CheckWith(AvRegister(u, len), c);
                     });
             });
#else
    state.SkipWithError("built without libavutil");
#endif
}

// The AUs copied one block each into a buffer: what the parse does besides its checks.
void BM_CopyUnits(benchmark::State& state) {
    const Frame f = MakeFrame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                              static_cast<int>(state.range(2)));
    std::vector<std::uint8_t> out(SuperFrameParser::kUnitBufferSize);
    std::int64_t total = 0;
    for (std::int32_t len : f.length) {
        total += len;
    }
    for (auto _ : state) {
        std::uint8_t* o = out.data();
        for (std::size_t i = 0; i < f.start.size(); ++i) {
            std::memcpy(o, f.bytes.data() + f.start[i], static_cast<std::size_t>(f.length[i]));
            o += f.length[i];
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * total);
}

BENCHMARK(BM_ParseSuperFrame)->Apply(Layouts);
BENCHMARK(BM_ParseBitwiseCrc)->Apply(SixAuFrame);
BENCHMARK(BM_ParseAvCrc)->Apply(Layouts);
BENCHMARK(BM_CopyUnits)->Apply(SixAuFrame);

// Remembers each benchmark's time per iteration for the target lines at the end.
class TargetReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

void PrintTarget(const TargetReporter& r, const char* what, const std::string& slow,
                 const std::string& fast, double target) {
    const auto s = r.times.find(slow);
    const auto f = r.times.find(fast);
    if (s == r.times.end() || f == r.times.end() || f->second <= 0) {
        std::printf("%-58s not measured\n", what);
        return;
    }
    const double ratio = s->second / f->second;
    std::printf("%-58s %8.2fx  (target %.1fx: %s)\n", what, ratio, target,
                ratio >= target ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
#if KORVO_HAVE_AVUTIL
    {
        const std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
        const std::uint16_t check = static_cast<std::uint16_t>(~AvRegister(digits, 9));
        if (check != 0xD64E) {
            std::fprintf(stderr, "av_crc check value %04X, expected D64E\n", check);
            return 1;
        }
    }
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    TargetReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const std::string frame = "/dac:1/sbr:0/s:16";
    std::printf("\nTargets on the 1760-byte 6-AU super frame (CRC path: %s)\n",
                AuCrcPathName(ChosenAuCrcPath()));
    PrintTarget(reporter, "ParseSuperFrame vs. parse with the bit-by-bit CRC",
                "BM_ParseBitwiseCrc" + frame, "BM_ParseSuperFrame" + frame, 40);
    const bool vpclmul =
        ChosenAuCrcPath() == AuCrcPath::kVpclmul || ChosenAuCrcPath() == AuCrcPath::kVpclmul512;
    PrintTarget(reporter, "ParseSuperFrame vs. parse with av_crc", "BM_ParseAvCrc" + frame,
                "BM_ParseSuperFrame" + frame, vpclmul ? 8 : 5);
    PrintTarget(reporter, "ParseSuperFrame speed as a fraction of copying the AUs",
                "BM_CopyUnits" + frame, "BM_ParseSuperFrame" + frame, 0.2);
    return 0;
}
