// End-to-end tests of korvo-split --segment: outputs cut into clock-aligned files that add up to
// the unsegmented run's exactly (across gaps and format changes, in both drivers), restarts into
// the same folder, a killed run's temporary files, and --keep / --keep-size removing only the
// program's own segments.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "input/gen/stream_generator.h"
#include "tests/apps/korvo-split/run_program.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using korvo_test::ProgramResult;
using korvo_test::ReadBytes;
using korvo_test::ReadText;
using korvo_test::RunProgram;
using korvo_test::WriteBytes;

const std::string kSplit = KORVO_BINARY_DIR "/apps/korvo-split/korvo-split";

std::string Tool(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const fs::path candidate = fs::path(dir) / name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return {};
}

// The regular files under `root`, by their path below it, in order.
std::vector<fs::path> FilesUnder(const fs::path& root, const std::string& extension) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path().extension() == extension) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::uint32_t U32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Where a WAV's chunks put its PCM (with or without the JUNK chunk kept for RF64).
struct WavLayout {
    std::size_t dataAt = 0;  // the first PCM byte
    std::uint32_t dataBytes = 0;
    std::uint32_t riffBytes = 0;
    std::uint32_t frameBytes = 0;
    std::uint32_t rate = 0;
};
WavLayout LayoutOf(const Bytes& b) {
    WavLayout wav;
    if (b.size() < 44) {
        return wav;
    }
    wav.riffBytes = U32(b, 4);
    for (std::size_t at = 12; at + 8 <= b.size();) {
        const std::uint32_t size = U32(b, at + 4);
        if (std::equal(b.begin() + at, b.begin() + at + 4, "data")) {
            wav.dataAt = at + 8;
            wav.dataBytes = size;
            break;
        }
        if (std::equal(b.begin() + at, b.begin() + at + 4, "fmt ")) {
            wav.frameBytes = b[at + 20] | (b[at + 21] << 8);
            wav.rate = U32(b, at + 12);
        }
        at += 8 + size;
    }
    return wav;
}

Bytes Concatenated(const std::vector<fs::path>& files) {
    Bytes all;
    for (const fs::path& f : files) {
        const Bytes b = ReadBytes(f);
        all.insert(all.end(), b.begin(), b.end());
    }
    return all;
}

class Segments : public ::testing::Test {
  protected:
    void SetUp() override { dir = korvo_test::FreshScratchDir("korvo_segments_"); }
    void TearDown() override { fs::remove_all(dir); }

    ProgramResult Split(std::vector<std::string> args, bool fast) {
        if (fast) {
            args.insert(args.begin(), "--fast");
        }
        args.insert(args.begin(), "-q");
        const auto r = RunProgram(kSplit, args, dir / ("run" + std::to_string(++runs)));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r;
    }
    // korvo-gen's ensemble of a silent DAB+ service (48 kbit/s) and a DAB one (128 kbit/s), 40
    // super frames, into `eti`.
    bool WriteDabAndDabPlusEnsemble(const fs::path& eti) {
        const auto gen = RunProgram(korvo_test::kGen,
                                    {"-f", "eti", "-b", "48", "-n", "40", "--payload", "silent",
                                     "--mp2-service", "128", "--seed", "4", "-o", eti.string()},
                                    dir / "gen");
        EXPECT_EQ(gen.exitCode, 0) << gen.err;
        return gen.exitCode == 0;
    }
    // The PCM frames of a WAV, or the audio samples of an M4A's track as ffprobe counts them.
    std::int64_t SamplesOf(const fs::path& file) {
        if (file.extension() == ".wav") {
            const Bytes b = ReadBytes(file);
            const WavLayout wav = LayoutOf(b);
            EXPECT_EQ(wav.dataBytes, b.size() - wav.dataAt) << file << " is not whole";
            EXPECT_EQ(wav.riffBytes, b.size() - 8) << file << " is not whole";
            return wav.frameBytes == 0 ? 0 : wav.dataBytes / wav.frameBytes;
        }
        const auto r = RunProgram(
            Tool("ffprobe"),
            {"-v", "error", "-show_entries", "stream=duration_ts", "-of", "csv=p=0", file.string()},
            dir / ("probe" + std::to_string(++runs)));
        EXPECT_EQ(r.exitCode, 0) << file << ": " << r.err;
        return std::atoll(r.out.c_str());
    }
    std::int64_t SamplesOf(const std::vector<fs::path>& files) {
        std::int64_t sum = 0;
        for (const fs::path& f : files) {
            sum += SamplesOf(f);
        }
        return sum;
    }

    fs::path dir;
    int runs = 0;
};

// Two services over 40 super frames (4.8 s), an ETI recording that lacks some frames and carries
// bursts RS cannot correct, cut into 1 s segments: the raw and LOAS segments joined are the
// unsegmented files, byte for byte; the WAV and M4A segments hold as many samples together as the
// whole file. Each file is named by its boundary, and none is left under a temporary name.
TEST_F(Segments, ConsecutiveSegmentsAddUpToTheWholeRunAcrossGaps) {
    korvo::input::StreamSettings settings;
    settings.auCount = 4;
    settings.s = 5;
    settings.payload = korvo::input::AuPayload::kSilentAac;
    korvo::input::Damage damage;
    damage.dropEtiFrames = {42, 43, 44, 45, 46, 47};  // across the boundary at 1 s
    damage.uncorrectableBurstEvery = 11;
    const fs::path input = dir / "in.eti";
    WriteBytes(input, korvo::input::MakeEtiEnsemble(
                          korvo::input::DefaultEnsemble({settings, settings}), 40, damage, 3));
    if (Tool("ffprobe").empty()) {
        GTEST_SKIP() << "ffprobe is not installed; scripts/deps installs it";
    }
    const std::map<std::string, std::string> extensions = {
        {"raw", ".aac"}, {"loas", ".loas"}, {"wav", ".wav"}, {"m4a", ".m4a"}};
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "--fast" : "graph");
        for (const auto& [container, ext] : extensions) {
            SCOPED_TRACE(container);
            const std::string run = std::string(fast ? "fast-" : "graph-") + container;
            const fs::path whole = dir / ("whole-" + run);
            const fs::path cut = dir / ("cut-" + run);
            Split({"--all", "--container", container, "-o", whole.string(), input.string()}, fast);
            Split({"--all", "--container", container, "--segment", "1", "-o", cut.string(),
                   input.string()},
                  fast);
            for (const char* service : {"f001-korvo-1", "f002-korvo-2"}) {
                SCOPED_TRACE(service);
                const fs::path one = whole / (std::string(service) + ext);
                const std::vector<fs::path> parts = FilesUnder(cut / service, ext);
                ASSERT_EQ(parts.size(), 5u);
                EXPECT_EQ(parts.front().parent_path().filename(), "1970-01-01");
                EXPECT_EQ(parts.front().filename(), "000000" + ext);
                EXPECT_EQ(parts.back().filename(), "000004" + ext);
                if (container == "raw" || container == "loas") {
                    EXPECT_TRUE(Concatenated(parts) == ReadBytes(one));
                } else {
                    EXPECT_EQ(SamplesOf(parts), SamplesOf(one));
                }
            }
            EXPECT_TRUE(FilesUnder(cut, ".part").empty());
        }
    }
}

// A single service whose audio format changes (2-unit HE-AAC, then 6-unit AAC LC) in the middle
// of a segment: raw and LOAS go on in the segment, WAV and M4A start a file named by the change's
// time; the samples of all add up to the unsegmented run's parts.
TEST_F(Segments, AFormatChangeInsideASegmentLosesNothing) {
    korvo::input::StreamSettings first;
    first.auCount = 2;
    first.s = 6;
    first.payload = korvo::input::AuPayload::kSilentAac;
    korvo::input::StreamSettings second = first;
    second.auCount = 6;
    second.stereo = true;
    Bytes all = korvo::input::MakeSuperFrameFile(first, 12, true, {}, 5);  // 1.44 s
    const Bytes after = korvo::input::MakeSuperFrameFile(second, 14, true, {}, 6);
    all.insert(all.end(), after.begin(), after.end());
    const fs::path input = dir / "in.dabp";
    WriteBytes(input, all);
    if (Tool("ffprobe").empty()) {
        GTEST_SKIP() << "ffprobe is not installed; scripts/deps installs it";
    }
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "--fast" : "graph");
        for (const char* ext : {".aac", ".loas", ".wav", ".m4a"}) {
            SCOPED_TRACE(ext);
            const fs::path run = dir / (std::string(fast ? "fast" : "graph") + ext);
            fs::create_directories(run);
            Split({"-o", (run / (std::string("whole") + ext)).string(), input.string()}, fast);
            Split({"--segment", "2", "-o", (run / (std::string("cut") + ext)).string(),
                   input.string()},
                  fast);
            // A super-frame file names no service: its stem is its sub-channel's.
            std::vector<fs::path> parts;
            for (const auto& entry : fs::directory_iterator(run)) {
                if (entry.is_directory()) {
                    parts = FilesUnder(entry.path(), ext);
                }
            }
            std::vector<std::string> names;
            for (const fs::path& p : parts) {
                names.push_back(p.filename().string());
            }
            const std::string e = ext;
            if (e == ".aac" || e == ".loas") {
                EXPECT_EQ(names, (std::vector<std::string>{"000000" + e, "000002" + e}));
                EXPECT_TRUE(Concatenated(parts) == ReadBytes(run / ("whole" + e)));
            } else {
                EXPECT_EQ(names,
                          (std::vector<std::string>{"000000" + e, "000001" + e, "000002" + e}));
                EXPECT_EQ(SamplesOf(parts),
                          SamplesOf(run / ("whole" + e)) + SamplesOf(run / ("whole.2" + e)));
            }
        }
    }
}

// An ensemble that sends its time (FIG 0/10, first in its 25th frame) is cut by it, a recording
// as well as a live input: from 23:59:59.5 UTC, 2 s segments name the first file 235959 on the
// last day of the year and the next 000000 on the first of the next, in both drivers; the files
// joined are the unsegmented run's. The off-air recording is named after its own 09:24.
TEST_F(Segments, TheEnsemblesOwnTimePlacesTheBoundaries) {
    korvo::input::StreamSettings settings;
    settings.auCount = 2;
    settings.s = 4;
    settings.payload = korvo::input::AuPayload::kSilentAac;
    korvo::input::EnsembleSettings ensemble = korvo::input::DefaultEnsemble({settings});
    ensemble.startUtcMs = 1798761599500;  // 2026-12-31T23:59:59.500Z
    const fs::path input = dir / "in.eti";
    WriteBytes(input, korvo::input::MakeEtiEnsemble(ensemble, 40, {}, 9));  // 4.8 s
    const std::vector<std::string> expected = {"2026-12-31/235959.aac", "2027-01-01/000000.aac",
                                               "2027-01-01/000002.aac", "2027-01-01/000004.aac"};
    for (const bool fast : {true, false}) {
        for (const bool all : {true, false}) {
            SCOPED_TRACE(std::string(fast ? "--fast" : "graph") + (all ? " --all" : " one"));
            const fs::path run = dir / (std::string(fast ? "fast" : "graph") + (all ? "-all" : ""));
            fs::create_directories(run);
            fs::path whole;
            if (all) {
                Split(
                    {"--all", "--container", "raw", "-o", (run / "whole").string(), input.string()},
                    fast);
                Split({"--all", "--container", "raw", "--segment", "2", "-o",
                       (run / "cut").string(), input.string()},
                      fast);
                whole = run / "whole" / "f001-korvo-1.aac";
            } else {
                whole = run / "whole.aac";
                Split({"-o", whole.string(), input.string()}, fast);
                fs::create_directories(run / "cut");
                Split({"--segment", "2", "-o", (run / "cut" / "cut.aac").string(), input.string()},
                      fast);
            }
            const std::vector<fs::path> parts = FilesUnder(run / "cut" / "f001-korvo-1", ".aac");
            std::vector<std::string> names;
            for (const fs::path& p : parts) {
                names.push_back((p.parent_path().filename() / p.filename()).string());
            }
            EXPECT_EQ(names, expected);
            EXPECT_TRUE(Concatenated(parts) == ReadBytes(whole));
        }
    }

    const fs::path fixture = fs::path(KORVO_FIXTURES_DIR) / "broadcast.eti";
    if (!fs::exists(fixture)) {
        GTEST_SKIP() << "the recording " << fixture << " is not present in this checkout";
    }
    Split({"--all", "--container", "raw", "--segment", "60", "-o", (dir / "air").string(),
           fixture.string()},
          true);
    const std::vector<fs::path> aired = FilesUnder(dir / "air", ".aac");
    ASSERT_FALSE(aired.empty());
    for (const fs::path& p : aired) {
        EXPECT_EQ(p.parent_path().filename(), "2017-03-05") << p;
        EXPECT_EQ(p.filename().string().substr(0, 4), "0924") << p;
    }
}

// Started again into the same folder, a run writes beside what is there (a suffix, never over
// it). A killed run's temporary files are handled on the next start, each in one line: a WAV is
// completed from its length, an M4A without its index is removed; the labels are kept.
TEST_F(Segments, ARestartGoesOnBesideTheEarlierFilesAndFinishesAKilledOne) {
    korvo::input::StreamSettings settings;
    settings.auCount = 2;
    settings.s = 4;
    settings.payload = korvo::input::AuPayload::kSilentAac;
    const fs::path input = dir / "in.eti";
    WriteBytes(input,
               korvo::input::MakeEtiEnsemble(korvo::input::DefaultEnsemble({settings}), 20, {}, 7));
    const fs::path out = dir / "log";
    Split({"--all", "--container", "wav", "--segment", "1", "-o", out.string(), input.string()},
          true);
    const fs::path day = out / "f001-korvo-1" / "1970-01-01";
    const Bytes first = ReadBytes(day / "000000.wav");
    ASSERT_GT(first.size(), 80u);

    // What a kill leaves: a WAV whose header still says "unknown", cut inside a frame; an M4A
    // without its moov; a label file cut inside a line.
    Bytes killed = first;
    const WavLayout layout = LayoutOf(first);
    ASSERT_GT(layout.frameBytes, 0u);
    for (const std::size_t at : {std::size_t{4}, layout.dataAt - 4}) {
        for (std::size_t i = at; i < at + 4; ++i) {
            killed.at(i) = 0xFF;
        }
    }
    killed.resize(killed.size() - 3);
    WriteBytes(day / "000002.wav.part", killed);
    WriteBytes(day / "000003.m4a.part", Bytes(100, 0x20));
    const std::string lines = "{\"time\": 0.0, \"text\": \"a\"}\n{\"time\": 0.1, \"te";
    WriteBytes(day / "000003.dls.jsonl.part", Bytes(lines.begin(), lines.end()));

    const auto r = RunProgram(kSplit,
                              {"--fast", "-q", "--all", "--container", "wav", "--segment", "1",
                               "-o", out.string(), input.string()},
                              dir / "restart");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("completed: " + (day / "000002-2.wav").string()), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("removed: " + (day / "000003.m4a").string()), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;

    EXPECT_TRUE(ReadBytes(day / "000000.wav") == first);  // the first run's, untouched
    EXPECT_TRUE(ReadBytes(day / "000000-2.wav") == first);
    EXPECT_EQ(SamplesOf(day / "000002-2.wav"),
              static_cast<std::int64_t>((first.size() - layout.dataAt - 3) / layout.frameBytes));
    EXPECT_EQ(ReadText(day / "000003.dls.jsonl"), "{\"time\": 0.0, \"text\": \"a\"}\n");
    EXPECT_FALSE(fs::exists(day / "000003.m4a"));
    EXPECT_TRUE(FilesUnder(out, ".part").empty());
    EXPECT_EQ(FilesUnder(out, ".wav").size(), 3u + 1 + 3);
}

// --keep-size and --keep delete the oldest segments of this program's names, checked at each
// boundary: a foreign file, a link bearing a segment's name (and what it points to), and a
// folder that is no day's stay; the newest segment always stays.
TEST_F(Segments, RetentionRemovesOnlyOurOwnOldestSegments) {
    korvo::input::StreamSettings settings;
    settings.auCount = 2;
    settings.s = 4;
    settings.payload = korvo::input::AuPayload::kSilentAac;
    const fs::path input = dir / "in.eti";
    WriteBytes(input,
               korvo::input::MakeEtiEnsemble(korvo::input::DefaultEnsemble({settings}), 50, {}, 9));
    const fs::path out = dir / "log";
    const fs::path service = out / "f001-korvo-1";
    const fs::path old = service / "1969-12-30";
    fs::create_directories(old);
    fs::create_directories(out / "outside");
    WriteBytes(old / "120000.wav", Bytes(1000, 1));  // ours by its name: two days old
    WriteBytes(old / "notes.txt", Bytes(10, 2));     // not ours
    WriteBytes(out / "outside" / "000000.wav", Bytes(5, 3));
    fs::create_symlink(out / "outside" / "000000.wav", old / "130000.wav");
    fs::create_symlink(out / "outside", service / "1969-12-31");
    fs::create_directories(service / "archive");
    WriteBytes(service / "archive" / "000000.wav", Bytes(7, 4));

    Split({"--all", "--container", "wav", "--segment", "1", "--keep", "1", "-o", out.string(),
           input.string()},
          true);
    EXPECT_FALSE(fs::exists(old / "120000.wav"));
    EXPECT_EQ(FilesUnder(service / "1970-01-01", ".wav").size(), 6u);

    // A budget of about two segments: the oldest go, the newest stay.
    const std::uintmax_t segment = fs::file_size(service / "1970-01-01" / "000001.wav");
    Split({"--all", "--container", "wav", "--segment", "1", "--keep-size",
           std::to_string(2 * segment + segment / 2), "-o", out.string(), input.string()},
          false);
    std::vector<std::string> kept;
    for (const fs::path& p : FilesUnder(service / "1970-01-01", ".wav")) {
        kept.push_back(p.filename().string());
    }
    EXPECT_EQ(kept, (std::vector<std::string>{"000005-2.wav", "000005.wav"}));

    EXPECT_TRUE(fs::exists(old / "notes.txt"));
    EXPECT_TRUE(fs::is_symlink(old / "130000.wav"));
    EXPECT_TRUE(fs::is_symlink(service / "1969-12-31"));
    EXPECT_TRUE(ReadBytes(out / "outside" / "000000.wav") == Bytes(5, 3));
    EXPECT_TRUE(fs::exists(service / "archive" / "000000.wav"));

    // One service: its folder stands beside the -o name, and only that folder is looked at.
    const fs::path beside = dir / "beside";
    fs::create_directories(beside / "other" / "1969-12-30");
    WriteBytes(beside / "other" / "1969-12-30" / "120000.wav", Bytes(10, 5));
    fs::create_directories(beside / "f001-korvo-1" / "1969-12-30");
    WriteBytes(beside / "f001-korvo-1" / "1969-12-30" / "120000.wav", Bytes(10, 6));
    Split({"-s", "1", "--segment", "1", "--keep", "1", "-o", (beside / "x.wav").string(),
           input.string()},
          true);
    EXPECT_TRUE(fs::exists(beside / "other" / "1969-12-30" / "120000.wav"));
    EXPECT_FALSE(fs::exists(beside / "f001-korvo-1" / "1969-12-30" / "120000.wav"));
    EXPECT_FALSE(fs::exists(beside / "x.wav"));
}

// A live run (stdin) ended by SIGTERM, as systemd stops it: every segment is whole and in place,
// and the events file tells each service's segments opened and closed, on and off air, every
// line with its wall-clock time (the stream sends no FIG 0/10, so no broadcast time); its silent
// audio is one silence from the start.
TEST_F(Segments, SigtermEndsALiveRunWithEveryFileWholeAndItsEventsTold) {
    korvo::input::StreamSettings settings;
    settings.auCount = 4;
    settings.s = 5;
    settings.payload = korvo::input::AuPayload::kSilentAac;
    korvo::input::Damage damage;
    damage.dropEtiFrames = {60, 61, 62, 63, 64, 65, 66, 67, 68, 69};
    const Bytes eti = korvo::input::MakeEtiEnsemble(
        korvo::input::DefaultEnsemble({settings, settings}), 40, damage, 11);
    if (Tool("ffprobe").empty()) {
        GTEST_SKIP() << "ffprobe is not installed; scripts/deps installs it";
    }
    const fs::path out = dir / "log";
    const fs::path events = dir / "events.jsonl";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    korvo_test::SpawnOptions spawn;
    spawn.stdinFd = fds[0];
    const pid_t pid = korvo_test::StartProgram(
        kSplit,
        {"--fast", "-q", "--all", "--container", "m4a", "--segment", "1", "--events",
         events.string(), "--silence", "2", "-o", out.string(), "-"},
        dir / "live", spawn);
    ASSERT_GT(pid, 0);
    close(fds[0]);
    // All of it, the pipe left open: the run waits for more until it is told to stop.
    std::size_t sent = 0;
    while (sent < eti.size()) {
        const ssize_t n = write(fds[1], eti.data() + sent, eti.size() - sent);
        ASSERT_GT(n, 0);
        sent += static_cast<std::size_t>(n);
    }
    // Until each service has closed its segment that ends 3 s in: its silence has been told.
    for (;;) {
        const std::string text = ReadText(events);
        std::map<std::string, int> closed;
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos;
             at = end + 1) {
            const auto line = nlohmann::json::parse(text.substr(at, end - at), nullptr, false);
            if (!line.is_discarded() && line.value("event", "") == "segment_closed") {
                ++closed[line.value("service", "")];
            }
        }
        if (closed["f001-korvo-1"] >= 3 && closed["f002-korvo-2"] >= 3) {
            break;
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "ended before its stop: " << text;
        usleep(10000);
    }
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    const auto r = korvo_test::WaitProgram(pid, dir / "live");
    close(fds[1]);
    EXPECT_EQ(r.exitCode, 128 + SIGTERM) << r.err;

    EXPECT_TRUE(FilesUnder(out, ".part").empty());
    for (const char* service : {"f001-korvo-1", "f002-korvo-2"}) {
        SCOPED_TRACE(service);
        const std::vector<fs::path> files = FilesUnder(out / service, ".m4a");
        EXPECT_GE(files.size(), 4u);
        for (const fs::path& f : files) {
            EXPECT_GT(SamplesOf(f), 0) << f;
        }
    }

    std::map<std::string, std::map<std::string, int>> counts;  // service -> event -> lines
    std::string text = ReadText(events);
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const auto line = nlohmann::json::parse(text.substr(at, end - at), nullptr, false);
        ASSERT_FALSE(line.is_discarded()) << text.substr(at, end - at);
        EXPECT_FALSE(line.contains("utc"));
        EXPECT_EQ(line["received_utc"].get<std::string>().size(), 24u);
        if (line["event"] == "silence_start") {
            EXPECT_EQ(line["stream_time"], 0.0);
        }
        ++counts[line.value("service", "")][line["event"]];
    }
    for (const char* service : {"f001-korvo-1", "f002-korvo-2"}) {
        SCOPED_TRACE(service);
        auto& c = counts[service];
        EXPECT_EQ(c["on_air"], 1);
        EXPECT_EQ(c["off_air"], 1);
        EXPECT_EQ(c["lost"], 1);           // the ten missing ETI frames
        EXPECT_EQ(c["silence_start"], 1);  // silent AAC from the start, 2 s of it told
        EXPECT_EQ(c["silence_end"], 0);
        EXPECT_EQ(c["segment_opened"], c["segment_closed"]);
        EXPECT_EQ(static_cast<std::size_t>(c["segment_closed"]),
                  FilesUnder(out / service, ".m4a").size());
    }
}

// The labels and slides go with the segment they were received in: each segment's label file
// starts with the label on air and then holds that segment's changes, each line with its wall-
// clock time; the slides' logs together are the unsegmented run's. Without --segment the lines
// stay as they were.
TEST_F(Segments, LabelsAndSlidesGoWithTheirSegment) {
    const fs::path fixture = fs::path(KORVO_FIXTURES_DIR) / "pad" / "pad.dabp";
    if (!fs::exists(fixture)) {
        GTEST_SKIP() << "the recording " << fixture << " is not present in this checkout";
    }
    const auto lines = [](const fs::path& file) {
        std::vector<nlohmann::json> out;
        const std::string text = ReadText(file);
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos;
             at = end + 1) {
            out.push_back(nlohmann::json::parse(text.substr(at, end - at), nullptr, false));
        }
        return out;
    };
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "--fast" : "graph");
        const fs::path run = dir / (fast ? "fast" : "graph");
        fs::create_directories(run);
        Split({"-o", (run / "whole.m4a").string(), "--dls=" + (run / "whole.dls.jsonl").string(),
               "--slides=" + (run / "whole.slides").string(), fixture.string()},
              fast);
        Split({"-o", (run / "cut.m4a").string(), "--segment", "15", "--dls", "--slides",
               fixture.string()},
              fast);
        const auto whole = lines(run / "whole.dls.jsonl");
        ASSERT_GE(whole.size(), 5u);
        EXPECT_FALSE(whole.front().contains("received_utc"));

        fs::path day;
        for (const auto& entry : fs::directory_iterator(run)) {
            if (entry.is_directory() && entry.path().filename() != "whole.slides") {
                day = entry.path() / "1970-01-01";
            }
        }
        std::vector<nlohmann::json> joined;
        std::size_t slides = 0;
        for (const char* stem : {"000000", "000015", "000030", "000045"}) {
            SCOPED_TRACE(stem);
            ASSERT_TRUE(fs::exists(day / (std::string(stem) + ".m4a")));
            auto segment = lines(day / (std::string(stem) + ".dls.jsonl"));
            ASSERT_FALSE(segment.empty());
            for (const auto& line : segment) {
                EXPECT_EQ(line["received_utc"].get<std::string>().size(), 24u);
                EXPECT_FALSE(line.contains("utc"));
            }
            if (!joined.empty()) {
                // The label on air, again at the segment's start.
                EXPECT_EQ(segment.front()["text"], joined.back()["text"]);
                segment.erase(segment.begin());
            }
            joined.insert(joined.end(), segment.begin(), segment.end());
            slides += lines(day / (std::string(stem) + ".slides") / "slides.jsonl").size();
        }
        ASSERT_EQ(joined.size(), whole.size());
        for (std::size_t i = 0; i < whole.size(); ++i) {
            EXPECT_EQ(joined[i]["time"], whole[i]["time"]);
            EXPECT_EQ(joined[i]["text"], whole[i]["text"]);
        }
        EXPECT_EQ(slides, lines(run / "whole.slides" / "slides.jsonl").size());
        EXPECT_GE(slides, 4u);
    }
}

// A DAB (MPEG Layer II) service is cut on the clock of the DAB+ services beside it, at the frame
// nearest each multiple: its MP2 segments joined are the unsegmented file byte for byte, its WAV
// segments hold as many samples, each boundary falls where the DAB+ service's does (to within a
// super frame), and a single DAB service is cut as one DAB+ service is, beside the -o name.
TEST_F(Segments, ADabServiceIsCutOnTheSameClockAsTheDabPlusOnes) {
    if (!fs::exists(korvo_test::kGen)) {
        GTEST_SKIP() << "korvo-gen is not built";
    }
    const fs::path input = dir / "mixed.eti";
    ASSERT_TRUE(WriteDabAndDabPlusEnsemble(input));
    const std::vector<std::string> stems = {"000000", "000001", "000002", "000003", "000004"};
    const auto stemsOf = [](const std::vector<fs::path>& files) {
        std::vector<std::string> out;
        for (const fs::path& f : files) {
            out.push_back(f.stem().string());
        }
        return out;
    };
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "--fast" : "graph");
        const std::string mode = fast ? "fast-" : "graph-";
        for (const char* container : {"raw", "wav"}) {
            SCOPED_TRACE(container);
            const fs::path whole = dir / (mode + "whole-" + container);
            const fs::path cut = dir / (mode + "cut-" + container);
            Split({"--all", "--container", container, "-o", whole.string(), input.string()}, fast);
            Split({"--all", "--container", container, "--segment", "1", "-o", cut.string(),
                   input.string()},
                  fast);
            EXPECT_TRUE(FilesUnder(cut, ".part").empty());
            if (std::string(container) == "raw") {
                const std::vector<fs::path> parts = FilesUnder(cut / "f002-korvo-2", ".mp2");
                EXPECT_EQ(stemsOf(parts), stems);
                EXPECT_TRUE(Concatenated(parts) == ReadBytes(whole / "f002-korvo-2.mp2"));
                // Started again beside them, after a kill left a segment cut inside a frame:
                // that one is cut back to its whole frames, the new ones take a suffix.
                const fs::path day = cut / "f002-korvo-2" / "1970-01-01";
                const Bytes first = ReadBytes(day / "000000.mp2");
                WriteBytes(day / "000009.mp2.part", Bytes(first.begin(), first.end() - 100));
                const ProgramResult again = Split({"--all", "--container", container, "--segment",
                                                   "1", "-o", cut.string(), input.string()},
                                                  fast);
                EXPECT_NE(again.err.find("completed: " + (day / "000009.mp2").string()),
                          std::string::npos)
                    << again.err;
                EXPECT_EQ(ReadBytes(day / "000009.mp2").size(), first.size() - 384);
                EXPECT_TRUE(ReadBytes(day / "000000-2.mp2") == first);
                EXPECT_EQ(FilesUnder(cut / "f002-korvo-2", ".mp2").size(), 2 * stems.size() + 1);
                continue;
            }
            const std::vector<fs::path> dab = FilesUnder(cut / "f002-korvo-2", ".wav");
            const std::vector<fs::path> dabPlus = FilesUnder(cut / "f001-korvo-1", ".wav");
            ASSERT_EQ(stemsOf(dab), stems);
            ASSERT_EQ(stemsOf(dabPlus), stems);
            EXPECT_EQ(SamplesOf(dab), SamplesOf(whole / "f002-korvo-2.wav"));
            // Where each boundary falls in each service's audio, in seconds from its start (the
            // DAB service's first frame is found a frame or two into the run, the DAB+ service's
            // first super frame up to five).
            const auto seconds = [this](const fs::path& wav) {
                return static_cast<double>(SamplesOf(wav)) / LayoutOf(ReadBytes(wav)).rate;
            };
            double dabEnd = 0;
            double dabPlusEnd = 0;
            for (std::size_t i = 0; i + 1 < stems.size(); ++i) {
                SCOPED_TRACE(stems[i]);
                dabEnd += seconds(dab[i]);
                dabPlusEnd += seconds(dabPlus[i]);
                EXPECT_NEAR(dabEnd, static_cast<double>(i + 1), 2 * 0.024 + 1e-9);
                EXPECT_NEAR(dabEnd, dabPlusEnd, 0.12 + 1e-9);
            }
        }
        // The DAB service alone: its folder beside the -o name, which is not written.
        const fs::path one = dir / (mode + "one");
        fs::create_directories(one);
        Split({"--service", "Korvo 2", "-o", (one / "whole.mp2").string(), input.string()}, fast);
        Split({"--service", "Korvo 2", "--segment", "1", "-o", (one / "cut.mp2").string(),
               input.string()},
              fast);
        EXPECT_FALSE(fs::exists(one / "cut.mp2"));
        const std::vector<fs::path> parts = FilesUnder(one / "f002-korvo-2", ".mp2");
        EXPECT_EQ(stemsOf(parts), stems);
        EXPECT_TRUE(Concatenated(parts) == ReadBytes(one / "whole.mp2"));
    }
}

// ETI frames missing from a recording with a DAB service: its WAV keeps their time as silence
// (as long as the undamaged run's, in one file or in segments, the gap with the segment before
// it), its MP2 holds the frames that came, and --events tells the run of lost frames.
TEST_F(Segments, ADabServiceKeepsTheTimeOfLostFrames) {
    if (!fs::exists(korvo_test::kGen)) {
        GTEST_SKIP() << "korvo-gen is not built";
    }
    const fs::path input = dir / "mixed.eti";
    ASSERT_TRUE(WriteDabAndDabPlusEnsemble(input));
    constexpr std::size_t kEtiFrame = 6144;
    constexpr std::size_t kMissingFrom = 38;  // ETI frames 38-43: across the boundary at 1 s
    constexpr std::size_t kMissing = 6;
    const Bytes whole = ReadBytes(input);
    Bytes damaged(whole.begin(), whole.begin() + kMissingFrom * kEtiFrame);
    damaged.insert(damaged.end(), whole.begin() + (kMissingFrom + kMissing) * kEtiFrame,
                   whole.end());
    const fs::path holed = dir / "holed.eti";
    WriteBytes(holed, damaged);
    const std::string service = "f002-korvo-2";
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "--fast" : "graph");
        const std::string mode = fast ? "fast-" : "graph-";
        const fs::path intact = dir / (mode + "intact");
        const fs::path one = dir / (mode + "one");
        const fs::path cut = dir / (mode + "cut");
        const fs::path events = dir / (mode + "events.jsonl");
        Split({"--all", "--container", "wav", "-o", intact.string(), input.string()}, fast);
        Split({"--all", "--container", "wav", "-o", one.string(), holed.string()}, fast);
        Split({"--all", "--container", "wav", "--segment", "1", "--events=" + events.string(), "-o",
               cut.string(), holed.string()},
              fast);
        const std::int64_t expected = SamplesOf(intact / (service + ".wav"));
        EXPECT_EQ(SamplesOf(one / (service + ".wav")), expected);
        EXPECT_EQ(SamplesOf(FilesUnder(cut / service, ".wav")), expected);
        // The silence stays with the segment before the boundary: the first second is whole.
        const std::vector<fs::path> parts = FilesUnder(cut / service, ".wav");
        ASSERT_GE(parts.size(), 2u);
        EXPECT_GT(SamplesOf(parts[0]), 48000 - 2 * 1152);
        int lost = 0;
        const std::string text = ReadText(events);
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos;
             at = end + 1) {
            const auto line = nlohmann::json::parse(text.substr(at, end - at), nullptr, false);
            ASSERT_FALSE(line.is_discarded());
            if (line.value("service", "") == service && line["event"] == "lost") {
                ++lost;
                EXPECT_EQ(line["frames"], static_cast<int>(kMissing));
            }
        }
        EXPECT_EQ(lost, 1) << text;
    }
}

// The recorded ensemble with a UEP DAB service among its DAB+ ones, by its own time: every service
// is cut at the same boundaries, named alike, and the DAB service's labels go with its segments.
TEST_F(Segments, ARecordedDabServiceIsCutWithTheOthersByTheEnsemblesTime) {
    const fs::path fixture = fs::path(KORVO_FIXTURES_DIR) / "rf" / "lab2.eti";
    if (!fs::exists(fixture)) {
        GTEST_SKIP() << "the recording " << fixture << " is not present in this checkout";
    }
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "--fast" : "graph");
        const fs::path whole = dir / (fast ? "fast-whole" : "graph-whole");
        const fs::path cut = dir / (fast ? "fast-cut" : "graph-cut");
        Split({"--all", "--container", "raw", "--dls", "-o", whole.string(), fixture.string()},
              fast);
        Split({"--all", "--container", "raw", "--segment", "5", "--dls", "-o", cut.string(),
               fixture.string()},
              fast);
        const std::vector<fs::path> dab = FilesUnder(cut / "4b05-india-128", ".mp2");
        ASSERT_GE(dab.size(), 3u);
        EXPECT_TRUE(Concatenated(dab) == ReadBytes(whole / "4b05-india-128.mp2"));
        std::vector<std::string> names;
        for (const fs::path& p : dab) {
            names.push_back((p.parent_path().filename() / p.stem()).string());
            EXPECT_TRUE(fs::exists(p.parent_path() / (p.stem().string() + ".dls.jsonl"))) << p;
        }
        EXPECT_EQ(names.front().substr(0, 11), "2026-12-31/");
        for (std::size_t i = 1; i < names.size(); ++i) {
            EXPECT_EQ(std::stoi(names[i].substr(11)) % 5, 0) << names[i];
        }
        for (const char* service : {"4b01-echo-48", "4b02-foxtrot-64", "4b06-juliet-24"}) {
            SCOPED_TRACE(service);
            std::vector<std::string> others;
            for (const fs::path& p : FilesUnder(cut / service, ".aac")) {
                others.push_back((p.parent_path().filename() / p.stem()).string());
            }
            EXPECT_EQ(others, names);
        }
        EXPECT_TRUE(FilesUnder(cut, ".part").empty());
    }
}

}  // namespace
