#pragma once
// Runs a built program for end-to-end tests: arguments, an optional stdin file and working
// directory in; exit status, stdout and stderr out. Also what those tests share besides: the
// programs' and the recordings' paths, a fresh scratch directory per test (ProgramTest), the
// bytes of the files fed to the program and written by it, and the tools found on PATH.
//
// For test programs that define KORVO_BINARY_DIR and KORVO_FIXTURES_DIR (korvo_add_test).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace korvo_test {

inline const std::string kSplit = KORVO_BINARY_DIR "/apps/korvo-split/korvo-split";
inline const std::string kGen = KORVO_BINARY_DIR "/apps/korvo-gen/korvo-gen";

// A file of the test recordings (tests that need it skip without it).
inline std::filesystem::path Fixture(const std::string& relative) {
    return std::filesystem::path(KORVO_FIXTURES_DIR) / relative;
}

struct ProgramResult {
    int exitCode = -1;  // the exit status, or 128 + signal when killed
    std::string out;
    std::string err;
};

inline std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The whole file; empty when it cannot be read.
inline std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void WriteBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// An empty directory for the running test: `prefix`, the test's name and the process id, so that
// parallel runs of the suite keep apart. The caller removes it.
inline std::filesystem::path FreshScratchDir(const std::string& prefix) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      (prefix + info->name() + "_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// A program from PATH (posix_spawn takes a path); empty when it is not installed.
inline std::string FindTool(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::filesystem::path candidate =
            std::filesystem::path(dirs.substr(at, end - at)) / name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        at = end + 1;
    }
    return {};
}

// The little-endian 32-bit word at `at` (the sizes and rates of a WAV header).
inline std::uint32_t LittleEndian32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

struct SpawnOptions {
    std::string stdinPath = "/dev/null";
    int stdinFd = -1;   // when set, stdin is this descriptor (e.g. a pipe's read end) instead
    int stdoutFd = -1;  // when set, stdout is this descriptor (e.g. a pipe's write end)
    std::filesystem::path workDir;  // empty: the test's own
};

// Starts `program` with `args`; stdout and stderr go to files beside `scratch`. Returns the pid.
inline pid_t StartProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& scratch, const SpawnOptions& options = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdinFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, options.stdinFd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, options.stdinPath.c_str(), O_RDONLY, 0);
    }
    const std::string outPath = scratch.string() + ".out";
    const std::string errPath = scratch.string() + ".err";
    if (options.stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, options.stdoutFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    }
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (!options.workDir.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

inline ProgramResult WaitProgram(pid_t pid, const std::filesystem::path& scratch) {
    ProgramResult result;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    result.out = ReadText(scratch.string() + ".out");
    result.err = ReadText(scratch.string() + ".err");
    return result;
}

inline ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                                const std::filesystem::path& scratch,
                                const SpawnOptions& options = {}) {
    return WaitProgram(StartProgram(program, args, scratch, options), scratch);
}

// A test that runs programs: a fresh scratch directory per test (`prefix` and the test's name),
// removed afterwards, with each run's stdout and stderr beside it.
class ProgramTest : public ::testing::Test {
  protected:
    explicit ProgramTest(std::string prefix) : prefix(std::move(prefix)) {}
    void SetUp() override { dir = FreshScratchDir(prefix); }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Where the next run keeps its stdout and stderr.
    std::filesystem::path Scratch() { return dir / ("run" + std::to_string(++runs)); }
    ProgramResult Run(const std::string& program, const std::vector<std::string>& args,
                      const SpawnOptions& options = {}) {
        return RunProgram(program, args, Scratch(), options);
    }

    std::filesystem::path dir;
    int runs = 0;

  private:
    std::string prefix;
};

}  // namespace korvo_test
