// M4A output: korvo-split's .m4a files checked with ffprobe, decoded with ffmpeg, and demuxed
// with libavformat so that FAAD2 decodes every track sample with the esds configuration; plus the
// sink's own refusals and write failures.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host/sinks/aac_decoder.h"
#include "host/sinks/m4a/m4a_file_writer.h"
#include "host/sinks/m4a/m4a_sink.h"
#include "host/sinks/output_file.h"
#include "input/gen/stream_generator.h"
#include "tests/apps/korvo-split/run_program.h"

using namespace korvo::host;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using korvo_test::ProgramResult;
using korvo_test::ReadBytes;
using korvo_test::RunProgram;
using korvo_test::WriteBytes;

using korvo_test::kSplit;
const fs::path kFixture = korvo_test::Fixture("broadcast.eti");
// The module that writes M4A to a pipe; korvo-split finds it itself, this test's own sinks do not.
const std::string kFragmentModule = KORVO_BINARY_DIR "/host/libkorvo_m4a.so";

constexpr auto* Tool = &korvo_test::FindTool;

// One DAB+ layout as a stream of silent AAC AUs, and what its M4A must say.
struct Layout {
    int units;  // AUs per super frame
    bool stereo;
    std::uint32_t coreRate;
    std::uint32_t outputRate;  // the track's timescale, and what FAAD2 gives
    Bytes asc;                 // output format 3's configuration, without padding

    // Ticks of the timescale per AU: the PCM frames one unit decodes to.
    std::int64_t UnitTicks() const { return outputRate == coreRate ? 960 : 1920; }
};

const Layout kLayouts[] = {
    {2, false, 16000, 32000, {0x2C, 0x0A, 0x8A, 0x00}},  // dac_rate 0, SBR: 60 ms units
    {3, true, 24000, 48000, {0x2B, 0x11, 0x8A, 0x00}},   // dac_rate 1, SBR: 40 ms
    {4, true, 32000, 32000, {0x12, 0x94}},               // dac_rate 0, LC: 30 ms
    {6, true, 48000, 48000, {0x11, 0x94}},               // dac_rate 1, LC: 20 ms
};

std::string Name(const Layout& l) {
    return std::to_string(l.units) + (l.stereo ? " AUs stereo" : " AUs mono");
}

Bytes SilentStream(const Layout& l, int superFrames, int s = 8) {
    korvo::input::StreamSettings stream;
    stream.auCount = l.units;
    stream.stereo = l.stereo;
    stream.s = s;
    stream.payload = korvo::input::AuPayload::kSilentAac;
    return korvo::input::MakeSuperFrameFile(stream, superFrames, true, {}, 11 + l.units);
}

// The track of an M4A file as libavformat's demuxer gives it.
struct Track {
    bool ok = false;
    Bytes extradata;
    AVRational timeBase{0, 1};
    std::vector<Bytes> samples;
    std::vector<std::int64_t> durations;
};

Track Demux(const fs::path& path) {
    Track t;
    av_log_set_level(AV_LOG_QUIET);  // a cut file is expected to end in a partial box
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) {
        return t;
    }
    if (ctx->nb_streams == 1) {
        const AVStream* st = ctx->streams[0];
        t.extradata.assign(st->codecpar->extradata,
                           st->codecpar->extradata + st->codecpar->extradata_size);
        t.timeBase = st->time_base;
        AVPacket* packet = av_packet_alloc();
        while (av_read_frame(ctx, packet) >= 0) {
            t.samples.emplace_back(packet->data, packet->data + packet->size);
            t.durations.push_back(packet->duration);
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        t.ok = true;
    }
    avformat_close_input(&ctx);
    return t;
}

// libavformat's "ipod" muxer in bit-exact mode writing `units` to a regular file: the reference
// for the layout that M4aFileWriter writes without keeping its sample table in memory.
// `gapAfter[i]` ticks of time pass after unit i without data (a gap), when given.
bool MuxWithLibav(const fs::path& path, const Bytes& asc, int timescale, int unitTicks,
                  int channels, const std::vector<Bytes>& units,
                  const std::vector<std::int64_t>& gapAfter = {}) {
    av_log_set_level(AV_LOG_QUIET);
    AVFormatContext* format = nullptr;
    if (avformat_alloc_output_context2(&format, nullptr, "ipod", path.c_str()) < 0) {
        return false;
    }
    format->flags |= AVFMT_FLAG_BITEXACT;
    AVStream* stream = avformat_new_stream(format, nullptr);
    AVCodecParameters* par = stream->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_AAC;
    par->sample_rate = timescale;
    par->frame_size = unitTicks;
    av_channel_layout_default(&par->ch_layout, channels);
    par->extradata = static_cast<std::uint8_t*>(av_mallocz(asc.size() + 64));
    std::copy(asc.begin(), asc.end(), par->extradata);
    par->extradata_size = static_cast<int>(asc.size());
    stream->time_base = AVRational{1, timescale};
    bool ok = avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
              avformat_write_header(format, nullptr) >= 0;
    AVPacket* packet = av_packet_alloc();
    std::int64_t pts = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const Bytes& unit = units[i];
        if (!ok) {
            break;
        }
        ok = av_new_packet(packet, static_cast<int>(unit.size())) >= 0;
        if (ok) {
            std::copy(unit.begin(), unit.end(), packet->data);
            packet->pts = packet->dts = pts;
            packet->duration = unitTicks;
            packet->flags |= AV_PKT_FLAG_KEY;
            ok = av_write_frame(format, packet) >= 0;
            av_packet_unref(packet);
            pts += unitTicks + (i < gapAfter.size() ? gapAfter[i] : 0);
        }
    }
    ok = ok && av_write_trailer(format) >= 0;
    av_packet_free(&packet);
    avio_closep(&format->pb);
    avformat_free_context(format);
    return ok;
}

class M4aOutput : public korvo_test::ProgramTest {
  protected:
    M4aOutput() : ProgramTest("korvo_m4a_") {}

    ProgramResult Split(const std::vector<std::string>& args) { return Run(kSplit, args); }

    // ffprobe's view of the file's container and its one stream.
    nlohmann::json Probe(const fs::path& m4a) {
        const auto r = Run(Tool("ffprobe"), {"-v", "error", "-show_format", "-show_streams", "-of",
                                             "json", m4a.string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return nlohmann::json::parse(r.out, nullptr, false);
    }
};

// Every AU one sample of its decoded length at the output rate (960 ticks, 1920 with SBR), the
// format-3 configuration in the esds, and FAAD2 decoding each sample exactly, for all four layouts.
TEST_F(M4aOutput, EveryLayoutIsOneAacTrackOfOneSamplePerUnit) {
    constexpr int kSuperFrames = 12;
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(Name(l));
        WriteBytes(dir / "in.dabp", SilentStream(l, kSuperFrames));
        const fs::path m4a = dir / "out.m4a";
        auto r =
            Split({"--fast", "-q", "-o", m4a.string(), "--stats", "-", (dir / "in.dabp").string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const int units = kSuperFrames * l.units;
        EXPECT_EQ(nlohmann::json::parse(r.out)["output"]["access_units"], units);
        r = Split({"--fast", "-q", "-o", (dir / "out.raw").string(), (dir / "in.dabp").string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Bytes raw = ReadBytes(dir / "out.raw");

        const auto probe = Probe(m4a);
        ASSERT_FALSE(probe.is_discarded());
        ASSERT_EQ(probe["streams"].size(), 1u);
        const auto& stream = probe["streams"][0];
        EXPECT_EQ(stream["codec_name"], "aac");
        // ffprobe's sample rate is what the installed FFmpeg decodes: the core, without SBR.
        EXPECT_EQ(stream["sample_rate"], std::to_string(l.coreRate));
        EXPECT_EQ(stream["channels"], l.stereo ? 2 : 1);
        EXPECT_EQ(stream["time_base"], "1/" + std::to_string(l.outputRate));
        EXPECT_EQ(stream["duration_ts"], units * l.UnitTicks());
        EXPECT_EQ(stream["nb_frames"], std::to_string(units));
        EXPECT_EQ(probe["format"]["duration"], "1.440000");  // 12 x 120 ms

        const Track track = Demux(m4a);
        ASSERT_TRUE(track.ok);
        EXPECT_EQ(track.extradata, l.asc);
        ASSERT_EQ(track.samples.size(), static_cast<std::size_t>(units));
        AacDecoder decoder;
        ASSERT_TRUE(decoder.Open(track.extradata)) << decoder.Error();
        Bytes joined;
        for (std::size_t i = 0; i < track.samples.size(); ++i) {
            EXPECT_EQ(track.durations[i], l.UnitTicks()) << i;
            AacDecoder::Frame frame;
            ASSERT_TRUE(decoder.Decode(track.samples[i], frame)) << i << ": " << decoder.Error();
            EXPECT_EQ(frame.bytesConsumed, track.samples[i].size()) << i;
            joined.insert(joined.end(), track.samples[i].begin(), track.samples[i].end());
        }
        EXPECT_EQ(decoder.SampleRate(), l.outputRate);
        EXPECT_EQ(joined, raw);  // the samples are the splitter's AUs, unchanged and in order
    }
}

// The number after `key` in a tool's report ("Total samples:\t\t57600"); -1 when absent.
std::int64_t NumberAfter(const std::string& text, const std::string& key) {
    const std::size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + key.size());
}

// FAAD2's player, ffprobe and FFmpeg agree on how long every layout lasts and how many PCM frames
// it holds: 10 super frames are 1.2 s, and the track's time in ticks is the PCM frames FAAD2
// decodes (it divides the mdhd duration by the output rate the configuration names, so a track
// timed at the SBR core rate came out half as long, with "excess frame" warnings). FFmpeg decodes
// the SBR layouts as their core only, at half the rate, which gives the same 1.2 s.
TEST_F(M4aOutput, Faad2FfprobeAndFfmpegAgreeOnTheLengthOfEveryLayout) {
    const std::string faad = Tool("faad");
    if (access(faad.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "faad (FAAD2's player) is not installed; scripts/deps installs it";
    }
    struct Case {
        int units;
        bool stereo;
        bool ps;
        std::uint32_t coreRate;
        std::uint32_t outputRate;
    };
    const Case cases[] = {
        {2, false, false, 16000, 32000}, {2, false, true, 16000, 32000},
        {3, true, false, 24000, 48000},  {3, false, true, 24000, 48000},
        {4, false, false, 32000, 32000}, {4, true, false, 32000, 32000},
        {6, false, false, 48000, 48000}, {6, true, false, 48000, 48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.units) + " AUs" + (c.stereo ? " stereo" : " mono") +
                     (c.ps ? " PS" : ""));
        korvo::input::StreamSettings settings;
        settings.auCount = c.units;
        settings.stereo = c.stereo;
        settings.ps = c.ps;
        // At 40 kbit/s the silent units differ in size: FAAD2's reader cannot take an stsz that
        // gives one size for all samples, which a real broadcast never has.
        settings.s = 5;
        settings.payload = korvo::input::AuPayload::kSilentAac;
        WriteBytes(dir / "in.dabp", korvo::input::MakeSuperFrameFile(settings, 10, true, {}, 5));
        const fs::path m4a = dir / "out.m4a";
        ASSERT_EQ(Split({"--fast", "-q", "-o", m4a.string(), (dir / "in.dabp").string()}).exitCode,
                  0);
        const std::int64_t ticks = 10LL * c.units * (c.coreRate == c.outputRate ? 960 : 1920);

        const auto info = Run(faad, {"-i", m4a.string()});
        ASSERT_EQ(info.exitCode, 0) << info.err;
        EXPECT_NE(info.err.find("1.200 secs"), std::string::npos) << info.err;
        EXPECT_EQ(NumberAfter(info.err, "Samplerate:"), c.outputRate) << info.err;
        EXPECT_EQ(NumberAfter(info.err, "Total samples:"), ticks) << info.err;
        const fs::path wav = dir / "faad.wav";
        const auto decoded = Run(faad, {"-o", wav.string(), m4a.string()});
        ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
        EXPECT_EQ(decoded.err.find("excess frame"), std::string::npos) << decoded.err;
        const Bytes pcm = ReadBytes(wav);
        ASSERT_GE(pcm.size(), 44u);
        const std::uint32_t wavRate = pcm[24] | pcm[25] << 8 | pcm[26] << 16;
        EXPECT_EQ(wavRate, c.outputRate);
        // FAAD2 gives nothing for the first unit (its decoder delay), every other unit whole.
        EXPECT_EQ(static_cast<std::int64_t>(pcm.size() - 44) / (2 * pcm[22]),
                  ticks - ticks / (10 * c.units));

        const auto probe = Probe(m4a);
        ASSERT_FALSE(probe.is_discarded());
        EXPECT_EQ(probe["format"]["duration"], "1.200000");
        EXPECT_EQ(probe["streams"][0]["duration_ts"], ticks);
        EXPECT_EQ(probe["streams"][0]["nb_frames"], std::to_string(10 * c.units));

        const fs::path raw = dir / "ffmpeg.pcm";
        const auto ff = Run(Tool("ffmpeg"), {"-v", "error", "-i", m4a.string(), "-f", "s16le",
                                             "-ac", "1", "-y", raw.string()});
        ASSERT_EQ(ff.exitCode, 0) << ff.err;
        EXPECT_EQ(fs::file_size(raw) / 2, 12u * c.coreRate / 10);  // 1.2 s at the core rate
    }
}

// The installed FFmpeg decodes AAC LC with 960-sample frames (not SBR with them): the 48 kHz
// layout must come out as exactly 960 PCM frames per AU.
TEST_F(M4aOutput, FfmpegDecodesThe48kHzLcLayoutToTheRightSampleCount) {
    const Layout& l = kLayouts[3];
    WriteBytes(dir / "in.dabp", SilentStream(l, 10));
    const fs::path m4a = dir / "out.m4a";
    ASSERT_EQ(Split({"--fast", "-q", "-o", m4a.string(), (dir / "in.dabp").string()}).exitCode, 0);
    const fs::path pcm = dir / "out.pcm";
    const auto r = Run(Tool("ffmpeg"), {"-v", "error", "-i", m4a.string(), "-f", "s16le", "-acodec",
                                        "pcm_s16le", "-y", pcm.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(fs::file_size(pcm), 10u * 6 * 960 * 2 * 2);
}

// Through a pipe nothing can be rewritten, so the file is fragmented; it is complete at the end
// and playable up to a cut.
TEST_F(M4aOutput, ThroughAPipeWritesAFragmentedFileThatPlaysUpToACut) {
    const Layout& l = kLayouts[3];
    WriteBytes(dir / "in.dabp", SilentStream(l, 25));
    const fs::path m4a = dir / "out.m4a";
    const auto r =
        Run("/bin/sh", {"-c", "'" + kSplit + "' --fast -q --container m4a -o - '" +
                                  (dir / "in.dabp").string() + "' | cat > '" + m4a.string() + "'"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Bytes file = ReadBytes(m4a);
    const std::string text(file.begin(), file.end());
    EXPECT_NE(text.find("moof"), std::string::npos);
    auto probe = Probe(m4a);
    EXPECT_EQ(probe["format"]["duration"], "3.000000");
    EXPECT_EQ(Demux(m4a).samples.size(), 150u);

    WriteBytes(dir / "cut.m4a", Bytes(file.begin(), file.begin() + file.size() / 2));
    const Track cut = Demux(dir / "cut.m4a");
    ASSERT_TRUE(cut.ok);
    EXPECT_GE(cut.samples.size(), 50u);  // at least the first complete fragment
}

// SIGINT in the middle: the moov is written on the way out, and says exactly the units written.
TEST_F(M4aOutput, LeavesACompleteFileWhenInterrupted) {
    const Layout& l = kLayouts[3];
    const Bytes stream = SilentStream(l, 300, 24);  // ~0.8 MB of AUs, more than the buffers hold
    const fs::path fifo = dir / "in.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path m4a = dir / "out.m4a";
    // The shell opens the fifo after the spawn has returned (opening it in the spawn itself would
    // wait for this writer), then becomes korvo-split, so the signal reaches the program.
    const pid_t pid =
        korvo_test::StartProgram("/bin/sh",
                                 {"-c", "exec '" + kSplit + "' --fast -q -f dabp -o '" +
                                            m4a.string() + "' - < '" + fifo.string() + "'"},
                                 dir / "sig");
    ASSERT_GT(pid, 0);
    const int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    for (int i = 0; i < 500 && (!fs::exists(m4a) || fs::file_size(m4a) < 300000); ++i) {
        usleep(10000);
    }
    kill(pid, SIGINT);
    const auto r = korvo_test::WaitProgram(pid, dir / "sig");
    close(writer);
    EXPECT_EQ(r.exitCode, 128 + SIGINT) << r.err;

    const Track track = Demux(m4a);
    ASSERT_TRUE(track.ok);
    ASSERT_GT(track.samples.size(), 0u);
    EXPECT_EQ(track.samples.size() % 6, 0u);  // whole super frames
    const auto probe = Probe(m4a);
    EXPECT_EQ(probe["streams"][0]["duration_ts"], track.samples.size() * l.UnitTicks());
}

TEST_F(M4aOutput, EveryDabPlusSubchannelOfTheRecordingLasts1200Ms) {
    if (!fs::exists(kFixture)) {
        GTEST_SKIP() << "the recording " << kFixture << " is not present in this checkout";
    }
    for (const int subchannel : {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 15}) {
        SCOPED_TRACE("sub-channel " + std::to_string(subchannel));
        const fs::path m4a = dir / "out.m4a";
        const auto r =
            Split({"--fast", "-q", "-s", std::to_string(subchannel), "-o", m4a.string(), kFixture});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto probe = Probe(m4a);
        EXPECT_EQ(probe["format"]["duration"], "1.200000");
        const Track track = Demux(m4a);
        ASSERT_TRUE(track.ok);
        ASSERT_FALSE(track.samples.empty());
        AacDecoder decoder;
        ASSERT_TRUE(decoder.Open(track.extradata)) << decoder.Error();
        const bool sbr = subchannel >= 4;  // see the recording's README
        for (std::size_t i = 0; i < track.samples.size(); ++i) {
            EXPECT_EQ(track.durations[i], sbr ? 1920 : 960);
            AacDecoder::Frame frame;
            ASSERT_TRUE(decoder.Decode(track.samples[i], frame)) << i << ": " << decoder.Error();
            EXPECT_EQ(frame.bytesConsumed, track.samples[i].size()) << i;
        }
        EXPECT_EQ(decoder.SampleRate(), static_cast<std::uint32_t>(track.timeBase.den));
        EXPECT_EQ(track.samples.size() * (sbr ? 1920 : 960) * track.timeBase.num,
                  static_cast<std::size_t>(track.timeBase.den) * 6 / 5);
    }
}

// A format block without an AudioSpecificConfig (the default block, output format 4) cannot
// describe the track: Open refuses it, and Finish still closes the file.
TEST_F(M4aOutput, RefusesAFormatBlockWithoutAudioSpecificConfig) {
    const Bytes defaultBlock = {0xFF, 0x00, 0x02, 0x00, 0xC0, 0x5D, 0x00, 0x00, 0xC4, 0x86, 0x00,
                                0x00, 0x02, 0x00, 0x10, 0x00, 0x00, 0x00, 0,    0,    0,    0};
    Bytes extended(76, 0);
    extended[0] = 0x01;
    for (const Bytes& block : {defaultBlock, extended, Bytes{}}) {
        OutputFile file;
        ASSERT_TRUE(file.Open((dir / "out.m4a").string()));
        M4aSink sink(file);
        EXPECT_FALSE(sink.Open(block));
        EXPECT_NE(sink.Error().find("AudioSpecificConfig"), std::string::npos) << sink.Error();
        EXPECT_FALSE(sink.Write(Bytes(10, 0), 0, true, std::vector<std::int32_t>{10}));
        EXPECT_FALSE(sink.Finish());
        EXPECT_FALSE(file.IsOpen());
    }
}

// A device that takes no byte: the failure is reported, never a finished file.
TEST_F(M4aOutput, ReportsAFullDevice) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full on this system";
    }
    const Layout& l = kLayouts[3];
    Bytes block = {0xFF, 0x00, 0x02, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x00, 0x00, 0x00,
                   0x00, 0x02, 0x00, 0x10, 0x00, 0x04, 0x00, 0x11, 0x94, 0x00, 0x00};
    OutputFile file;
    ASSERT_TRUE(file.Open("/dev/full"));
    M4aSink sink(file, kFragmentModule);
    ASSERT_TRUE(sink.Open(block)) << sink.Error();
    Bytes unit(200);
    ASSERT_TRUE(korvo::input::WriteSilentRawDataBlock(l.stereo, unit));
    bool ok = true;
    for (int i = 0; i < 2000 && ok; ++i) {
        ok = sink.Write(unit, 0, false, std::vector<std::int32_t>{200});
    }
    ok = sink.Finish() && ok;
    EXPECT_FALSE(ok);
    EXPECT_NE(sink.Error().find("No space left"), std::string::npos) << sink.Error();
}

// The file writer's output is, byte for byte, what libavformat writes for the same units: sizes
// that vary across several 1 MiB chunks, sizes that are all equal (a constant stsz), one sample,
// none; and with gaps, where the sample before lasts longer (libavformat times each sample by the
// next one's time stamp): gaps of one and of two super frames, two alike after each other.
TEST_F(M4aOutput, FileLayoutIsByteForByteWhatLibavformatWrites) {
    struct Case {
        const char* name;
        std::size_t layout;  // into kLayouts
        int samples;
        int minSize, maxSize;
        std::map<int, int> gaps = {};  // unit -> super frames lost after it
    };
    const Case cases[] = {
        {"sizes 1 to 2640, three chunks", 3, 1600, 1, 2640},
        {"sizes 200 to 260, SBR mono", 0, 700, 200, 260},
        {"all equal", 1, 300, 180, 180},
        {"one sample", 2, 1, 99, 99},
        {"no sample", 3, 0, 0, 0},
        {"gaps, 48 kHz", 3, 400, 100, 900, {{5, 1}, {6, 1}, {100, 2}, {398, 1}}},
        {"gaps, SBR 32 kHz", 0, 300, 150, 250, {{0, 3}, {150, 1}, {152, 1}}},
    };
    std::uint32_t seed = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Layout& l = kLayouts[c.layout];
        std::vector<Bytes> units;
        for (int i = 0; i < c.samples; ++i) {
            seed = seed * 1664525u + 1013904223u;
            Bytes unit(static_cast<std::size_t>(c.minSize + seed % (c.maxSize - c.minSize + 1)));
            for (auto& b : unit) {
                seed = seed * 1664525u + 1013904223u;
                b = static_cast<std::uint8_t>(seed >> 24);
            }
            units.push_back(std::move(unit));
        }
        const auto ticks = static_cast<std::uint32_t>(l.UnitTicks());
        const std::uint32_t superFrameTicks = l.outputRate * 3 / 25;  // 120 ms
        std::vector<std::int64_t> gapAfter(units.size(), 0);
        for (const auto& [unit, superFrames] : c.gaps) {
            gapAfter[unit] = static_cast<std::int64_t>(superFrames) * superFrameTicks;
        }
        ASSERT_TRUE(MuxWithLibav(dir / "reference.m4a", l.asc, static_cast<int>(l.outputRate),
                                 static_cast<int>(ticks), l.stereo ? 2 : 1, units, gapAfter));
        OutputFile file;
        ASSERT_TRUE(file.Open((dir / "ours.m4a").string()));
        M4aFileWriter writer(file);
        ASSERT_TRUE(writer.Open(l.asc, l.outputRate, ticks)) << writer.Error();
        EXPECT_FALSE(M4aFileWriter(file).ExtendLastSample(1));  // nothing to extend yet
        for (std::size_t i = 0; i < units.size(); ++i) {
            ASSERT_TRUE(writer.WriteSample(units[i])) << writer.Error();
            if (gapAfter[i] > 0) {
                ASSERT_TRUE(writer.ExtendLastSample(static_cast<std::uint32_t>(gapAfter[i])));
            }
        }
        ASSERT_TRUE(writer.Finish()) << writer.Error();
        ASSERT_TRUE(file.Close());
        EXPECT_TRUE(ReadBytes(dir / "ours.m4a") == ReadBytes(dir / "reference.m4a"));
    }
}

// Units of random bytes pass their CRCs like any others: the splitter delivers them, and the
// M4A and LOAS outputs hold every one (nothing decodes them to find where they end), in both
// drivers.
TEST_F(M4aOutput, UnitsThatDoNotDecodeStillBecomeSamples) {
    korvo::input::StreamSettings stream;
    stream.auCount = 3;
    stream.s = 6;
    stream.payload = korvo::input::AuPayload::kRandom;
    WriteBytes(dir / "in.dabp", korvo::input::MakeSuperFrameFile(stream, 20, true, {}, 5));
    ASSERT_EQ(Split({"--fast", "-q", "-o", (dir / "out.raw").string(), (dir / "in.dabp").string()})
                  .exitCode,
              0);
    const Bytes raw = ReadBytes(dir / "out.raw");
    for (const char* mode : {"--fast", "--quiet"}) {  // --quiet alone: the graph
        SCOPED_TRACE(mode);
        for (const char* container : {"m4a", "loas"}) {
            const fs::path out = dir / (std::string("out.") + container);
            const auto r = Split({mode, "-q", "-o", out.string(), (dir / "in.dabp").string()});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_TRUE(r.err.empty()) << r.err;
        }
        const Track track = Demux(dir / "out.m4a");
        ASSERT_TRUE(track.ok);
        ASSERT_EQ(track.samples.size(), 60u);
        Bytes joined;
        for (const Bytes& sample : track.samples) {
            EXPECT_EQ(sample.size(), raw.size() / 60);  // the generator shares the room evenly
            joined.insert(joined.end(), sample.begin(), sample.end());
        }
        EXPECT_TRUE(joined == raw);
        // LOAS: 60 AudioSyncStream frames back to back, each as long as its length field says.
        const Bytes loas = ReadBytes(dir / "out.loas");
        std::size_t at = 0;
        int frames = 0;
        while (at + 3 <= loas.size() && loas[at] == 0x56 && (loas[at + 1] & 0xE0) == 0xE0) {
            at += 3 + (((loas[at + 1] & 0x1F) << 8) | loas[at + 2]);
            ++frames;
        }
        EXPECT_EQ(at, loas.size());
        EXPECT_EQ(frames, 60);
    }
}

// FAAD2's own player reads the file's sample table: it reports the full duration and decodes
// every unit (less the one frame of its decoder delay).
TEST_F(M4aOutput, FaadReadsTheWholeFile) {
    const Layout& l = kLayouts[3];
    WriteBytes(dir / "in.dabp", SilentStream(l, 100, 12));
    const fs::path m4a = dir / "out.m4a";
    ASSERT_EQ(Split({"--fast", "-q", "-o", m4a.string(), (dir / "in.dabp").string()}).exitCode, 0);
    auto r = Run(Tool("faad"), {"-i", m4a.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE((r.out + r.err).find("12.000 secs"), std::string::npos) << r.out << r.err;
    const fs::path wav = dir / "out.wav";
    r = Run(Tool("faad"), {"-q", "-o", wav.string(), m4a.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(fs::file_size(wav), 44u + (100u * 6 - 1) * 960 * 2 * 2);
}

}  // namespace
