#include "host/sinks/wav_sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/sinks/output_file.h"
#include "tests/host/sinks/wav_header_checks.h"

#ifdef KORVO_HAVE_SNDFILE
#include <sndfile.h>

using namespace korvo::host;
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

// A 22-byte raw-AAC format block with the given decoder configuration (output format 3).
Bytes FormatBlock(Bytes config) {
    Bytes b(22, 0);
    b[0] = 0xFF;
    b[16] = static_cast<std::uint8_t>(config.size());
    std::copy(config.begin(), config.end(), b.begin() + 18);
    return b;
}

Bytes Repeat(const Bytes& unit, int count) {
    Bytes out;
    for (int i = 0; i < count; ++i) {
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// The AU lengths of a sample of `count` copies of `unit`.
std::vector<std::int32_t> Lengths(const Bytes& unit, int count) {
    return std::vector<std::int32_t>(count, static_cast<std::int32_t>(unit.size()));
}

std::uint32_t U32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t U16(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8);
}

Bytes ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct WavCase {
    const char* name;
    Bytes config;
    std::uint8_t channelConfig;
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint32_t framesPerUnit;
};

TEST(WavSink, DecodesEveryUnitOfEverySampleIntoAConsistentHeader) {
    const WavCase cases[] = {
        {"48 kHz stereo, 6 units", {0x11, 0x94, 0x00, 0x00}, 2, 48000, 2, 960},
        {"SBR 48 kHz stereo, 3 units", {0x2B, 0x11, 0x8A, 0x00}, 2, 48000, 2, 1920},
        {"SBR 32 kHz mono, 2 units", {0x2C, 0x0A, 0x8A, 0x00}, 1, 32000, 1, 1920},
    };
    const auto path = std::filesystem::temp_directory_path() /
                      ("korvo_wav_sink_test_" + std::to_string(::getpid()) + ".wav");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int units = c.framesPerUnit == 960 ? 6 : (c.channelConfig == 1 ? 2 : 3);
        const Bytes sample = Repeat(SilentAccessUnit(c.channelConfig), units);
        const auto lengths = Lengths(SilentAccessUnit(c.channelConfig), units);
        OutputFile file;
        ASSERT_TRUE(file.Open(path.string()));
        WavSink sink(file);
        ASSERT_TRUE(sink.Open(FormatBlock(c.config))) << sink.Error();
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(sink.Write(sample, i * 1200000LL, true, lengths)) << sink.Error();
        }
        ASSERT_TRUE(sink.Write({}, 0, false, {}));  // payload off: nothing to decode
        ASSERT_TRUE(sink.Finish()) << sink.Error();

        const Bytes wav = ReadAll(path);
        const std::uint64_t frames = 4ull * units * c.framesPerUnit;
        ASSERT_EQ(wav.size(), 80 + frames * c.channels * 2);
        EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
        EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEJUNK");
        EXPECT_EQ(U32(wav, 4), wav.size() - 8);
        // The JUNK chunk keeps the room of a ds64 chunk.
        EXPECT_EQ(U32(wav, 16), 28u);
        EXPECT_TRUE(std::all_of(wav.begin() + 20, wav.begin() + 48, [](auto v) { return v == 0; }));
        EXPECT_EQ(std::string(wav.begin() + 48, wav.begin() + 52), "fmt ");
        EXPECT_EQ(U32(wav, 52), 16u);
        EXPECT_EQ(U16(wav, 56), 1);
        EXPECT_EQ(U16(wav, 58), c.channels);
        EXPECT_EQ(U32(wav, 60), c.rate);
        EXPECT_EQ(U32(wav, 64), c.rate * c.channels * 2);
        EXPECT_EQ(U16(wav, 68), c.channels * 2);
        EXPECT_EQ(U16(wav, 70), 16);
        EXPECT_EQ(std::string(wav.begin() + 72, wav.begin() + 76), "data");
        EXPECT_EQ(U32(wav, 76), wav.size() - 80);
        EXPECT_EQ(sink.Totals().samples, 5u);
        EXPECT_EQ(sink.Totals().decodedUnits, 4u * units);
        EXPECT_EQ(sink.Totals().pcmFrames, frames);
        EXPECT_EQ(sink.Totals().undecodable, 0u);
    }
    std::filesystem::remove(path);
}

// A unit that does not decode is left out alone: its bounds are known, so the units after it in
// the same sample still decode. A sample whose lengths do not fit it gives nothing.
TEST(WavSink, LeavesOutOnlyTheUnitThatDoesNotDecode) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("korvo_wav_sink_damaged_" + std::to_string(::getpid()) + ".wav");
    OutputFile file;
    ASSERT_TRUE(file.Open(path.string()));
    WavSink sink(file);
    ASSERT_TRUE(sink.Open(FormatBlock({0x11, 0x94, 0x00, 0x00})));
    const Bytes unit = SilentAccessUnit(2);
    const Bytes good = Repeat(unit, 6);
    const auto lengths = Lengths(unit, 6);
    Bytes bad = good;
    bad[7] = 0xE0;  // the second unit's element id becomes ID_FIL with a huge count, then junk
    bad[8] = 0xFF;
    ASSERT_TRUE(sink.Write(good, 0, true, lengths));
    ASSERT_TRUE(sink.Write(bad, 1200000, true, lengths));
    ASSERT_TRUE(sink.Write(good, 2400000, true, Lengths(unit, 5)));  // one unit short
    ASSERT_TRUE(sink.Write(good, 3600000, true, lengths));
    ASSERT_TRUE(sink.Finish());
    EXPECT_EQ(sink.Totals().undecodable, 2u);
    EXPECT_EQ(sink.Totals().decodedUnits, 6u + 5u + 6u);
    const Bytes wav = ReadAll(path);
    EXPECT_EQ(U32(wav, 76), wav.size() - 80);
    EXPECT_EQ(U32(wav, 76), (6u + 5u + 6u) * 960 * 4);
    std::filesystem::remove(path);
}

// A gap is its time of silence at the decoder's rate, counted in the totals, once a unit has
// been decoded; a gap before the first unit starts nothing (the file's time starts with it).
TEST(WavSink, KeepsTheTimeOfAGapAsSilence) {
    const WavCase cases[] = {
        {"48 kHz stereo, 6 units", {0x11, 0x94, 0x00, 0x00}, 2, 48000, 2, 960},
        {"SBR 32 kHz mono, 2 units", {0x2C, 0x0A, 0x8A, 0x00}, 1, 32000, 1, 1920},
    };
    const auto path = std::filesystem::temp_directory_path() /
                      ("korvo_wav_sink_gap_" + std::to_string(::getpid()) + ".wav");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int units = c.framesPerUnit == 960 ? 6 : 2;
        const Bytes unit = SilentAccessUnit(c.channelConfig);
        OutputFile file;
        ASSERT_TRUE(file.Open(path.string()));
        WavSink sink(file);
        ASSERT_TRUE(sink.Open(FormatBlock(c.config)));
        ASSERT_TRUE(sink.Gap(4));  // before anything: no time line yet
        ASSERT_TRUE(sink.Write(Repeat(unit, units), 0, true, Lengths(unit, units)));
        ASSERT_TRUE(sink.Gap(2));
        ASSERT_TRUE(sink.Write(Repeat(unit, units), 0, true, Lengths(unit, units)));
        ASSERT_TRUE(sink.Gap(1));
        ASSERT_TRUE(sink.Write(Repeat(unit, units), 0, true, Lengths(unit, units)));
        ASSERT_TRUE(sink.Finish()) << sink.Error();
        const Bytes wav = ReadAll(path);
        const std::uint64_t frames = (3 + 2 + 1) * c.rate * 3 / 25;  // six super frames of time
        EXPECT_EQ(U32(wav, 76), frames * c.channels * 2);
        EXPECT_EQ(wav.size(), 80 + frames * c.channels * 2);
        EXPECT_EQ(sink.Totals().keptGaps, 3u);
        EXPECT_DOUBLE_EQ(sink.Totals().seconds, 6 * 0.12);
    }
    std::filesystem::remove(path);
}

TEST(WavSink, RefusesFormatBlocksWithoutADecoderConfiguration) {
    OutputFile file;  // never opened: Open must fail before any write
    Bytes defaultBlock = FormatBlock({});
    Bytes extended(76, 0);
    extended[0] = 1;
    for (const Bytes& block : {defaultBlock, extended}) {
        WavSink sink(file);
        EXPECT_FALSE(sink.Open(block));
        EXPECT_NE(sink.Error().find("--output-format 2 or 3"), std::string::npos) << sink.Error();
    }
}

TEST(WavSink, ReportsAFullDisk) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "/dev/full is not available here";
    }
    OutputFile file;
    ASSERT_TRUE(file.Open("/dev/full"));
    WavSink sink(file);
    ASSERT_TRUE(sink.Open(FormatBlock({0x11, 0x94, 0x00, 0x00})));
    const Bytes sample = Repeat(SilentAccessUnit(2), 6);
    bool ok = true;
    for (int i = 0; i < 20 && ok; ++i) {  // more than the output buffer holds
        ok = sink.Write(sample, 0, true, Lengths(SilentAccessUnit(2), 6));
    }
    EXPECT_FALSE(ok && sink.Finish());
    EXPECT_EQ(sink.Error(), "cannot write /dev/full: No space left on device");
}

std::uint64_t U64(const Bytes& b, std::size_t at) {
    return U32(b, at) | (static_cast<std::uint64_t>(U32(b, at + 4)) << 32);
}

std::string Shell(const std::string& command) {
    std::string out;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            out += buffer;
        }
        ::pclose(pipe);
    }
    return out;
}

// The PCM bytes that ffmpeg and libsndfile decode from `path` ("-" where one is not there).
std::pair<std::string, std::string> ReadByBoth(const std::filesystem::path& path) {
    std::string ffmpeg = "-";
    if (!Shell("command -v ffmpeg").empty()) {
        ffmpeg = Shell("ffmpeg -v error -i " + path.string() + " -f s16le - | wc -c");
        ffmpeg.erase(ffmpeg.find_last_not_of(" \n") + 1);
    }
    std::string sndfile = "-";
#ifdef KORVO_HAVE_SNDFILE
    SF_INFO info{};
    if (SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info)) {
        std::vector<short> pcm(4096 * info.channels);
        std::uint64_t frames = 0;
        for (sf_count_t n; (n = sf_readf_short(sf, pcm.data(), 4096)) > 0;) {
            frames += static_cast<std::uint64_t>(n);
        }
        sndfile = std::to_string(frames * info.channels * 2);
        sf_close(sf);
    } else {
        sndfile = sf_strerror(nullptr);
    }
#endif
    return {ffmpeg, sndfile};
}

// Past what RIFF's 32-bit sizes hold (here a limit the test gives, as 4 GiB would be) the JUNK
// chunk becomes the ds64 chunk and the file RF64, with nothing else changed; up to the limit it
// stays RIFF. Both readers take each file whole: finished, cut off before Finish (a run killed
// outright: the streaming sizes) and finished after its disk filled up.
TEST(WavSink, DataPastTheRiffLimitMakesAnRf64FileReadWhole) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("korvo_wav_sink_rf64_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const Bytes unit = SilentAccessUnit(2);
    const std::uint64_t frames = 10 * 6 * 960;  // ten samples of six units, 48 kHz stereo
    const std::uint64_t data = frames * 4;
    const rlim_t fileRoom = 80 + data / 2 + 3;  // a full disk: not a whole number of frames
    struct Run {
        const char* name;
        std::uint64_t limit;
        bool finish;
        rlim_t fileSize;  // RLIM_INFINITY: room enough
        const char* id;
        std::uint64_t dataBytes;  // what the header says and the readers get
    };
    const Run runs[] = {
        {"RIFF", WavSink::kRiffDataLimit, true, RLIM_INFINITY, "RIFF", data},
        {"at the limit", data, true, RLIM_INFINITY, "RIFF", data},
        {"past the limit", data - 4, true, RLIM_INFINITY, "RF64", data},
        // FAAD2's last frame stays in the decoder without Finish.
        {"past the limit, not finished", data - 4, false, RLIM_INFINITY, "RIFF", data - 960 * 4},
        {"past the limit on a full disk", data / 2 - 8, true, fileRoom, "RF64",
         (fileRoom - 80) / 4 * 4},
        {"under the limit on a full disk", WavSink::kRiffDataLimit, true, fileRoom, "RIFF",
         (fileRoom - 80) / 4 * 4},
    };
    Bytes riff;
    for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        const auto path = dir / "out.wav";
        {
            OutputFile file;
            ASSERT_TRUE(file.Open(path.string()));
            korvo_test::FileSizeLimit limit(run.fileSize);
            WavSink sink(file, std::nullopt, run.limit);
            EXPECT_TRUE(sink.Open(FormatBlock({0x11, 0x94, 0x00, 0x00})));
            bool ok = true;
            for (int i = 0; i < 10 && ok; ++i) {
                ok = sink.Write(Repeat(unit, 6), 0, true, Lengths(unit, 6));
            }
            const bool finished = run.finish && sink.Finish();
            limit.Lift();
            EXPECT_EQ(finished && ok, run.finish && run.fileSize == RLIM_INFINITY) << sink.Error();
            // Not finished: the file as a killed run leaves it, once its buffer is out.
            EXPECT_EQ(file.Close(), run.fileSize == RLIM_INFINITY);
        }
        const Bytes wav = ReadAll(path);
        ASSERT_EQ(wav.size(), run.fileSize == RLIM_INFINITY ? 80 + run.dataBytes : run.fileSize);
        korvo_test::ExpectSeekableWavHeader(wav, run.id, run.dataBytes, run.finish);
        if (riff.empty()) {
            riff = wav;
        } else {
            korvo_test::ExpectSameFormatAndPcm(wav, riff);
        }
        const std::string whole = std::to_string(run.dataBytes);
        const auto [ffmpeg, sndfile] = ReadByBoth(path);
        EXPECT_TRUE(ffmpeg == whole || ffmpeg == "-") << "ffmpeg: " << ffmpeg;
        EXPECT_TRUE(sndfile == whole || sndfile == "-") << "libsndfile: " << sndfile;
    }
    std::filesystem::remove_all(dir);
}

TEST(MakeSeekableWavHeader, IsRf64PastTheLimitOnly) {
    for (const std::uint64_t data :
         {WavSink::kRiffDataLimit / 4 * 4, WavSink::kRiffDataLimit + 1, std::uint64_t{1} << 40}) {
        const Bytes h = MakeSeekableWavHeader(48000, 2, data);
        ASSERT_EQ(h.size(), 80u);
        const bool rf64 = data > WavSink::kRiffDataLimit;
        EXPECT_EQ(std::string(h.begin(), h.begin() + 4), rf64 ? "RF64" : "RIFF") << data;
        EXPECT_EQ(std::string(h.begin() + 12, h.begin() + 16), rf64 ? "ds64" : "JUNK") << data;
        EXPECT_EQ(U32(h, 4), rf64 ? 0xFFFFFFFFu : 72 + data) << data;
        EXPECT_EQ(U32(h, 76), rf64 ? 0xFFFFFFFFu : data) << data;
        EXPECT_EQ(U64(h, 28), rf64 ? data : 0) << data;
    }
    const Bytes streaming = MakeSeekableWavHeader(48000, 2, std::nullopt);
    EXPECT_EQ(std::string(streaming.begin(), streaming.begin() + 4), "RIFF");
    EXPECT_EQ(U32(streaming, 4), 0xFFFFFFFFu);
    EXPECT_EQ(U32(streaming, 76), 0xFFFFFFFFu);
}

TEST(MakeWavHeader, ClampsSizesToWholeFramesInside32Bits) {
    const Bytes h = MakeWavHeader(48000, 2, 1ull << 33);
    EXPECT_EQ(U32(h, 40), 0xFFFFFFDBu / 4 * 4);
    EXPECT_EQ(U32(h, 4), U32(h, 40) + 36);
    const Bytes streaming = MakeWavHeader(48000, 2, 0xFFFFFFFFu);
    EXPECT_EQ(U32(streaming, 4), 0xFFFFFFFFu);
    EXPECT_EQ(U32(streaming, 40), 0xFFFFFFFFu);
}

}  // namespace
