// korvo-split on live inputs, end to end: TCP and UDP over loopback with the tests' own senders,
// pipes fed a super frame at a time, and the ways a live run ends (the server closing, a
// reconnect, --duration, a signal, a closed output pipe). Every wait is bounded; nothing is
// timed.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "apps/korvo-gen/mp2_encoder.h"
#include "input/eti/eti_reader.h"
#include "input/gen/stream_generator.h"
#include "tests/apps/korvo-split/run_program.h"
#include "tests/support/edi_units.h"
#include "tests/support/loopback.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using korvo_test::EdiUnit;
using korvo_test::EdiUnits;
using korvo_test::PftPseq;
using korvo_test::PftWithPseq;
using korvo_test::ProgramResult;
using korvo_test::ReadBytes;
using korvo_test::SendAll;
using korvo_test::TcpTestServer;
using korvo_test::WaitFor;
using korvo_test::WriteBytes;

using korvo_test::kSplit;
constexpr std::size_t kEtiFrame = korvo::input::kEtiFrameBytes;

// One DAB+ service, its super frame k in ETI frames 5k .. 5k+4.
Bytes Ensemble(int superFrames, std::uint32_t seed, bool silent = false) {
    korvo::input::StreamSettings stream;
    stream.auCount = 3;
    stream.stereo = true;
    stream.s = 9;
    if (silent) {
        stream.payload = korvo::input::AuPayload::kSilentAac;
    }
    return korvo::input::MakeEtiEnsemble(korvo::input::DefaultEnsemble({stream}), superFrames, {},
                                         seed);
}

std::span<const std::uint8_t> EtiFrames(const Bytes& eti, std::size_t first, std::size_t count) {
    return std::span(eti).subspan(first * kEtiFrame, count * kEtiFrame);
}

constexpr auto* U32 = &korvo_test::LittleEndian32;

std::string Tool(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const fs::path candidate = fs::path(dir) / name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return name;
}

// Serves `bytes` over and over, a few ETI frames at a time, until the server goes.
void ServeForever(const TcpTestServer& server, int fd, const Bytes& bytes) {
    korvo_test::ServeOverAndOver(server, fd, bytes, 8 * kEtiFrame);
}

class LiveSplit : public korvo_test::ProgramTest {
  protected:
    LiveSplit() : ProgramTest("korvo_live_split_") {}
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);  // a test may close a pipe that korvo-split reads
        ProgramTest::SetUp();
    }

    ProgramResult Split(const std::vector<std::string>& args,
                        const korvo_test::SpawnOptions& options = {}) {
        return Run(kSplit, args, options);
    }
    // The raw output of the whole file, the reference for every live run.
    Bytes Reference(const Bytes& eti, std::vector<std::string> extra = {}) {
        WriteBytes(dir / "ref.eti", eti);
        std::vector<std::string> args = {"--fast", "-q", "-o", (dir / "ref.raw").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back((dir / "ref.eti").string());
        const auto r = Split(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return ReadBytes(dir / "ref.raw");
    }
    nlohmann::json Stats(const fs::path& path) {
        return nlohmann::json::parse(korvo_test::ReadText(path), nullptr, false);
    }
};

const std::vector<std::string> kModes[] = {{"--fast"}, {}};  // --fast and the graph

TEST_F(LiveSplit, TcpInputGivesWhatTheFileGives) {
    const Bytes eti = Ensemble(20, 1);
    const Bytes reference = Reference(eti);
    for (const auto& mode : kModes) {
        SCOPED_TRACE(mode.empty() ? "graph" : "--fast");
        TcpTestServer server(1, [&](int, int fd) { korvo_test::SendInPieces(fd, eti, 4321); });
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"-q", "-o", (dir / "out.raw").string(), "--stats",
                                 (dir / "stats.json").string(), server.Address()});
        const auto r = Split(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ReadBytes(dir / "out.raw"), reference);
        const auto stats = Stats(dir / "stats.json");
        EXPECT_EQ(stats["network"]["reconnects"], 0);
        EXPECT_EQ(stats["input"]["bytes"], eti.size());
        EXPECT_EQ(stats["super_frames"]["accepted"], 20);
    }
}

TEST_F(LiveSplit, RealEnsembleOverTcpGivesTheFilesLoas) {
    const fs::path fixture = fs::path(KORVO_FIXTURES_DIR) / "mux" / "mux.eti";
    if (!fs::exists(fixture)) {
        GTEST_SKIP() << "the recording " << fixture << " is not present in this checkout";
    }
    const Bytes eti = ReadBytes(fixture);
    // Sub-channel 3 has one super frame in ten that needs RS correction.
    const auto file =
        Split({"--fast", "-q", "-s", "3", "-o", (dir / "file.loas").string(), fixture.string()});
    ASSERT_EQ(file.exitCode, 0) << file.err;
    TcpTestServer server(1, [&](int, int fd) { SendAll(fd, eti); });
    const auto r =
        Split({"--fast", "-q", "-s", "3", "-o", (dir / "tcp.loas").string(), server.Address()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadBytes(dir / "tcp.loas"), ReadBytes(dir / "file.loas"));
}

// Waits up to `limit` for `pid`; kills it when the limit passes (status -1 then).
ProgramResult WaitWithLimit(pid_t pid, const fs::path& scratch, std::chrono::seconds limit) {
    const auto ended = [pid] {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid;
    };
    if (!WaitFor(ended, limit)) {
        kill(pid, SIGKILL);
        auto r = korvo_test::WaitProgram(pid, scratch);
        r.exitCode = -1;
        return r;
    }
    return korvo_test::WaitProgram(pid, scratch);
}

TEST_F(LiveSplit, EdiOverTcpAndPftOverUdpGiveTheLoasOfTheEtiRecording) {
    const fs::path mux = fs::path(KORVO_FIXTURES_DIR) / "mux";
    if (!fs::exists(mux / "mux.eti") || !fs::exists(mux / "mux-af.edi") ||
        !fs::exists(mux / "mux-pft.edi")) {
        GTEST_SKIP() << "the recordings in " << mux << " are not present in this checkout";
    }
    const auto file = Split(
        {"--fast", "-q", "-s", "2", "-o", (dir / "eti.loas").string(), (mux / "mux.eti").string()});
    ASSERT_EQ(file.exitCode, 0) << file.err;
    const Bytes expected = ReadBytes(dir / "eti.loas");

    // AF packets back to back over TCP, as a multiplexer's EDI output sends them.
    const Bytes af = ReadBytes(mux / "mux-af.edi");
    TcpTestServer server(1, [&](int, int fd) { SendAll(fd, af); });
    const auto tcp = Split({"--fast", "-q", "-s", "2", "-o", (dir / "tcp.loas").string(), "--stats",
                            (dir / "stats.json").string(), server.Address()});
    ASSERT_EQ(tcp.exitCode, 0) << tcp.err;
    EXPECT_EQ(ReadBytes(dir / "tcp.loas"), expected);
    const auto stats = Stats(dir / "stats.json");
    EXPECT_EQ(stats["edi"]["af_packets"], 500);
    EXPECT_EQ(stats["edi"]["af_crc_failures"], 0);
    EXPECT_EQ(stats["network"]["reconnects"], 0);

    // PFT fragments with FEC, one to a datagram, as they travel over UDP; the run ends after the
    // recording's 100 super frames, since UDP has no end of its own.
    const std::vector<EdiUnit> fragments = EdiUnits(ReadBytes(mux / "mux-pft.edi"));
    ASSERT_EQ(fragments.size(), 7500u);
    const int port = korvo_test::FreePort(SOCK_DGRAM);
    const fs::path scratch = Scratch();
    const pid_t pid = korvo_test::StartProgram(
        kSplit,
        {"--fast", "-q", "-s", "2", "--duration", "12", "-o", (dir / "udp.loas").string(),
         "--stats", (dir / "udp.json").string(), "udp://127.0.0.1:" + std::to_string(port)},
        scratch);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor([&] { return korvo_test::UdpPortBound(port); }));
    korvo_test::UdpTestSender sender(port);
    for (const auto& fragment : fragments) {
        sender.Send(fragment);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto udp = WaitWithLimit(pid, scratch, std::chrono::seconds(60));
    ASSERT_EQ(udp.exitCode, 0) << udp.err;
    EXPECT_EQ(ReadBytes(dir / "udp.loas"), expected);
    const auto udpStats = Stats(dir / "udp.json");
    EXPECT_EQ(udpStats["network"]["datagrams"], 7500);
    EXPECT_EQ(udpStats["edi"]["pft_fragments"], 7500);
}

// Over UDP as a network delivers it: AF packets, 2 % of them swapped with the next one and 1 %
// sent twice; then PFT fragments with a second sender's datagrams on the same port (5 %, under
// Pseqs far from the stream's). Either way the LOAS is that of the ETI recording, no time is
// lost or added, and --stats counts what the network did.
TEST_F(LiveSplit, UdpReorderedOrMixedWithAnotherSenderGivesTheLoasOfTheEtiRecording) {
    const fs::path mux = fs::path(KORVO_FIXTURES_DIR) / "mux";
    if (!fs::exists(mux / "mux.eti") || !fs::exists(mux / "mux-af.edi") ||
        !fs::exists(mux / "mux-pft.edi")) {
        GTEST_SKIP() << "the recordings in " << mux << " are not present in this checkout";
    }
    const auto file = Split(
        {"--fast", "-q", "-s", "2", "-o", (dir / "eti.loas").string(), (mux / "mux.eti").string()});
    ASSERT_EQ(file.exitCode, 0) << file.err;
    const Bytes expected = ReadBytes(dir / "eti.loas");
    const std::vector<EdiUnit> af = EdiUnits(ReadBytes(mux / "mux-af.edi"));
    const std::vector<EdiUnit> pft = EdiUnits(ReadBytes(mux / "mux-pft.edi"));
    ASSERT_EQ(af.size(), 500u);
    ASSERT_EQ(pft.size(), 7500u);

    for (const bool asPft : {false, true}) {
        SCOPED_TRACE(asPft ? "PFT and a second sender" : "AF reordered");
        std::vector<Bytes> sent;
        std::vector<bool> fromSecond;
        int swaps = 0;
        int twice = 0;
        int strays = 0;
        if (!asPft) {
            sent = af;
            for (std::size_t i = 10; i + 12 < sent.size(); i += 50) {
                std::swap(sent[i], sent[i + 1]);  // 1 in 50
                ++swaps;
            }
            for (std::size_t i = 35; i + 12 < sent.size(); i += 100) {
                sent.insert(sent.begin() + static_cast<std::ptrdiff_t>(i), sent[i]);
                ++twice;
            }
            fromSecond.assign(sent.size(), false);
        } else {
            for (std::size_t i = 0; i < pft.size(); ++i) {
                sent.push_back(pft[i]);
                fromSecond.push_back(false);
                if (i % 20 == 9) {
                    const EdiUnit& other = pft[(i * 7919) % pft.size()];
                    sent.push_back(
                        PftWithPseq(other, static_cast<std::uint16_t>(PftPseq(other) + 30000)));
                    fromSecond.push_back(true);
                    ++strays;
                }
            }
        }
        const int port = korvo_test::FreePort(SOCK_DGRAM);
        const fs::path scratch = Scratch();
        const fs::path out = dir / (asPft ? "pft.loas" : "af.loas");
        const fs::path statsPath = dir / (asPft ? "pft.json" : "af.json");
        const pid_t pid = korvo_test::StartProgram(
            kSplit,
            {"--fast", "-q", "-s", "2", "--duration", "12", "-o", out.string(), "--stats",
             statsPath.string(), "udp://127.0.0.1:" + std::to_string(port)},
            scratch);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(WaitFor([&] { return korvo_test::UdpPortBound(port); }));
        korvo_test::UdpTestSender sender(port);
        korvo_test::UdpTestSender second(port);
        for (std::size_t i = 0; i < sent.size(); ++i) {
            (fromSecond[i] ? second : sender).Send(sent[i]);
            std::this_thread::sleep_for(std::chrono::microseconds(asPft ? 200 : 1000));
        }
        const auto run = WaitWithLimit(pid, scratch, std::chrono::seconds(60));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(ReadBytes(out), expected);
        const auto stats = Stats(statsPath);
        EXPECT_EQ(stats["input"]["eti_gaps"], 0);
        EXPECT_EQ(stats["input"]["discontinuities"], 0);
        EXPECT_EQ(stats["input"]["reordered_frames"], swaps);
        EXPECT_EQ(stats["input"]["duplicate_frames"], twice);
        EXPECT_EQ(stats["edi"]["pft_out_of_window"], strays);
        EXPECT_EQ(stats["edi"]["packets_given_up"], 0);
        EXPECT_DOUBLE_EQ(stats["output"]["lost_seconds"].get<double>(), 0.0);
    }
}

TEST_F(LiveSplit, ReconnectsWithBackoffAndKeepsItsCountsAcrossConnections) {
    const Bytes eti = Ensemble(30, 2);
    const Bytes reference = Reference(eti, {"--duration", "3.6"});
    // Three connections of ten super frames each; the stream goes on where it stopped.
    TcpTestServer server(3, [&](int index, int fd) {
        SendAll(fd, EtiFrames(eti, 50 * static_cast<std::size_t>(index), 50));
    });
    const auto r =
        Split({"--fast", "-q", "--reconnect", "--duration", "3.6", "-o", (dir / "out.raw").string(),
               "--stats", (dir / "stats.json").string(), server.Address()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadBytes(dir / "out.raw"), reference);
    const std::string line = "korvo-split: " + server.Address() +
                             ": the server closed the connection; reconnecting in 0.5 s\n";
    EXPECT_EQ(r.err, line + line);
    const auto stats = Stats(dir / "stats.json");
    EXPECT_EQ(stats["network"]["reconnects"], 2);
    EXPECT_EQ(stats["super_frames"]["accepted"], 30);
    EXPECT_EQ(stats["input"]["eti_gaps"], 0);  // no byte lost between the connections
}

TEST_F(LiveSplit, WithoutReconnectTheRunEndsWhenTheServerCloses) {
    const Bytes eti = Ensemble(30, 2);
    TcpTestServer server(1, [&](int, int fd) { SendAll(fd, EtiFrames(eti, 0, 50)); });
    const auto r = Split({"-q", "-o", (dir / "out.raw").string(), "--stats",
                          (dir / "stats.json").string(), server.Address()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Stats(dir / "stats.json")["super_frames"]["accepted"], 10);
}

TEST_F(LiveSplit, DurationEndsAFileAndAnEndlessUdpStream) {
    // 250 ETI frames, the frame counter's period: the sender's loop has no seam, whose jump of
    // the counter would be taken for frames lost, and so for time.
    const Bytes eti = Ensemble(50, 3);
    WriteBytes(dir / "in.eti", eti);
    const int port = korvo_test::FreePort(SOCK_DGRAM);
    const korvo_test::UdpLoop sender(port, eti, kEtiFrame);
    const std::string udp = "udp://127.0.0.1:" + std::to_string(port);
    for (const auto& mode : kModes) {
        for (const std::string& input : {(dir / "in.eti").string(), udp}) {
            SCOPED_TRACE(input + (mode.empty() ? " graph" : " --fast"));
            std::vector<std::string> args = mode;
            args.insert(args.end(), {"-q", "--duration", "1.2", "-o", (dir / "out.raw").string(),
                                     "--stats", (dir / "stats.json").string(), input});
            const auto r = Split(args);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            const auto stats = Stats(dir / "stats.json");
            // 1.2 s of the stream's time: a datagram that a loaded machine drops on loopback
            // counts as time, not audio.
            const int missing = stats["super_frames"]["missing"].get<int>();
            EXPECT_EQ(stats["super_frames"]["accepted"].get<int>() + missing, 10);
            if (missing == 0) {
                EXPECT_DOUBLE_EQ(stats["output"]["duration_seconds"].get<double>(), 1.2);
            }
            if (input == udp) {
                // 5 ETI frames each
                EXPECT_GE(stats["network"]["datagrams"].get<int>(),
                          5 * stats["super_frames"]["accepted"].get<int>());
            }
        }
    }
}

TEST_F(LiveSplit, UdpRunsUntilInterruptedAndLeavesAWholeWav) {
    const Bytes eti = Ensemble(40, 4, true);
    const int port = korvo_test::FreePort(SOCK_DGRAM);
    const korvo_test::UdpLoop sender(port, eti, kEtiFrame);
    const fs::path wav = dir / "out.wav";
    const fs::path scratch = Scratch();
    const pid_t pid = korvo_test::StartProgram(
        kSplit, {"-q", "-o", wav.string(), "udp://127.0.0.1:" + std::to_string(port)}, scratch);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(WaitFor([&] { return fs::exists(wav) && fs::file_size(wav) > 200000; }));
    kill(pid, SIGINT);
    const auto r = korvo_test::WaitProgram(pid, scratch);
    EXPECT_EQ(r.exitCode, 128 + SIGINT) << r.err;
    const Bytes b = ReadBytes(wav);
    ASSERT_GT(b.size(), 200000u);
    EXPECT_EQ(U32(b, 4), b.size() - 8);
    EXPECT_EQ(U32(b, 76), b.size() - 80);
    EXPECT_EQ(U32(b, 76) % 4, 0u);
}

TEST_F(LiveSplit, SighupLeavesAnM4aWithItsIndex) {
    const Bytes eti = Ensemble(40, 5, true);
    TcpTestServer server(1, [&](int, int fd) { ServeForever(server, fd, eti); });
    const fs::path m4a = dir / "out.m4a";
    const fs::path scratch = Scratch();
    const pid_t pid =
        korvo_test::StartProgram(kSplit, {"-q", "-o", m4a.string(), server.Address()}, scratch);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(WaitFor([&] { return fs::exists(m4a) && fs::file_size(m4a) > 100000; }));
    kill(pid, SIGHUP);
    const auto r = korvo_test::WaitProgram(pid, scratch);
    EXPECT_EQ(r.exitCode, 128 + SIGHUP) << r.err;
    const auto probe = korvo_test::RunProgram(
        Tool("ffprobe"), {"-v", "error", "-show_streams", "-of", "json", m4a.string()}, Scratch());
    ASSERT_EQ(probe.exitCode, 0) << probe.err;  // without the moov ffprobe finds no stream
    const auto json = nlohmann::json::parse(probe.out, nullptr, false);
    ASSERT_EQ(json["streams"].size(), 1u);
    EXPECT_EQ(json["streams"][0]["codec_name"], "aac");
    EXPECT_GT(std::stoi(json["streams"][0]["nb_frames"].get<std::string>()), 0);
}

TEST_F(LiveSplit, AClosedOutputPipeEndsTheRunAndItsOtherOutputsAreWhole) {
    const Bytes eti = Ensemble(40, 6, true);
    for (const auto& mode : kModes) {
        SCOPED_TRACE(mode.empty() ? "graph" : "--fast");
        TcpTestServer server(1, [&](int, int fd) { ServeForever(server, fd, eti); });
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        korvo_test::SpawnOptions options;
        options.stdoutFd = out[1];
        std::vector<std::string> args = mode;
        // Without -q: the player quit, so the run ends without a word, no summary either.
        args.insert(args.end(), {"-s", "1", "--container", "wav", "-o", "-", "--stats",
                                 (dir / "stats.json").string(), server.Address()});
        const fs::path scratch = Scratch();
        const pid_t pid = korvo_test::StartProgram(kSplit, args, scratch, options);
        close(out[1]);
        ASSERT_GT(pid, 0);
        // Read a part of the stream, as a player would before it quits.
        std::size_t got = 0;
        std::uint8_t buffer[4096];
        while (got < 50000) {
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            ASSERT_GT(n, 0);
            got += static_cast<std::size_t>(n);
        }
        close(out[0]);
        const auto r = korvo_test::WaitProgram(pid, scratch);
        EXPECT_EQ(r.exitCode, 128 + SIGPIPE) << r.err;
        EXPECT_EQ(r.err, "");
        const auto stats = Stats(dir / "stats.json");
        ASSERT_FALSE(stats.is_discarded());
        EXPECT_GT(stats["super_frames"]["accepted"].get<int>(), 0);
        fs::remove(dir / "stats.json");
    }
}

TEST_F(LiveSplit, OutputFollowsAPipeFedOneSuperFrameAtATime) {
    const int kSuperFrames = 12;
    const Bytes eti = Ensemble(kSuperFrames, 7);
    const Bytes reference = Reference(eti);
    ASSERT_EQ(reference.size() % kSuperFrames, 0u);
    const std::size_t perSuperFrame = reference.size() / kSuperFrames;
    for (const auto& mode : kModes) {
        SCOPED_TRACE(mode.empty() ? "graph" : "--fast");
        int in[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        korvo_test::SpawnOptions options;
        options.stdinFd = in[0];
        const fs::path raw = dir / "out.raw";
        fs::remove(raw);
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"-q", "-o", raw.string(), "-"});
        const fs::path scratch = Scratch();
        const pid_t pid = korvo_test::StartProgram(kSplit, args, scratch, options);
        close(in[0]);
        ASSERT_GT(pid, 0);
        const auto outputSize = [&] { return fs::exists(raw) ? fs::file_size(raw) : 0; };
        for (int k = 0; k < kSuperFrames; ++k) {
            const auto frames = EtiFrames(eti, 5 * static_cast<std::size_t>(k), 5);
            ASSERT_EQ(write(in[1], frames.data(), frames.size()),
                      static_cast<ssize_t>(frames.size()));
            // Super frames 0..k are all in; the output may lag by one, no more: a program that
            // waited for a fuller buffer, in or out, would wait here for input that never comes.
            if (k >= 1) {
                EXPECT_TRUE(WaitFor([&] { return outputSize() >= k * perSuperFrame; }))
                    << "after super frame " << k << ": " << outputSize() << " bytes out";
            }
        }
        const auto rest = std::span(eti).subspan(5 * kSuperFrames * kEtiFrame);
        ASSERT_EQ(write(in[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
        close(in[1]);
        const auto r = korvo_test::WaitProgram(pid, scratch);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(ReadBytes(raw), reference);
    }
}

TEST_F(LiveSplit, ListsAndFindsALateServiceOverAPipeAndInAFile) {
    korvo::input::StreamSettings stream;
    stream.s = 4;
    // "Late" appears after 300 ETI frames (7.2 s), beside the first service.
    Bytes eti = korvo::input::MakeEtiEnsemble(korvo::input::DefaultEnsemble({stream}), 60, {}, 1);
    auto both = korvo::input::DefaultEnsemble({stream, stream});
    both.services[1].label = "Late";
    const Bytes second = korvo::input::MakeEtiEnsemble(both, 10, {}, 2);
    eti.insert(eti.end(), second.begin(), second.end());
    WriteBytes(dir / "in.eti", eti);
    const std::string file = (dir / "in.eti").string();
    korvo_test::SpawnOptions pipe;
    pipe.stdinPath = file;  // stdin a regular file: read once, as a file
    const auto listed = Split({"--list", file});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find("Late"), std::string::npos) << listed.out;
    for (const auto& input : {file, std::string("-")}) {
        SCOPED_TRACE(input);
        const auto r = Split({"--fast", "-q", "--service", "Late", "-o", (dir / "out.raw").string(),
                              "--stats", (dir / "stats.json").string(), input},
                             pipe);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Stats(dir / "stats.json")["super_frames"]["accepted"], 10);
    }
    // Through a real pipe: a live input, searched for the wait.
    const auto piped = korvo_test::RunProgram(
        "/bin/sh",
        {"-c", "cat '" + file + "' 2>/dev/null | '" + kSplit + "' --fast -q --service Late -o '" +
                   (dir / "out.raw").string() + "' --stats '" + (dir / "stats.json").string() +
                   "' -"},
        Scratch());
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(Stats(dir / "stats.json")["super_frames"]["accepted"], 10);
    const auto tooShort =
        korvo_test::RunProgram("/bin/sh",
                               {"-c", "cat '" + file + "' 2>/dev/null | '" + kSplit +
                                          "' --fast -q --wait 5 --service Late -o '" +
                                          (dir / "short.raw").string() + "' -"},
                               Scratch());
    EXPECT_EQ(tooShort.exitCode, 1);
    EXPECT_EQ(tooShort.err,
              "korvo-split: -: no service \"Late\" in the ensemble within 5 s (try --list)\n");
}

}  // namespace

// Two DAB+ services (silent AAC when asked) and a DAB one, for the runs over several services.
Bytes ThreeServices(int superFrames, std::uint32_t seed, bool silent = false) {
    korvo::input::StreamSettings a, b;
    a.auCount = 3;
    a.stereo = true;
    a.s = 9;
    b.auCount = 2;
    b.s = 4;
    if (silent) {
        a.payload = b.payload = korvo::input::AuPayload::kSilentAac;
    }
    auto ensemble = korvo::input::DefaultEnsemble({a, b});
    Mp2ToneSettings tone;
    Mp2Encoding encoding;
    std::string error;
    EXPECT_TRUE(EncodeMp2Tone(tone, korvo::input::EtiFramesOfEnsemble(ensemble, superFrames) + 2,
                              &encoding, &error))
        << error;
    korvo::input::AppendMpegService(&ensemble, std::move(encoding.frames));
    return korvo::input::MakeEtiEnsemble(ensemble, superFrames, {}, seed);
}

// Every file in `dir` by name, with its bytes.
std::map<std::string, Bytes> Files(const fs::path& dir) {
    std::map<std::string, Bytes> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            files[entry.path().filename().string()] = ReadBytes(entry.path());
        }
    }
    return files;
}

TEST_F(LiveSplit, AllServicesOverTcpAndUdpWithReconnectAndDuration) {
    const Bytes eti = ThreeServices(30, 5);
    WriteBytes(dir / "in.eti", eti);
    const int port = korvo_test::FreePort(SOCK_DGRAM);
    const korvo_test::UdpLoop sender(port, eti, kEtiFrame);
    const std::string udp = "udp://127.0.0.1:" + std::to_string(port);
    for (const auto& mode : kModes) {
        SCOPED_TRACE(mode.empty() ? "graph" : "--fast");
        auto all = [&](const std::vector<std::string>& extra, const std::string& input,
                       const fs::path& out) {
            std::vector<std::string> args = mode;
            args.insert(args.end(), {"-q", "--all", "--container", "raw", "-o", out.string(),
                                     "--stats", (dir / "stats.json").string()});
            args.insert(args.end(), extra.begin(), extra.end());
            args.push_back(input);
            return Split(args);
        };
        const auto reference = all({"--duration", "2.4"}, (dir / "in.eti").string(), dir / "ref");
        ASSERT_EQ(reference.exitCode, 0) << reference.err;
        const auto expected = Files(dir / "ref");
        ASSERT_EQ(expected.size(), 3u);  // two DAB+ services (.aac) and a DAB one (.mp2)

        // Over TCP, the server closing half way: the stream goes on where it stopped.
        TcpTestServer server(2, [&](int index, int fd) {
            SendAll(fd, EtiFrames(eti, 75 * static_cast<std::size_t>(index), 75));
        });
        const auto tcp = all({"--reconnect", "--duration", "2.4"}, server.Address(), dir / "tcp");
        ASSERT_EQ(tcp.exitCode, 0) << tcp.err;
        EXPECT_EQ(Files(dir / "tcp"), expected);
        auto stats = Stats(dir / "stats.json");
        EXPECT_EQ(stats["network"]["reconnects"], 1);  // the input's, once for every service
        for (const auto& service : stats["services"]) {
            EXPECT_FALSE(service.contains("network"));
            if (service["type"] == "DAB+") {
                EXPECT_EQ(service["super_frames"]["accepted"], 20);
                EXPECT_EQ(service["super_frames"]["missing"], 0);
            }
        }

        // Over UDP, which never ends by itself: --duration ends every service, and the run.
        const auto endless = all({"--duration", "1.2"}, udp, dir / "udp");
        ASSERT_EQ(endless.exitCode, 0) << endless.err;
        stats = Stats(dir / "stats.json");
        EXPECT_GE(stats["network"]["datagrams"].get<int>(), 50);  // an ETI frame each
        ASSERT_EQ(stats["services"].size(), 3u);
        for (const auto& service : stats["services"]) {
            EXPECT_EQ(service["status"], "written") << service.dump();
            if (service["type"] == "DAB+") {
                EXPECT_EQ(service["super_frames"]["accepted"], 10);
                EXPECT_DOUBLE_EQ(service["output"]["duration_seconds"].get<double>(), 1.2);
            } else {
                // A frame every 24 ms of the 1.2 s, less those the sender's loop breaks at its
                // seam: --duration counts the stream's time, not the frames.
                EXPECT_LE(service["output"]["frames"].get<int>(), 50);
                EXPECT_GE(service["output"]["frames"].get<int>(), 46);
            }
        }
        fs::remove_all(dir / "ref");
        fs::remove_all(dir / "tcp");
        fs::remove_all(dir / "udp");
    }
}

// Every service's segments of `dir` (--segment), joined in the order of their names, by the name
// an unsegmented run gives the service's file.
std::map<std::string, Bytes> JoinedSegments(const fs::path& dir) {
    std::map<std::string, Bytes> joined;
    for (const auto& service : fs::directory_iterator(dir)) {
        std::vector<fs::path> parts;
        for (const auto& entry : fs::recursive_directory_iterator(service.path())) {
            const std::string ext = entry.path().extension().string();
            if (entry.is_regular_file() && (ext == ".aac" || ext == ".mp2")) {
                parts.push_back(entry.path());
            }
        }
        std::sort(parts.begin(), parts.end());
        for (const fs::path& part : parts) {
            const Bytes bytes = ReadBytes(part);
            Bytes& whole = joined[service.path().filename().string() + part.extension().string()];
            whole.insert(whole.end(), bytes.begin(), bytes.end());
        }
    }
    return joined;
}

// Segments cut by the wall clock of a live input, the server closing half way: the connection
// that follows goes on in the segment it falls in, and every service's segments joined are the
// unsegmented run's file, DAB and DAB+ alike.
TEST_F(LiveSplit, SegmentsAcrossAReconnectJoinToTheWholeRun) {
    const Bytes eti = ThreeServices(30, 5);
    WriteBytes(dir / "in.eti", eti);
    for (const auto& mode : kModes) {
        SCOPED_TRACE(mode.empty() ? "graph" : "--fast");
        auto all = [&](const std::vector<std::string>& extra, const std::string& input,
                       const fs::path& out) {
            std::vector<std::string> args = mode;
            args.insert(args.end(), {"-q", "--all", "--container", "raw", "--duration", "2.4", "-o",
                                     out.string()});
            args.insert(args.end(), extra.begin(), extra.end());
            args.push_back(input);
            return Split(args);
        };
        const auto reference = all({}, (dir / "in.eti").string(), dir / "ref");
        ASSERT_EQ(reference.exitCode, 0) << reference.err;
        const auto expected = Files(dir / "ref");
        ASSERT_EQ(expected.size(), 3u);
        TcpTestServer server(2, [&](int index, int fd) {
            korvo_test::SendInPieces(fd, EtiFrames(eti, 75 * static_cast<std::size_t>(index), 75),
                                     3 * kEtiFrame);
        });
        const auto cut = all({"--reconnect", "--segment", "1"}, server.Address(), dir / "cut");
        ASSERT_EQ(cut.exitCode, 0) << cut.err;
        EXPECT_EQ(JoinedSegments(dir / "cut"), expected);
        std::size_t parts = 0;
        for (const auto& entry : fs::recursive_directory_iterator(dir / "cut")) {
            parts += entry.path().extension() == ".aac" ? 1 : 0;
        }
        EXPECT_GE(parts, 2u * 3);  // 2.4 s of two DAB+ services in 1 s segments: three or four
        fs::remove_all(dir / "ref");
        fs::remove_all(dir / "cut");
    }
}

TEST_F(LiveSplit, ReconnectRetriesAFirstConnectionThatFailsUntilTheServerIsUp) {
    const Bytes eti = ThreeServices(10, 6);
    const int port = korvo_test::FreePort(SOCK_STREAM);
    const std::string address = "tcp://127.0.0.1:" + std::to_string(port);
    for (const auto& multi :
         {std::vector<std::string>{"--all", "--container", "raw", "-o", (dir / "all").string()},
          std::vector<std::string>{"-o", (dir / "one.raw").string()}}) {
        SCOPED_TRACE(multi.front());
        // --duration ends the run: with --reconnect the server's close is no end.
        std::vector<std::string> args = {"--fast", "-q",         "--reconnect", "--wait",
                                         "60",     "--duration", "1.2"};
        args.insert(args.end(), multi.begin(), multi.end());
        args.push_back(address);
        const fs::path scratch = Scratch();
        const pid_t pid = korvo_test::StartProgram(kSplit, args, scratch);
        // Nothing listens yet: the first attempt fails, and is retried.
        EXPECT_TRUE(korvo_test::WaitFor([&] {
            return korvo_test::ReadText(scratch.string() + ".err").find("retrying") !=
                   std::string::npos;
        }));
        TcpTestServer server(
            1, [&](int, int fd) { SendAll(fd, eti); }, port);
        ASSERT_EQ(server.Port(), port);
        const auto r = korvo_test::WaitProgram(pid, scratch);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("korvo-split: cannot connect to " + address), std::string::npos)
            << r.err;
    }
    EXPECT_EQ(ReadBytes(dir / "one.raw").size(),
              ReadBytes(dir / "all" / "f001-korvo-1.aac").size());
}

TEST_F(LiveSplit, ListOfALiveInputEndsOnceTheServiceListIsComplete) {
    const Bytes eti = ThreeServices(20, 7);
    TcpTestServer server(1, [&](int, int fd) { ServeForever(server, fd, eti); });
    // An hour's wait: the listing ends long before, once the FIC has named every service twice.
    const auto r = Split({"--list", "--wait", "3600", server.Address()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* label : {"Korvo 1", "Korvo 2", "Korvo 3"}) {
        EXPECT_NE(r.out.find(label), std::string::npos) << r.out;
    }
}

// --duration counts the stream's time, not the audio that came: over UDP with one datagram in
// twenty lost (a super frame each time, for the DAB+ services), the run ends after 2.4 s of the
// stream, and each DAB+ WAV holds exactly that span with the lost super frames kept as silence,
// for one service and for several, in both drivers. The sender keeps about twice real time, so
// that the losses are taken as time (a live input never gains more than passed).
TEST_F(LiveSplit, DurationCountsTheStreamsTimeOverALossyUdpInput) {
    const Bytes eti = ThreeServices(100, 8, true);  // 12 s
    const int port = korvo_test::FreePort(SOCK_DGRAM);
    std::atomic<bool> stop{false};
    struct Join {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Join() {
            stop = true;
            thread.join();
        }
    };
    std::thread sender([&] {
        korvo_test::UdpTestSender udp(port);
        for (std::size_t frame = 0; !stop; frame = (frame + 1) % (eti.size() / kEtiFrame)) {
            if (frame % 20 != 13) {
                udp.Send(EtiFrames(eti, frame, 1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(12));
        }
    });
    const Join joined{stop, sender};
    const std::string udp = "udp://127.0.0.1:" + std::to_string(port);
    for (const auto& mode : kModes) {
        SCOPED_TRACE(mode.empty() ? "graph" : "--fast");
        for (const bool all : {false, true}) {
            SCOPED_TRACE(all ? "--all" : "one service");
            std::vector<std::string> args = mode;
            args.insert(args.end(), {"-q", "--duration", "2.4", "--container", "wav", "--stats",
                                     (dir / "stats.json").string(), "-o"});
            args.push_back(all ? (dir / "all").string() : (dir / "one.wav").string());
            if (all) {
                args.push_back("--all");
            }
            args.push_back(udp);
            const auto r = Split(args);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            const auto stats = Stats(dir / "stats.json");
            std::vector<nlohmann::json> dabPlus;
            if (all) {
                for (const auto& service : stats["services"]) {
                    if (service["type"] == "DAB+") {
                        dabPlus.push_back(service);
                    } else {
                        // One frame every 24 ms, less those lost.
                        EXPECT_LT(service["output"]["frames"].get<int>(), 100);
                        EXPECT_GE(service["output"]["frames"].get<int>(), 85);
                    }
                }
                EXPECT_EQ(dabPlus.size(), 2u);
            } else {
                dabPlus.push_back(stats);
            }
            for (const auto& service : dabPlus) {
                EXPECT_LT(service["super_frames"]["accepted"].get<int>(), 20) << service.dump();
                EXPECT_DOUBLE_EQ(service["output"]["duration_seconds"].get<double>(), 2.4)
                    << service.dump();
            }
            fs::remove_all(dir / "all");
        }
    }
}
