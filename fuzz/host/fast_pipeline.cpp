// Fuzz target for korvo-split's --fast run, in process: a recording read as one input format
// (KORVO_FUZZ_INPUT_FORMAT: auto, eti, dabp or sf), through the capture pass and the output pass
// into a container, exactly as the program does it, minus the process around it.
//
// Input: byte 0 chooses the run, the rest is the recording.
//   bits 0-1  container: raw, wav, loas, raw
//   bits 2-4  output format 0 to 7 (4 gives the extended block, 0 and 5-7 the default one)
//   bit 5     payload off
//   bit 6     RS correction off
//   bit 7     dump on ("AudioStream.aac" in a scratch directory)
//
// Checks: the run ends as done or failed (never interrupted, no signal is sent) with an error
// text exactly when it failed; accepted plus rejected never exceed the super frames read; with
// payload on, the raw output holds exactly the counted access-unit bytes, and the dump the same.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/input/eti_crc_fixer.h"
#include "host/jobs/restartable_source.h"
#include "host/jobs/split_job.h"
#include "input/source/super_frame_source.h"

using namespace korvo::host;

#ifndef KORVO_FUZZ_INPUT_FORMAT
#define KORVO_FUZZ_INPUT_FORMAT kAuto
#endif

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::filesystem::path scratch;

std::uintmax_t SizeOf(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A directory of this process's own on a memory file system where there is one: every run
    // writes its output and dump there.
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
    scratch = base / ("korvo_fast_pipeline_" + std::to_string(getpid()));
    std::filesystem::create_directories(scratch, ec);
    if (chdir(scratch.c_str()) != 0) {
        std::abort();
    }
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    if (scratch.empty()) {
        LLVMFuzzerInitialize(nullptr, nullptr);  // the replay main does not call it
    }
    const std::uint8_t choice = data[0];
    static constexpr Container kContainers[4] = {Container::kRaw, Container::kWav, Container::kLoas,
                                                 Container::kRaw};
    JobSettings settings;
    settings.outputPath = (scratch / "out").string();
    settings.container = kContainers[choice & 3];
    settings.outputFormat = (choice >> 2) & 7;
    settings.payload = (choice & 0x20) == 0;
    settings.dump = (choice & 0x80) != 0;

    korvo::input::SourceOptions options;
    options.format = korvo::input::InputFormat::KORVO_FUZZ_INPUT_FORMAT;
    options.rsEnabled = (choice & 0x40) == 0;
    std::error_code ec;
    std::filesystem::remove(scratch / "out", ec);
    std::filesystem::remove(scratch / "AudioStream.aac", ec);

    auto opened = korvo::input::OpenSuperFrameSource(
        korvo::fuzz::RecordingInput(data + 1, size - 1), options, "fuzz input");
    if (opened.error != korvo::input::OpenError::kOk) {
        Check(!opened.source && !opened.message.empty());
        return 0;
    }
    Check(opened.source != nullptr);
    RestartableSource source(std::move(opened.source));
    OutputSession output(settings);
    SplitStats stats;
    std::string error;
    const JobResult result = RunFast(source, settings, output, stats, error);
    Check(result != JobResult::kInterrupted);
    Check((result == JobResult::kFailed) == !error.empty());
    Check(stats.accepted + stats.rejected <= stats.input.superFrames);
    Check(stats.accepted >= 0 && stats.rejected >= 0 && stats.bytes >= 0);
    if (result == JobResult::kOk) {
        if (settings.payload && settings.container == Container::kRaw) {
            Check(SizeOf(scratch / "out") == static_cast<std::uintmax_t>(stats.bytes));
        }
        if (settings.dump && settings.payload) {
            Check(SizeOf(scratch / "AudioStream.aac") == static_cast<std::uintmax_t>(stats.bytes));
        }
    }
    return 0;
}
