// korvo-split when its output fails: a full disk under every output file it writes, a dump name
// that leads somewhere odd, SIGINT in the middle of writing raw, WAV and LOAS, and SIGTERM while
// the input is still being opened. A person is told in one line; an interrupted output is
// complete up to the interrupt: a prefix, at a unit boundary, of what the whole run writes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "input/gen/stream_generator.h"
#include "tests/apps/korvo-split/run_program.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using korvo_test::ReadBytes;
using korvo_test::WriteBytes;

using korvo_test::kSplit;

std::uint32_t U32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}

bool IsPrefix(const Bytes& part, const Bytes& whole, std::size_t from = 0) {
    return part.size() <= whole.size() &&
           std::equal(part.begin() + static_cast<long>(from), part.end(),
                      whole.begin() + static_cast<long>(from));
}

class KorvoSplitFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = korvo_test::FreshScratchDir("korvo_split_faults_");
        here.workDir = dir;
        korvo::input::StreamSettings stream;
        stream.auCount = 3;
        stream.stereo = true;
        stream.s = 6;
        stream.payload = korvo::input::AuPayload::kSilentAac;
        unitsPerFrame = 110 * stream.s - 6 - 2 * 3;
        WriteBytes(dir / "long.sf", korvo::input::MakeSuperFrameFile(stream, 1500, false, {}, 9));
    }
    void TearDown() override { fs::remove_all(dir); }

    korvo_test::ProgramResult Split(const std::vector<std::string>& args) {
        return korvo_test::RunProgram(kSplit, args, dir / ("run" + std::to_string(++runs)), here);
    }

    fs::path dir;
    korvo_test::SpawnOptions here;
    std::size_t unitsPerFrame = 0;
    int runs = 0;
};

// Every file korvo-split writes, on a full disk, in both drivers: one line naming the device and
// the error, status 1. (The dump has a test of its own below.)
TEST_F(KorvoSplitFaults, FullDiskUnderEveryOutputIsReported) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "this system has no /dev/full";
    }
    fs::create_symlink("/dev/full", dir / "AudioStream.aac");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {"raw", {"--container", "raw", "-o", "/dev/full"}, "cannot write /dev/full"},
        {"wav", {"--container", "wav", "-o", "/dev/full"}, "cannot write /dev/full"},
        {"loas", {"--container", "loas", "-o", "/dev/full"}, "cannot write /dev/full"},
        {"statistics", {"--stats", "/dev/full", "-o", "out.raw"}, "cannot write /dev/full"},
    };
    for (const char* driver : {"--fast", "--quiet"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(driver) + ", " + c.name);
            std::vector<std::string> args = {driver, "-q"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.push_back("long.sf");
            const auto r = Split(args);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        }
    }
    const auto r = Split({"--fast", "-q", "--dump", "-o", "out.raw", "long.sf"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("cannot write AudioStream.aac: No space left on device"),
              std::string::npos)
        << r.err;
}

// A dump write that fails part-way, in both drivers: the graph's splitter reports nothing, so
// korvo-split compares the dump with what was delivered. The failure comes from a file size limit
// of 10 KB on the process (ulimit -f, with SIGXFSZ ignored so that writes fail with EFBIG). The
// output goes to /dev/null, which the limit does not touch.
TEST_F(KorvoSplitFaults, DumpThatCannotBeWrittenWholeIsReportedByBothDrivers) {
    for (const char* driver : {"--fast", "--quiet"}) {
        SCOPED_TRACE(driver);
        fs::remove(dir / "AudioStream.aac");
        const auto r =
            korvo_test::RunProgram("/bin/sh",
                                   {"-c", "trap '' XFSZ; ulimit -f 20; exec \"$0\" \"$@\"", kSplit,
                                    driver, "-q", "--dump", "-o", "/dev/null", "long.sf"},
                                   dir / ("limit" + std::to_string(++runs)), here);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find("AudioStream.aac"), std::string::npos) << r.err;
        EXPECT_EQ(fs::file_size(dir / "AudioStream.aac"), 20u * 512u);
    }
}

// An M4A whose disk fills up (a file size limit, ulimit -f with SIGXFSZ ignored, so that writes
// fail with EFBIG as they would with ENOSPC) still gets its moov, in the room its samples took:
// what was written plays, and the run says why it ended. The limit falls among the samples, or
// inside the moov (the whole file's size less a byte).
TEST_F(KorvoSplitFaults, AnM4aOnAFullDiskKeepsWhatWasWrittenPlayable) {
    const char* tools[] = {"/usr/bin/ffprobe", "/usr/bin/ffmpeg"};
    for (const char* tool : tools) {
        if (!fs::exists(tool)) {
            GTEST_SKIP() << tool << " is not installed";
        }
    }
    ASSERT_EQ(Split({"--fast", "-q", "-o", "whole.m4a", "long.sf"}).exitCode, 0);
    const std::uintmax_t whole = fs::file_size(dir / "whole.m4a");
    for (const std::uintmax_t blocks : {std::uintmax_t{200}, (whole - 1) / 512}) {
        for (const char* driver : {"--fast", "--quiet"}) {
            SCOPED_TRACE(std::string(driver) + ", " + std::to_string(blocks) + " blocks");
            fs::remove(dir / "out.m4a");
            const auto r = korvo_test::RunProgram(
                "/bin/sh",
                {"-c", "trap '' XFSZ; ulimit -f " + std::to_string(blocks) + "; exec \"$0\" \"$@\"",
                 kSplit, driver, "-q", "-o", "out.m4a", "long.sf"},
                dir / ("limit" + std::to_string(++runs)), here);
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_NE(r.err.find("cannot write out.m4a: File too large"), std::string::npos)
                << r.err;
            ASSERT_LE(fs::file_size(dir / "out.m4a"), blocks * 512);
            const auto probe =
                korvo_test::RunProgram(tools[0],
                                       {"-v", "error", "-count_frames", "-show_entries",
                                        "stream=codec_name,nb_read_frames", "-of",
                                        "compact=p=0:nk=1", (dir / "out.m4a").string()},
                                       dir / ("probe" + std::to_string(runs)), here);
            EXPECT_EQ(probe.exitCode, 0) << probe.err;
            EXPECT_EQ(probe.err, "");
            ASSERT_EQ(probe.out.rfind("aac|", 0), 0u) << probe.out;
            // Most of what fitted: the moov takes the room of a few samples only.
            const auto frames = static_cast<std::uintmax_t>(std::stoi(probe.out.substr(4)));
            EXPECT_GT(frames * (unitsPerFrame / 3), blocks * 512 * 9 / 10) << frames;
            const auto decode = korvo_test::RunProgram(
                tools[1], {"-v", "error", "-i", (dir / "out.m4a").string(), "-f", "null", "-"},
                dir / ("decode" + std::to_string(runs)), here);
            EXPECT_EQ(decode.exitCode, 0) << decode.err;
            EXPECT_EQ(decode.err, "");
        }
    }
}

// The dump goes where the name AudioStream.aac leads, in both drivers alike: through a link (to
// /dev/full here, whose failure is reported), which stays a link, and never into something that
// is removed first: an empty directory of that name is reported and stays.
TEST_F(KorvoSplitFaults, DumpGoesWhereItsNameLeadsAndReplacesNothing) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "this system has no /dev/full";
    }
    const fs::path dump = dir / "AudioStream.aac";
    for (const char* driver : {"--fast", "--quiet"}) {
        SCOPED_TRACE(driver);
        fs::create_symlink("/dev/full", dump);
        auto r = Split({driver, "-q", "--dump", "-o", "out.raw", "long.sf"});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find("AudioStream.aac"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_symlink(dump));
        fs::remove(dump);

        fs::create_directory(dump);
        r = Split({driver, "-q", "--dump", "-o", "out.raw", "long.sf"});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find("cannot create AudioStream.aac"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_directory(dump));
        fs::remove(dump);
    }
}

// True once `pid` sits in an open() call (as /proc/PID/syscall shows), false after `limit`.
bool WaitUntilInOpen(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream in(path);
        long number = -1;
        if (in >> number && (number == SYS_openat
#ifdef SYS_open
                             || number == SYS_open
#endif
                             )) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// SIGTERM while the input, a FIFO that no one writes yet, is being opened (for a run and for the
// service list): the program ends with 128 + 15 at once, not with a read error.
TEST_F(KorvoSplitFaults, SigtermWhileOpeningAFifoInputEndsWith143) {
    const fs::path fifo = dir / "live.eti";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-q", "-o", "out.raw", "live.eti"},
          std::vector<std::string>{"--list", "live.eti"}}) {
        SCOPED_TRACE(args[0]);
        const fs::path scratch = dir / ("term" + std::to_string(++runs));
        const pid_t pid = korvo_test::StartProgram(kSplit, args, scratch, here);
        ASSERT_GT(pid, 0);
        if (!WaitUntilInOpen(pid, std::chrono::seconds(20))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));  // no /proc/PID/syscall
        }
        kill(pid, SIGTERM);
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        pid_t done = 0;
        while (done == 0 && std::chrono::steady_clock::now() < end) {
            done = waitpid(pid, &status, WNOHANG);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (done != pid) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "korvo-split did not end within 20 s of SIGTERM";
            continue;
        }
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        EXPECT_EQ(code, 128 + SIGTERM) << korvo_test::ReadText(scratch.string() + ".err");
        EXPECT_FALSE(fs::exists(dir / "out.raw"));
    }
}

// The container's unit boundaries: raw output grows by one super frame's units per sample, LOAS
// by whole AudioSyncStream frames, WAV by whole PCM frames after its 80-byte header.
void ExpectWholePrefix(const std::string& container, const Bytes& part, const Bytes& whole,
                       std::size_t unitsPerFrame) {
    ASSERT_FALSE(part.empty());
    if (container == "wav") {
        ASSERT_GE(part.size(), 80u);
        EXPECT_EQ(U32(part, 4), part.size() - 8);
        EXPECT_EQ(U32(part, 76), part.size() - 80);
        EXPECT_EQ(U32(part, 76) % 4, 0u);  // 16-bit stereo frames
        EXPECT_TRUE(IsPrefix(part, whole, 80)) << "PCM differs from the whole run's";
        EXPECT_LT(part.size(), whole.size());
        return;
    }
    EXPECT_TRUE(IsPrefix(part, whole));
    EXPECT_LT(part.size(), whole.size());
    if (container == "raw") {
        EXPECT_EQ(part.size() % unitsPerFrame, 0u);
        return;
    }
    std::size_t at = 0;  // LOAS: 0x2B7 sync (11 bits), 13-bit length, then that many bytes
    while (at + 3 <= part.size() && part[at] == 0x56 && (part[at + 1] & 0xE0) == 0xE0) {
        at += 3 + ((static_cast<std::size_t>(part[at + 1]) & 0x1F) << 8 | part[at + 2]);
    }
    EXPECT_EQ(at, part.size()) << "a LOAS frame is cut short";
}

// SIGINT lands while the graph driver writes (it runs at the splitter's pace, 2 ms per super
// frame) and while --fast waits for more of a pipe: status 128 + 2, no message but the
// interruption, and the output is the whole run's output up to a unit boundary.
TEST_F(KorvoSplitFaults, InterruptedOutputIsAWholePrefixOfTheFullRun) {
    struct Case {
        const char* container;
        bool fast;  // over a pipe that stays open
    };
    const Case cases[] = {
        {"raw", false}, {"wav", false}, {"loas", false}, {"wav", true}, {"loas", true}};
    const Bytes input = ReadBytes(dir / "long.sf");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.container) + (c.fast ? ", --fast over a pipe" : ", graph"));
        const fs::path whole = dir / "whole.out";
        const fs::path part = dir / "part.out";
        fs::remove(part);
        ASSERT_EQ(
            Split({"--fast", "-q", "--container", c.container, "-o", whole.string(), "long.sf"})
                .exitCode,
            0);
        const Bytes wholeBytes = ReadBytes(whole);

        korvo_test::SpawnOptions options = here;
        int pipeFds[2] = {-1, -1};
        std::vector<std::string> args = {"-q", "--container", c.container, "-o", part.string()};
        if (c.fast) {
            ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
            options.stdinFd = pipeFds[0];
            args.insert(args.begin(), "--fast");
            args.push_back("-");
        } else {
            args.push_back("long.sf");
        }
        const fs::path scratch = dir / ("sig" + std::to_string(++runs));
        const pid_t pid = korvo_test::StartProgram(kSplit, args, scratch, options);
        ASSERT_GT(pid, 0);
        if (c.fast) {
            close(pipeFds[0]);
            // A third of the recording; the pipe stays open, so korvo-split waits for more.
            const std::size_t third = input.size() / 3 / 660 * 660;
            ASSERT_EQ(write(pipeFds[1], input.data(), third), static_cast<ssize_t>(third));
        }
        for (int i = 0; i < 1000 && (!fs::exists(part) || fs::file_size(part) < 200000); ++i) {
            usleep(5000);
        }
        if (c.fast) {
            usleep(200000);  // until korvo-split has read all of it
        }
        kill(pid, SIGINT);
        const auto r = korvo_test::WaitProgram(pid, scratch);
        if (c.fast) {
            close(pipeFds[1]);
        }
        EXPECT_EQ(r.exitCode, 128 + SIGINT) << r.err;
        ExpectWholePrefix(c.container, ReadBytes(part), wholeBytes, unitsPerFrame);
    }
}

}  // namespace
