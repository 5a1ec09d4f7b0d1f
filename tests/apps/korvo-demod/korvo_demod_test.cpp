// The air end to end on the fixtures of ../shared/fixtures/rf: the ensemble that an open
// modulator turned into I/Q samples comes back out of korvo-demod as the ETI-NI it was fed, and
// korvo-split reads the I/Q file as it reads the recording.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/apps/korvo-split/run_program.h"
#include "tests/rf/source/rtl_tcp_test_server.h"

namespace {

namespace fs = std::filesystem;
using korvo_test::FreshScratchDir;
using korvo_test::ProgramResult;
using korvo_test::ReadBytes;
using korvo_test::RunProgram;
using korvo_test::WriteBytes;

const std::string kDemod = KORVO_BINARY_DIR "/apps/korvo-demod/korvo-demod";
const std::string kSplit = KORVO_BINARY_DIR "/apps/korvo-split/korvo-split";
const fs::path kFixtures = KORVO_FIXTURES_DIR;
const fs::path kMuxIq = kFixtures / "rf/mux.u8.iq";
const fs::path kTransmitted = kFixtures / "rf/transmitted.eti";
const fs::path kMuxEti = kFixtures / "mux/mux.eti";
const fs::path kLab2Iq = kFixtures / "rf/lab2.u8.iq";
const fs::path kLab2Eti = kFixtures / "rf/lab2.eti";

constexpr std::size_t kFrameBytes = 6144;

#define SKIP_WITHOUT(path)                                                             \
    if (!fs::exists(path)) {                                                           \
        GTEST_SKIP() << "fixture " << (path).string() << " is absent; nothing to run"; \
    }

// What a frame carries, apart from its counters: the FIC and each sub-channel's bytes.
struct FrameContent {
    std::vector<std::uint8_t> fic;
    std::map<int, std::vector<std::uint8_t>> subchannels;
    bool operator==(const FrameContent&) const = default;
};

//   FC (4): FCT 8 | FICF 1 NST 7 | FP 3 MID 2 FL 11;  STC (4 each): SCID 6 SAD 10 | TPL 6 STL 10
//   EOH (4); MST: FIC (96 bytes in mode I), then each sub-channel's STL * 8 bytes
std::vector<FrameContent> Frames(const std::vector<std::uint8_t>& bytes) {
    std::vector<FrameContent> frames;
    for (std::size_t at = 0; at + kFrameBytes <= bytes.size(); at += kFrameBytes) {
        const std::uint8_t* f = bytes.data() + at;
        const int streams = f[5] & 0x7F;
        std::size_t offset = 8 + 4 * static_cast<std::size_t>(streams) + 4;
        FrameContent content;
        content.fic.assign(f + offset, f + offset + 96);
        offset += 96;
        for (int i = 0; i < streams; ++i) {
            const std::uint8_t* stc = f + 8 + 4 * i;
            const int id = stc[0] >> 2;
            const std::size_t length = static_cast<std::size_t>(((stc[2] & 3) << 8) | stc[3]) * 8;
            content.subchannels[id].assign(f + offset, f + offset + length);
            offset += length;
        }
        frames.push_back(std::move(content));
    }
    return frames;
}

// LOAS frames: | sync 0x2B7 (11) | length (13) | AudioMuxElement (length bytes) |
std::vector<std::vector<std::uint8_t>> LoasFrames(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::vector<std::uint8_t>> frames;
    std::size_t at = 0;
    while (at + 3 <= bytes.size() && ((bytes[at] << 3) | (bytes[at + 1] >> 5)) == 0x2B7) {
        const std::size_t length =
            static_cast<std::size_t>(((bytes[at + 1] & 0x1F) << 8) | bytes[at + 2]);
        frames.emplace_back(
            bytes.begin() + static_cast<std::ptrdiff_t>(at),
            bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + 3 + length)));
        at += 3 + length;
    }
    EXPECT_EQ(at, bytes.size()) << "LOAS sync lost";
    return frames;
}

class KorvoDemodTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The tests' SoapySDR device module (a second variable in the test's environment would
        // not reach it).
        ::setenv("SOAPY_SDR_PLUGIN_PATH", KORVO_SOAPY_MODULE_DIR, 1);
    }
    void SetUp() override { scratch_ = FreshScratchDir("korvo_demod_"); }
    void TearDown() override { fs::remove_all(scratch_); }
    fs::path scratch_;
};

TEST_F(KorvoDemodTest, TheAirGivesBackTheTransmittedEnsemble) {
    SKIP_WITHOUT(kMuxIq);
    SKIP_WITHOUT(kTransmitted);
    const fs::path out = scratch_ / "mux.eti";
    const fs::path stats = scratch_ / "stats.json";
    const ProgramResult run = RunProgram(
        kDemod, {kMuxIq.string(), "-o", out.string(), "--stats", stats.string()}, scratch_ / "run");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("ETI-NI frames"), std::string::npos) << run.err;

    const auto received = Frames(ReadBytes(out));
    const auto sent = Frames(ReadBytes(kTransmitted));
    ASSERT_GE(received.size(), 500u);
    // The sent frame that the first complete received one is: the one with its content.
    std::size_t first = 0;
    std::optional<std::ptrdiff_t> shift;
    for (; first < 32 && !shift; ++first) {
        for (std::size_t j = 0; j < sent.size(); ++j) {
            if (received[first] == sent[j]) {
                shift = static_cast<std::ptrdiff_t>(j) - static_cast<std::ptrdiff_t>(first);
                break;
            }
        }
    }
    ASSERT_TRUE(shift) << "no received frame among the first 32 equals a transmitted one";
    --first;
    // The time de-interleaver needs 16 frames: the first complete frame comes within them.
    EXPECT_LE(first, 20u);
    std::size_t compared = 0;
    for (std::size_t i = first; i < received.size(); ++i) {
        const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) + *shift;
        ASSERT_GE(j, 0);
        ASSERT_LT(j, static_cast<std::ptrdiff_t>(sent.size()));
        ASSERT_TRUE(received[i] == sent[static_cast<std::size_t>(j)])
            << "received frame " << i << ", sent frame " << j;
        ++compared;
    }
    EXPECT_GE(compared, 500u);

    const auto json = nlohmann::json::parse(korvo_test::ReadText(stats));
    EXPECT_EQ(json["output"]["eti_frames"], received.size());
    const auto& rf = json["rf"];
    EXPECT_GT(rf["snr_db"].get<double>(), 20.0);
    EXPECT_LT(std::abs(rf["carrier_offset_hz"].get<double>()), 50.0);
    EXPECT_EQ(rf["sync_losses"], 0);
    EXPECT_EQ(rf["fib_crc_failures"], 0);
    EXPECT_GT(rf["fibs"].get<int>(), 1000);
    EXPECT_TRUE(rf["tii"].empty());  // the modulator ran without TII
    // Every transmission frame of the file, the last one (which ends with the file) too: its 536
    // CIFs, less the de-interleaver's 15, and the 4 lead-in frames.
    EXPECT_EQ(rf["transmission_frames"], 134);
    EXPECT_EQ(received.size(), 525u);
}

TEST_F(KorvoDemodTest, SplittingTheAirGivesEachServicesAudioOfTheRecording) {
    SKIP_WITHOUT(kMuxIq);
    SKIP_WITHOUT(kMuxEti);
    const fs::path fromAir = scratch_ / "air";
    const fs::path fromEti = scratch_ / "eti";
    const fs::path stats = scratch_ / "air.json";
    const ProgramResult air = RunProgram(kSplit,
                                         {"--all", "--container", "loas", "-q", "--stats",
                                          stats.string(), "-o", fromAir.string(), kMuxIq.string()},
                                         scratch_ / "air");
    ASSERT_EQ(air.exitCode, 0) << air.err;
    const ProgramResult eti = RunProgram(
        kSplit, {"--all", "--container", "loas", "-q", "-o", fromEti.string(), kMuxEti.string()},
        scratch_ / "eti");
    ASSERT_EQ(eti.exitCode, 0) << eti.err;
    int services = 0;
    for (const auto& entry : fs::directory_iterator(fromEti)) {
        SCOPED_TRACE(entry.path().filename().string());
        const auto recorded = LoasFrames(ReadBytes(entry.path()));
        const auto received = LoasFrames(ReadBytes(fromAir / entry.path().filename()));
        ASSERT_GT(recorded.size(), 100u);
        ASSERT_GE(received.size(), recorded.size());
        // The air carries the recording after the end of its own repetition (a lead-in), then
        // the whole of it, then its start again (a tail): each received access unit is the
        // recording's, counted round from where its first one comes.
        const auto start = std::find(received.begin(), received.end(), recorded.front());
        ASSERT_NE(start, received.end());
        const std::ptrdiff_t offset = start - received.begin();
        const auto n = static_cast<std::ptrdiff_t>(recorded.size());
        for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(received.size()); ++i) {
            ASSERT_TRUE(received[i] == recorded[((i - offset) % n + n) % n]) << "unit " << i;
        }
        ++services;
    }
    EXPECT_EQ(services, 4);
    // One service through either driver: the same units as from the pass over all of them.
    for (const bool fast : {false, true}) {
        const fs::path one = scratch_ / (fast ? "fast.loas" : "graph.loas");
        std::vector<std::string> args = {"-q", "--service",  "Bravo 32",
                                         "-o", one.string(), kMuxIq.string()};
        if (fast) {
            args.insert(args.begin(), "--fast");
        }
        const ProgramResult run = RunProgram(kSplit, args, scratch_ / "one");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(ReadBytes(one) == ReadBytes(fromAir / "4a02-bravo-32.loas")) << fast;
    }
    const auto json = nlohmann::json::parse(korvo_test::ReadText(stats));
    ASSERT_TRUE(json.contains("rf"));
    EXPECT_GT(json["rf"]["snr_db"].get<double>(), 20.0);
    for (const auto& service : json["services"]) {
        EXPECT_EQ(service["status"], "written");
        EXPECT_EQ(service["super_frames"]["rejected"], 0);
    }
}

TEST_F(KorvoDemodTest, ListsTheSecondEnsembleAsItsRecording) {
    SKIP_WITHOUT(kLab2Iq);
    SKIP_WITHOUT(kLab2Eti);
    const ProgramResult air = RunProgram(kSplit, {"--list", kLab2Iq.string()}, scratch_ / "air");
    ASSERT_EQ(air.exitCode, 0) << air.err;
    const ProgramResult eti = RunProgram(kSplit, {"--list", kLab2Eti.string()}, scratch_ / "eti");
    ASSERT_EQ(eti.exitCode, 0) << eti.err;
    // The same list, but for the time: the first FIG 0/10 the air yields comes later.
    const auto withoutTime = [](const std::string& text) {
        std::string kept;
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            if (text.compare(at, 5, "Time ") != 0) {
                kept += text.substr(at, end - at) + "\n";
            }
            at = end + 1;
        }
        return kept;
    };
    EXPECT_EQ(withoutTime(air.out), withoutTime(eti.out));
    for (const char* label : {"Lab Two", "Echo 48", "Foxtrot 64", "Golf 96", "Hotel 32B",
                              "India 128", "Juliet 24", "Kilo Data"}) {
        EXPECT_NE(air.out.find(label), std::string::npos) << label;
    }
}

TEST_F(KorvoDemodTest, ReadsAnRtlTcpServerTunedAsAsked) {
    SKIP_WITHOUT(kMuxIq);
    SKIP_WITHOUT(kTransmitted);
    const auto samples = ReadBytes(kMuxIq);
    korvo::rf::testing::RtlTcpTestServer server(samples);
    const fs::path out = scratch_ / "tcp.eti";
    const ProgramResult run = RunProgram(kDemod,
                                         {server.Address(), "--channel", "5A", "--gain", "32.8",
                                          "--ppm", "-7", "-q", "-o", out.string()},
                                         scratch_ / "tcp");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    using korvo::rf::testing::RtlTcpCommand;
    const std::vector<RtlTcpCommand> expected = {
        {0x02, 2048000}, {0x01, 174928000}, {0x05, static_cast<std::uint32_t>(-7)},
        {0x03, 1},       {0x04, 328},       {0x08, 0},
    };
    EXPECT_EQ(server.WaitForCommands(expected.size()), expected);
    // The same samples as the file: the same frames.
    const fs::path fromFile = scratch_ / "file.eti";
    ASSERT_EQ(RunProgram(kDemod, {kMuxIq.string(), "-q", "-o", fromFile.string()}, scratch_ / "f")
                  .exitCode,
              0);
    const auto tcpFrames = ReadBytes(out);
    EXPECT_GT(tcpFrames.size(), 500 * kFrameBytes);
    EXPECT_TRUE(tcpFrames == ReadBytes(fromFile));
}

TEST_F(KorvoDemodTest, ReadsASoapySdrDevice) {
    SKIP_WITHOUT(kMuxIq);
    const fs::path out = scratch_ / "soapy.eti";
    const fs::path stats = scratch_ / "soapy.json";
    // At the signal's pace, as a device delivers it.
    const ProgramResult run =
        RunProgram(kDemod,
                   {"soapy://driver=korvotestfile,pace=1,file=" + kMuxIq.string(), "--duration",
                    "2", "-o", out.string(), "--stats", stats.string()},
                   scratch_ / "soapy");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const fs::path fromFile = scratch_ / "file.eti";
    ASSERT_EQ(
        RunProgram(kDemod, {kMuxIq.string(), "-q", "--duration", "2", "-o", fromFile.string()},
                   scratch_ / "f")
            .exitCode,
        0);
    const auto frames = ReadBytes(out);
    EXPECT_EQ(frames.size(), 84 * kFrameBytes);  // 2 s
    const auto json = nlohmann::json::parse(korvo_test::ReadText(stats));
    // A machine too busy to keep up drops samples (counted) rather than stalling the device;
    // without a drop the frames are the file's.
    if (json["input"]["dropped_samples"] == 0) {
        EXPECT_TRUE(frames == ReadBytes(fromFile));
    } else {
        EXPECT_GT(json["rf"]["transmission_frames"].get<int>(), 0);
    }
}

TEST_F(KorvoDemodTest, InputsWithoutASignalEndWithOneLine) {
    std::vector<std::uint8_t> noise(2 * 2048000 * 3);  // 3 s
    std::mt19937 random(7);
    std::normal_distribution<double> gauss(127.5, 22.5);
    for (auto& b : noise) {
        b = static_cast<std::uint8_t>(std::clamp(gauss(random), 0.0, 255.0));
    }
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* wait;
    } cases[] = {
        {"noise.u8.iq", noise, "2"},
        {"short.u8.iq", std::vector<std::uint8_t>(1000, 128), "10"},
        {"odd.u8.iq", std::vector<std::uint8_t>(4097, 127), "10"},
        {"empty.u8.iq", {}, "10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path input = scratch_ / c.name;
        WriteBytes(input, c.bytes);
        const std::string line =
            "no DAB signal in " + input.string() + " within " + c.wait + " s\n";
        const fs::path out = scratch_ / "out.eti";
        const ProgramResult demod = RunProgram(
            kDemod, {input.string(), "--wait", c.wait, "-o", out.string()}, scratch_ / "demod");
        EXPECT_EQ(demod.exitCode, 1);
        EXPECT_EQ(demod.err, "korvo-demod: " + line);
        EXPECT_FALSE(fs::exists(out));
        const ProgramResult list =
            RunProgram(kSplit, {"--list", "--wait", c.wait, input.string()}, scratch_ / "list");
        EXPECT_EQ(list.exitCode, 1);
        EXPECT_EQ(list.err, "korvo-split: " + line);
        const ProgramResult split =
            RunProgram(kSplit, {"-q", "-o", (scratch_ / "x.wav").string(), input.string()},
                       scratch_ / "split");
        EXPECT_EQ(split.exitCode, 1);
        EXPECT_EQ(split.err, "korvo-split: no DAB signal in " + input.string() + " within 10 s\n");
    }
}

TEST_F(KorvoDemodTest, AServerThatSendsNothingEndsWithOneLineWithinTheWait) {
    for (const bool split : {false, true}) {
        korvo::rf::testing::RtlTcpTestServer server({}, 1, {}, /*holdOpen=*/true);
        const std::string line = "no DAB signal in " + server.Address() + " within 1 s\n";
        const ProgramResult run =
            split
                ? RunProgram(kSplit, {"--list", "--wait", "1", server.Address()}, scratch_ / "s")
                : RunProgram(kDemod,
                             {server.Address(), "--wait", "1", "-o", (scratch_ / "x.eti").string()},
                             scratch_ / "d");
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, (split ? "korvo-split: " : "korvo-demod: ") + line);
    }
}

TEST_F(KorvoDemodTest, AFileCutInsideASampleIsReadToItsEnd) {
    SKIP_WITHOUT(kMuxIq);
    // 4 s of the signal and one byte more.
    auto bytes = ReadBytes(kMuxIq);
    bytes.resize(2 * 2048000 * 4 + 1);
    const fs::path input = scratch_ / "cut.u8.iq";
    WriteBytes(input, bytes);
    const fs::path out = scratch_ / "cut.eti";
    const ProgramResult run =
        RunProgram(kDemod, {input.string(), "-q", "-o", out.string()}, scratch_ / "cut");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto frames = ReadBytes(out);
    EXPECT_EQ(frames.size() % kFrameBytes, 0u);
    EXPECT_GT(frames.size(), 120 * kFrameBytes);
}

}  // namespace
