// korvo-split on bad command lines and bad recordings: each case must end within its time limit
// with a non-zero status and exactly one line on stderr that starts "korvo-split: " and names the
// problem, never with a crash, a hang or an output file that pretends to hold audio.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "input/gen/stream_generator.h"
#include "tests/apps/korvo-split/run_program.h"
#include "tests/support/loopback.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using korvo_test::WriteBytes;

const std::string kSplit = KORVO_BINARY_DIR "/apps/korvo-split/korvo-split";

Bytes Prefix(const Bytes& bytes, std::size_t size) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

struct BadInput {
    const char* name;
    std::vector<std::string> args;  // after "-q"; relative paths are in the scratch directory
    int status;                     // the expected exit status: 1 run error, 2 usage error
    const char* message;            // part of the one line
    bool fast = true;               // --fast (the graph driver for the others)
    bool outputMayExist = false;    // created before the problem showed, and left empty
};

// Waits up to `limit` for `pid`; kills it when the limit passes. -1 for a hang.
int WaitWithLimit(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

class KorvoSplitBadInput : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("korvo_split_bad_input_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(KorvoSplitBadInput, EachEndsInOneClearLineAndAFailingStatus) {
    using namespace korvo::input;
    StreamSettings stream;
    stream.s = 4;  // 32 kbit/s
    const Bytes sf = MakeSuperFrameFile(stream, 5, false, {}, 3);
    const Bytes eti = MakeEtiEnsemble(DefaultEnsemble({stream}), 3, {}, 4);
    WriteBytes(dir / "in.sf", sf);
    WriteBytes(dir / "in.eti", eti);
    EnsembleSettings twins = DefaultEnsemble({stream, stream});
    twins.services[1].label = "KORVO 1";  // one label in two cases
    WriteBytes(dir / "twins.eti", MakeEtiEnsemble(twins, 3, {}, 4));
    WriteBytes(dir / "AudioStream.aac", sf);  // a recording that --dump would overwrite
    WriteBytes(dir / "empty.sf", {});
    Bytes noise(40000);
    for (std::size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 11);
    }
    WriteBytes(dir / "noise.bin", noise);
    WriteBytes(dir / "zeros.bin", Bytes(65536, 0));
    WriteBytes(dir / "half_frame.sf", Prefix(sf, 200));  // less than its one super frame
    WriteBytes(dir / "cut.eti", Prefix(eti, 5000));      // inside the first ETI frame
    Bytes unreadable = eti;  // every frame in sync, every header failing its CRC
    for (std::size_t frame = 0; frame + 4 < unreadable.size(); frame += 6144) {
        unreadable[frame + 4] ^= 0xFF;  // FCT, under the header CRC
    }
    WriteBytes(dir / "unreadable.eti", unreadable);
    fs::create_directories(dir / "adir");
    fs::create_symlink("AudioStream.aac", dir / "dump_link.aac");
    fs::create_symlink("out.wav", dir / "wav_link.json");  // to the output, not there yet
    fs::create_symlink("./wav_link.json", dir / "link_link.json");
    // Network inputs: a port nothing listens on, a server that sends garbage, one that sends
    // nothing at all.
    const std::string refused =
        "tcp://127.0.0.1:" + std::to_string(korvo_test::FreePort(SOCK_STREAM));
    const std::string refusedLine = "cannot connect to " + refused + ": Connection refused";
    std::atomic<bool> finished{false};
    korvo_test::TcpTestServer garbage(1, [&](int, int fd) { korvo_test::SendAll(fd, noise); });
    korvo_test::TcpTestServer silent(
        1, [&](int, int) { korvo_test::WaitFor([&] { return finished.load(); }); });
    const std::string unbindable =
        "udp://192.0.2.123:" + std::to_string(korvo_test::FreePort(SOCK_DGRAM));

    const BadInput cases[] = {
        {"empty file", {"-o", "out.raw", "empty.sf"}, 1, "empty"},
        {"empty stdin", {"-o", "out.raw", "-"}, 1, "empty"},
        {"a directory", {"-o", "out.raw", "adir"}, 1, "is a directory"},
        {"nonexistent path", {"-o", "out.raw", "nothere.eti"}, 1, "no such file"},
        {"a file used as a directory", {"-o", "out.raw", "in.sf/x"}, 1, "in.sf/x"},
        // Reading it fails even for root, which permission bits would not stop.
        {"a file that cannot be read", {"-o", "out.raw", "/proc/self/mem"}, 1, "/proc/self/mem"},
        {"pure garbage", {"-o", "out.raw", "noise.bin"}, 1, "neither ETI-NI nor"},
        {"all zeros", {"-o", "out.raw", "zeros.bin"}, 1, "neither ETI-NI nor"},
        {"truncated only super frame", {"-o", "out.raw", "half_frame.sf"}, 1, "neither ETI-NI nor"},
        {"ETI cut inside its first frame", {"-o", "out.raw", "cut.eti"}, 1, "neither ETI-NI nor"},
        {"no ETI frame with a readable header",
         {"-o", "out.raw", "unreadable.eti"},
         1,
         "unreadable.eti: no ETI-NI frame with a readable header"},
        {"no ETI frame with a readable header (list)",
         {"--list", "unreadable.eti"},
         1,
         "unreadable.eti: no ETI-NI frame with a readable header"},
        {"ETI forced on a super-frame file", {"-f", "eti", "-o", "out.raw", "in.sf"}, 1, "FSYNC"},
        {"size fits no super frame at the given bitrate",
         {"-f", "dabp", "-b", "24", "-o", "out.raw", "in.sf"},
         1,
         "at 24 kbit/s"},
        {"every super frame fails its CRCs (a multiple of the right bitrate)",
         {"-f", "sf", "-b", "64", "-o", "out.raw", "in.sf"},
         1,
         "holds no audio",
         true,
         true},
        {"frame size 0", {"-b", "0", "-o", "out.raw", "in.sf"}, 2, "--bitrate"},
        {"negative frame size", {"-b", "-8", "-o", "out.raw", "in.sf"}, 2, "--bitrate"},
        {"frame size off the 8 kbit/s grid",
         {"-b", "12", "-o", "out.raw", "in.sf"},
         2,
         "multiple of 8"},
        {"frame size too large", {"-b", "200", "-o", "out.raw", "in.sf"}, 2, "--bitrate"},
        {"unknown sub-channel", {"-s", "40", "-o", "out.raw", "in.eti"}, 1, "sub-channel 40"},
        {"sub-channel out of range", {"-s", "64", "-o", "out.raw", "in.eti"}, 2, "--subchannel"},
        {"unknown service",
         {"--service", "Nowhere FM", "-o", "out.raw", "in.eti"},
         1,
         "Nowhere FM"},
        {"ambiguous label (labels match in any case)",
         {"--service", "korvo 1", "-o", "out.raw", "twins.eti"},
         1,
         "names 2 services: Korvo 1 (SId 0xF001, sub-channel 1), KORVO 1 (SId 0xF002"},
        {"sub-channel and service together",
         {"-s", "1", "--service", "F001", "-o", "out.raw", "in.eti"},
         2,
         "either --subchannel or --service"},
        {"sub-channel for a super-frame file",
         {"-s", "1", "-o", "out.raw", "in.sf"},
         1,
         "ETI-NI input only"},
        {"unknown input format", {"-f", "mp3", "-o", "out.raw", "in.sf"}, 2, "--input-format"},
        {"unknown container", {"--container", "ogg", "-o", "out.raw", "in.sf"}, 2, "--container"},
        {"WAV without a decoder configuration",
         {"--output-format", "4", "-o", "out.wav", "in.sf"},
         2,
         "AudioSpecificConfig"},
        {"output format 1 to WAV",
         {"--output-format", "1", "-o", "out.wav", "in.sf"},
         2,
         "output format 1 names twice the channel count"},
        {"output format 1 to LOAS (stdout)",
         {"--output-format", "1", "-o", "-", "in.sf"},
         2,
         "LOAS output cannot take it"},
        {"output format 1 to M4A",
         {"--output-format", "1", "-o", "out.m4a", "in.sf"},
         2,
         "M4A output cannot take it"},
        {"WAV without the payload",
         {"--no-payload", "-o", "out.wav", "in.sf"},
         2,
         "--no-payload switches the access units off, so the WAV output would hold no audio"},
        {"labels' file after a space",
         {"-o", "out.raw", "--dls", "labels.jsonl", "in.sf"},
         2,
         "--dls takes its FILE as --dls=FILE"},
        {"slides' directory after a space",
         {"--slides", "slides", "-o", "out.raw", "in.sf"},
         2,
         "--slides takes its DIR as --slides=DIR"},
        {"MP2 container of a DAB+ service",
         {"--container", "mp2", "-o", "out.raw", "in.sf"},
         1,
         "--container mp2 holds DAB (MPEG Layer II) audio"},
        {"output format beyond the splitter's (--output-format 9)",
         {"--output-format", "9", "-o", "out.raw", "in.sf"},
         2,
         "is not an output format"},
        {"ADTS output (.adts)", {"-o", "out.adts", "in.sf"}, 2, "ADTS cannot signal"},
        {"MP2 output of a DAB+ service", {"-o", "out.mp2", "in.sf"}, 1, "is a DAB+ service"},
        {"output extension of no container written (.mp3)",
         {"-o", "out.mp3", "in.sf"},
         2,
         "does not write .mp3 files"},
        {"stdout (LOAS) without a decoder configuration",
         {"--output-format", "4", "-o", "-", "in.sf"},
         2,
         "--container raw"},
        {"output format not a number",
         {"--output-format", "abc", "-o", "out.raw", "in.sf"},
         2,
         "--output-format"},
        {"output in a missing directory",
         {"-o", "nodir/out.raw", "in.sf"},
         1,
         "cannot create nodir/out.raw"},
        {"output is a directory", {"-o", "adir", "in.sf"}, 1, "cannot create adir"},
        {"output over the input",
         {"--container", "raw", "-o", "in.sf", "in.sf"},
         1,
         "over the input"},
        {"statistics over the input",
         {"--stats", "in.sf", "-o", "out.raw", "in.sf"},
         1,
         "over the input"},
        {"dump over the input",
         {"--dump", "-o", "out.raw", "AudioStream.aac"},
         1,
         "over the input"},
        {"statistics over the output",
         {"-o", "out.raw", "--stats", "./out.raw", "in.sf"},
         2,
         "out.raw"},
        {"statistics over the dump",
         {"--dump", "--stats", "AudioStream.aac", "-o", "out.raw", "in.sf"},
         2,
         "AudioStream.aac"},
        {"statistics over the dump through a link",
         {"--dump", "--stats", "dump_link.aac", "-o", "out.raw", "in.sf"},
         2,
         "dump_link.aac"},
        {"statistics through a link to the output to come",
         {"-o", "out.wav", "--stats", "wav_link.json", "in.sf"},
         2,
         "the output out.wav and the statistics wav_link.json are one file"},
        {"statistics through two links to the output to come",
         {"--stats", "link_link.json", "-o", "out.wav", "in.sf"},
         2,
         "link_link.json"},
        {"output over the dump",
         {"--dump", "-o", "AudioStream.aac", "in.sf"},
         2,
         "AudioStream.aac"},
        {"no input", {"-o", "out.raw"}, 2, "INPUT"},
        {"two inputs", {"-o", "out.raw", "in.sf", "in.eti"}, 2, "in.eti"},
        {"unknown option", {"--bogus", "-o", "out.raw", "in.sf"}, 2, "--bogus"},
        {"module that does not exist",
         {"--module", "nothere.so", "-o", "out.raw", "in.sf"},
         1,
         "nothere.so",
         false},
        {"refused connection", {"-o", "out.raw", refused}, 1, refusedLine.c_str()},
        {"refused connection (list)", {"--list", refused}, 1, refusedLine.c_str()},
        {"unknown host",
         {"-o", "out.raw", "tcp://no-such-host.invalid:9000"},
         1,
         "cannot connect to tcp://no-such-host.invalid:9000: "},
        {"address without a port", {"-o", "out.raw", "tcp://host"}, 1, "expected tcp://HOST:PORT"},
        {"UDP address that is not this host's", {"-o", "out.raw", unbindable}, 1, "cannot open"},
        {"a stream of garbage", {"-o", "out.raw", garbage.Address()}, 1, "neither ETI-NI nor"},
        {"a stream that sends nothing",
         {"--wait", "0.5", "-o", "out.raw", silent.Address()},
         1,
         "nothing arrived within 0.5 s"},
        {"reconnect for a file", {"--reconnect", "-o", "out.raw", "in.eti"}, 2, "--reconnect"},
        {"negative wait", {"--wait", "-1", "-o", "out.raw", "in.eti"}, 2, "--wait"},
        {"zero duration", {"--duration", "0", "-o", "out.raw", "in.eti"}, 2, "--duration"},
        {"segment of 0 s", {"--segment", "0", "-o", "out.raw", "in.eti"}, 2, "--segment"},
        {"segment longer than a day",
         {"--segment", "86401", "-o", "out.raw", "in.eti"},
         2,
         "--segment"},
        {"segments to stdout", {"--segment", "60", "in.eti"}, 2, "--segment writes files"},
        {"keep without segments", {"--keep", "7", "-o", "out.raw", "in.eti"}, 2, "need --segment"},
        {"a label file with segments",
         {"--segment", "60", "--dls=x.jsonl", "-o", "out.raw", "in.eti"},
         2,
         "--dls takes no FILE"},
    };
    korvo_test::SpawnOptions here;
    here.workDir = dir;
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-q"};
        if (c.fast) {
            args.push_back("--fast");
        }
        args.insert(args.end(), c.args.begin(), c.args.end());
        const fs::path scratch = dir / ("run" + std::to_string(++run));
        const pid_t pid = korvo_test::StartProgram(kSplit, args, scratch, here);
        ASSERT_GT(pid, 0);
        const int status = WaitWithLimit(pid, std::chrono::seconds(30));
        const std::string err = korvo_test::ReadText(scratch.string() + ".err");
        EXPECT_EQ(status, c.status) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(err.rfind("korvo-split: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        if (c.outputMayExist) {
            EXPECT_EQ(fs::file_size(dir / "out.raw"), 0u);
            fs::remove(dir / "out.raw");
        }
        EXPECT_FALSE(fs::exists(dir / "out.raw"));
        EXPECT_FALSE(fs::exists(dir / "out.wav"));
        EXPECT_FALSE(fs::exists(dir / "out.m4a"));
        EXPECT_FALSE(fs::exists(dir / "out.adts"));
        EXPECT_FALSE(fs::exists(dir / "out.mp3"));
        EXPECT_EQ(fs::file_size(dir / "in.sf"), sf.size());
        EXPECT_EQ(fs::file_size(dir / "AudioStream.aac"), sf.size());
    }
    finished = true;
}

}  // namespace
