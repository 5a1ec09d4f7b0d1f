#include "host/sinks/wav_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "host/sinks/output_file.h"

#ifdef KORVO_HAVE_SNDFILE
#include <sndfile.h>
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
    const auto path = std::filesystem::temp_directory_path() / "korvo_wav_sink_test.wav";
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
        ASSERT_EQ(wav.size(), 44 + frames * c.channels * 2);
        EXPECT_EQ(Bytes(wav.begin(), wav.begin() + 4), (Bytes{'R', 'I', 'F', 'F'}));
        EXPECT_EQ(U32(wav, 4), wav.size() - 8);
        EXPECT_EQ(U16(wav, 20), 1);
        EXPECT_EQ(U16(wav, 22), c.channels);
        EXPECT_EQ(U32(wav, 24), c.rate);
        EXPECT_EQ(U32(wav, 28), c.rate * c.channels * 2);
        EXPECT_EQ(U16(wav, 32), c.channels * 2);
        EXPECT_EQ(U16(wav, 34), 16);
        EXPECT_EQ(U32(wav, 40), wav.size() - 44);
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
    const auto path = std::filesystem::temp_directory_path() / "korvo_wav_sink_damaged.wav";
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
    EXPECT_EQ(U32(wav, 40), wav.size() - 44);
    EXPECT_EQ(U32(wav, 40), (6u + 5u + 6u) * 960 * 4);
    std::filesystem::remove(path);
}

// A gap is its time of silence at the decoder's rate, counted in the totals, once a unit has
// been decoded; a gap before the first unit starts nothing (the file's time starts with it).
TEST(WavSink, KeepsTheTimeOfAGapAsSilence) {
    const WavCase cases[] = {
        {"48 kHz stereo, 6 units", {0x11, 0x94, 0x00, 0x00}, 2, 48000, 2, 960},
        {"SBR 32 kHz mono, 2 units", {0x2C, 0x0A, 0x8A, 0x00}, 1, 32000, 1, 1920},
    };
    const auto path = std::filesystem::temp_directory_path() / "korvo_wav_sink_gap.wav";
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
        EXPECT_EQ(U32(wav, 40), frames * c.channels * 2);
        EXPECT_EQ(wav.size(), 44 + frames * c.channels * 2);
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

// Past what RIFF's 32-bit sizes hold (here a limit the test gives, as 4 GiB would be) the file
// becomes RF64 with the same PCM, and readers take its whole length; up to the limit it stays
// the plain RIFF file.
TEST(WavSink, DataPastTheRiffLimitMakesAnRf64FileReadWhole) {
    const auto dir = std::filesystem::temp_directory_path() / "korvo_wav_sink_rf64";
    std::filesystem::create_directories(dir);
    const Bytes unit = SilentAccessUnit(2);
    const std::uint64_t frames = 10 * 6 * 960;  // ten samples of six units, 48 kHz stereo
    const std::uint64_t data = frames * 4;
    auto write = [&](const std::filesystem::path& path, std::uint64_t limit) {
        OutputFile file;
        EXPECT_TRUE(file.Open(path.string()));
        WavSink sink(file, std::nullopt, limit);
        EXPECT_TRUE(sink.Open(FormatBlock({0x11, 0x94, 0x00, 0x00})));
        for (int i = 0; i < 10; ++i) {
            EXPECT_TRUE(sink.Write(Repeat(unit, 6), 0, true, Lengths(unit, 6))) << sink.Error();
        }
        EXPECT_TRUE(sink.Finish()) << sink.Error();
        return ReadAll(path);
    };
    const Bytes riff = write(dir / "riff.wav", WavSink::kRiffDataLimit);
    EXPECT_TRUE(write(dir / "at.wav", data) == riff) << "at the limit the file stays RIFF";
    const auto path = dir / "rf64.wav";
    const Bytes rf64 = write(path, data - 4);
    ASSERT_EQ(riff.size(), 44 + data);
    ASSERT_EQ(rf64.size(), 80 + data);
    EXPECT_EQ(std::string(rf64.begin(), rf64.begin() + 4), "RF64");
    EXPECT_EQ(U32(rf64, 4), 0xFFFFFFFFu);
    EXPECT_EQ(std::string(rf64.begin() + 8, rf64.begin() + 16), "WAVEds64");
    EXPECT_EQ(U32(rf64, 16), 28u);
    EXPECT_EQ(U64(rf64, 20), rf64.size() - 8);  // RIFF size
    EXPECT_EQ(U64(rf64, 28), data);
    EXPECT_EQ(U64(rf64, 36), frames);
    EXPECT_EQ(U32(rf64, 44), 0u);  // no table
    EXPECT_TRUE(std::equal(riff.begin() + 12, riff.begin() + 40, rf64.begin() + 48))
        << "fmt and the data chunk's id as in RIFF";
    EXPECT_EQ(U32(rf64, 76), 0xFFFFFFFFu);
    EXPECT_TRUE(std::equal(riff.begin() + 44, riff.end(), rf64.begin() + 80)) << "the same PCM";

    if (Shell("command -v ffprobe").empty()) {
        GTEST_SKIP() << "ffprobe is not installed";
    }
    EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=duration_ts,channels -of "
                    "compact=p=0:nk=1 " +
                    path.string()),
              "2|" + std::to_string(frames) + "\n");
#ifdef KORVO_HAVE_SNDFILE
    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.frames, static_cast<sf_count_t>(frames));
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_RF64);
    sf_close(sf);
#endif
    std::filesystem::remove_all(dir);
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
