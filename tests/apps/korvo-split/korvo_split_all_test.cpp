// End-to-end tests of korvo-split over several services: --all and lists of services into a
// directory, from the recorded ensembles and from generated ones with DAB (MPEG Layer II)
// services, in both drivers, each file against the run for its service alone.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "input/edi/edi_af.h"
#include "input/gen/stream_generator.h"
#include "tests/apps/korvo-split/run_program.h"
#include "tests/support/edi_units.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using korvo_test::ProgramResult;
using korvo_test::ReadBytes;
using korvo_test::RunProgram;
using korvo_test::WriteBytes;

using korvo_test::kGen;
using korvo_test::kSplit;
const fs::path kRecording = korvo_test::Fixture("broadcast.eti");
const fs::path kMux = korvo_test::Fixture("mux/mux.eti");

class KorvoSplitAll : public korvo_test::ProgramTest {
  protected:
    KorvoSplitAll() : ProgramTest("korvo_split_all_") {}

    ProgramResult Split(std::vector<std::string> args, korvo_test::SpawnOptions options = {}) {
        return Run(kSplit, std::move(args), options);
    }
    // The files of a directory by name.
    static std::map<std::string, Bytes> Files(const fs::path& where) {
        std::map<std::string, Bytes> files;
        for (const auto& entry : fs::directory_iterator(where)) {
            files[entry.path().filename().string()] = ReadBytes(entry.path());
        }
        return files;
    }
    static int Lines(const std::string& text) {
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
};

#define REQUIRE_FILE(path)                                                                \
    if (!fs::exists(path)) {                                                              \
        GTEST_SKIP() << "the recording " << (path) << " is not present in this checkout"; \
    }

// The twelve DAB+ services of the recording (SId, file stem, sub-channel); A-Radio (sub-channel
// 12) has no audio.
struct Service {
    const char* stem;
    int subchannel;
};
const Service kRecordingServices[] = {
    {"9201-slo-1-prvi", 0},       {"9202-slo-2-val-202", 1},   {"9203-slo-3-ars", 3},
    {"933a-slo-int-radio-si", 2}, {"940b-radio-antena", 8},    {"9414-radio-center-slo", 5},
    {"942f-radio-ognjisce", 4},   {"9442-radio-1-dab", 7},     {"9459-radio-2", 9},
    {"945b-radio-bob", 10},       {"9462-glasbeni-radio", 15}, {"9516-rock-radio-slo", 11},
};

TEST_F(KorvoSplitAll, WritesEveryServiceOfTheRecordingAsItsOwnRunDoes) {
    REQUIRE_FILE(kRecording);
    struct Mode {
        const char* name;
        std::vector<std::string> options;
        const char* container;
        const char* extension;
    };
    const Mode modes[] = {
        {"graph, raw", {}, "raw", ".aac"},
        {"fast, raw", {"--fast"}, "raw", ".aac"},
        {"fast, LOAS", {"--fast"}, "loas", ".loas"},
        {"graph, WAV", {}, "wav", ".wav"},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        const fs::path out = dir / "out";
        fs::remove_all(out);
        std::vector<std::string> args = {
            "-q", "--all",      "--container", mode.container,
            "-o", out.string(), "--stats",     (dir / "all.json").string()};
        args.insert(args.end(), mode.options.begin(), mode.options.end());
        args.push_back(kRecording.string());
        const auto r = Split(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // One warning, for the service without audio.
        EXPECT_EQ(Lines(r.err), 1) << r.err;
        EXPECT_NE(r.err.find("warning: service \"A-Radio\" (SId 0x9436, sub-channel 12)"),
                  std::string::npos)
            << r.err;
        const auto files = Files(out);
        ASSERT_EQ(files.size(), 12u);
        const auto all = nlohmann::json::parse(korvo_test::ReadText(dir / "all.json"));
        EXPECT_EQ(all["input"]["eti_frames"], 58);
        ASSERT_EQ(all["services"].size(), 13u);
        for (const Service& s : kRecordingServices) {
            SCOPED_TRACE(s.stem);
            const std::string name = std::string(s.stem) + mode.extension;
            ASSERT_EQ(files.count(name), 1u);
            if (std::string(mode.container) == "wav" && s.subchannel != 0 && s.subchannel != 8) {
                continue;  // decoding every service is slow; two layouts show it
            }
            const fs::path one = dir / (std::string("one") + mode.extension);
            const auto single = Split({"-q", "--fast", "-s", std::to_string(s.subchannel),
                                       "--container", mode.container, "-o", one.string(), "--stats",
                                       (dir / "one.json").string(), kRecording.string()});
            ASSERT_EQ(single.exitCode, 0) << single.err;
            EXPECT_TRUE(files.at(name) == ReadBytes(one));
            const auto alone = nlohmann::json::parse(korvo_test::ReadText(dir / "one.json"));
            const auto entry =
                std::find_if(all["services"].begin(), all["services"].end(),
                             [&](const auto& e) { return e["subchannel"] == s.subchannel; });
            ASSERT_NE(entry, all["services"].end());
            EXPECT_EQ((*entry)["status"], "written");
            EXPECT_EQ((*entry)["file"], (out / name).string());
            for (const char* section : {"super_frames", "output", "format"}) {
                EXPECT_EQ((*entry)[section], alone[section]) << section;
            }
        }
    }
}

TEST_F(KorvoSplitAll, WritesTheFourServicesOfTheMultiplexerRecording) {
    REQUIRE_FILE(kMux);
    for (const char* mode : {"--fast", "--quiet"}) {  // --quiet alone: the graph
        SCOPED_TRACE(mode);
        const fs::path out = dir / mode;
        const auto r =
            Split({mode, "-q", "--all", "--container", "raw", "-o", out.string(), kMux.string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto files = Files(out);
        ASSERT_EQ(files.size(), 4u);
        int subchannel = 1;
        for (const char* name : {"4a01-alpha-128.aac", "4a02-bravo-32.aac", "4a03-charlie-24.aac",
                                 "4a04-delta-72.aac"}) {
            ASSERT_EQ(files.count(name), 1u) << name;
            const auto single = Split({"-q", "--fast", "-s", std::to_string(subchannel++), "-o",
                                       (dir / "one.aac").string(), kMux.string()});
            ASSERT_EQ(single.exitCode, 0) << single.err;
            EXPECT_TRUE(files.at(name) == ReadBytes(dir / "one.aac")) << name;
        }
    }
}

// EDI carries the same ETI frames, as AF packets or as PFT fragments: the same four files.
TEST_F(KorvoSplitAll, ReadsTheMultiplexerFromEdiAsFromEti) {
    REQUIRE_FILE(kMux);
    const auto fromEti = [&] {
        const auto r = Split({"-q", "--fast", "--all", "--container", "raw", "-o",
                              (dir / "eti").string(), kMux.string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return Files(dir / "eti");
    }();
    ASSERT_EQ(fromEti.size(), 4u);
    for (const char* name : {"mux-af.edi", "mux-pft.edi"}) {
        SCOPED_TRACE(name);
        const fs::path edi = kMux.parent_path() / name;
        REQUIRE_FILE(edi);
        const fs::path out = dir / name;
        const auto r = Split({"-q", "--fast", "--all", "--container", "raw", "-o", out.string(),
                              "--stats", (dir / "edi.json").string(), edi.string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto files = Files(out);
        EXPECT_EQ(files.size(), 4u);
        for (const auto& [file, bytes] : fromEti) {
            ASSERT_EQ(files.count(file), 1u) << file;
            EXPECT_TRUE(files.at(file) == bytes) << file;
        }
        const auto stats = nlohmann::json::parse(korvo_test::ReadText(dir / "edi.json"));
        EXPECT_GT(stats["input"]["eti_frames"].get<int>(), 0);
        EXPECT_EQ(stats["edi"]["af_packets"], 500);
        EXPECT_EQ(stats["edi"]["pft_fragments"], std::string(name) == "mux-pft.edi" ? 7500 : 0);
        EXPECT_FALSE(stats.contains("network"));
        for (const auto& service : stats["services"]) {
            EXPECT_FALSE(service.contains("edi")) << service["sid"];
        }
    }
}

// The input's EDI counts stand once in a run over several services, as a run over one counts
// them: here the PFT packets the FEC gave up on, and those it restored.
TEST_F(KorvoSplitAll, CountsTheInputsEdiLayersAsARunOverOneService) {
    const fs::path pft = kMux.parent_path() / "mux-pft.edi";
    REQUIRE_FILE(pft);
    // 15 fragments per AF packet, spread among those of other packets. Packet 100 keeps 3 of
    // them, too few for the FEC to restore it; packet 200 loses 2, which it restores.
    const std::vector<korvo_test::EdiUnit> fragments = korvo_test::EdiUnits(ReadBytes(pft));
    ASSERT_EQ(fragments.size(), 7500u);
    std::vector<korvo_test::EdiUnit> kept;
    for (const auto& fragment : fragments) {
        const int packet = korvo_test::PftPseq(fragment);
        const int index = korvo_test::PftFindex(fragment);
        if ((packet == 100 && index < 12) || (packet == 200 && index < 2)) {
            continue;
        }
        kept.push_back(fragment);
    }
    const Bytes damaged = korvo_test::JoinUnits(kept);
    WriteBytes(dir / "damaged.edi", damaged);
    const auto one = Split({"-q", "--fast", "-s", "1", "-o", (dir / "one.aac").string(), "--stats",
                            (dir / "one.json").string(), (dir / "damaged.edi").string()});
    ASSERT_EQ(one.exitCode, 0) << one.err;
    const auto single = nlohmann::json::parse(korvo_test::ReadText(dir / "one.json"));
    EXPECT_EQ(single["edi"]["packets_given_up"], 1);
    EXPECT_EQ(single["edi"]["fec_recovered_fragments"], 2);
    for (const char* mode : {"--fast", "--quiet"}) {  // --quiet alone: the graph
        SCOPED_TRACE(mode);
        const auto all =
            Split({mode, "-q", "--all", "--container", "raw", "-o", (dir / mode).string(),
                   "--stats", (dir / "all.json").string(), (dir / "damaged.edi").string()});
        ASSERT_EQ(all.exitCode, 0) << all.err;
        const auto stats = nlohmann::json::parse(korvo_test::ReadText(dir / "all.json"));
        EXPECT_EQ(stats["edi"], single["edi"]);
        EXPECT_EQ(stats["input"]["eti_gaps"], 1);
    }
}

// EDI whose first AF packet (CRC sound) carries a short est item for sub-channel 1: --all takes
// the layout from the frames that follow, and writes every service as its own run does.
TEST_F(KorvoSplitAll, AShortStreamItemInTheFirstEdiPacketCostsNoService) {
    const fs::path af = kMux.parent_path() / "mux-af.edi";
    REQUIRE_FILE(af);
    Bytes bytes = ReadBytes(af);
    const std::size_t length =
        (std::size_t{bytes[2]} << 24) | (bytes[3] << 16) | (bytes[4] << 8) | bytes[5];
    Bytes payload(
        bytes.begin() + korvo::input::kAfHeaderBytes,
        bytes.begin() + korvo::input::kAfHeaderBytes + static_cast<std::ptrdiff_t>(length));
    const Bytes name = {'e', 's', 't', 1};
    const auto item = std::search(payload.begin(), payload.end(), name.begin(), name.end());
    ASSERT_NE(item, payload.end());
    item[7] = static_cast<std::uint8_t>(item[7] - 64);  // 8 bytes short (the length is in bits)
    Bytes damaged = korvo::input::MakeAfPacket(0, payload);
    damaged.insert(damaged.end(),
                   bytes.begin() + korvo::input::kAfHeaderBytes +
                       static_cast<std::ptrdiff_t>(length) + korvo::input::kAfCrcBytes,
                   bytes.end());
    WriteBytes(dir / "short.edi", damaged);
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "--fast" : "graph");
        const auto split = [&](std::vector<std::string> args) {
            args.insert(args.begin(), "-q");
            if (fast) {
                args.insert(args.begin(), "--fast");
            }
            return Split(args);
        };
        const fs::path out = dir / (fast ? "all-fast" : "all-graph");
        const auto r = split(
            {"--all", "--container", "raw", "-o", out.string(), (dir / "short.edi").string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto files = Files(out);
        EXPECT_EQ(files.size(), 4u);
        for (int subchannel = 1; subchannel <= 4; ++subchannel) {
            const fs::path alone = dir / ("alone" + std::to_string(subchannel) + ".raw");
            const auto single = split({"-s", std::to_string(subchannel), "-o", alone.string(),
                                       (dir / "short.edi").string()});
            ASSERT_EQ(single.exitCode, 0) << single.err;
            const Bytes expected = ReadBytes(alone);
            EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const auto& file) {
                return file.second == expected;
            })) << subchannel;
        }
    }
}

// --dls and --slides take no value with several services: every DAB+ service gets its own label
// file and slide directory in DIR, each as the run for that service alone writes them.
TEST_F(KorvoSplitAll, WritesEachServicesLabelsAndSlidesAsItsOwnRunDoes) {
    REQUIRE_FILE(kRecording);
    std::map<std::string, std::string> labels;  // by stem, from the single-service runs
    std::map<std::string, std::string> slideLogs;
    std::map<int, nlohmann::json> padCounts;  // by sub-channel
    for (const Service& s : kRecordingServices) {
        const fs::path slides = dir / "one-slides" / s.stem;
        const auto single = Split(
            {"-q", "--fast", "-s", std::to_string(s.subchannel), "-o", (dir / "one.aac").string(),
             "--dls=" + (dir / "one.jsonl").string(), "--slides=" + slides.string(), "--stats",
             (dir / "one.json").string(), kRecording.string()});
        ASSERT_EQ(single.exitCode, 0) << single.err;
        labels[s.stem] = korvo_test::ReadText(dir / "one.jsonl");
        padCounts[s.subchannel] =
            nlohmann::json::parse(korvo_test::ReadText(dir / "one.json"))["pad"];
        slideLogs[s.stem] = korvo_test::ReadText(slides / "slides.jsonl");
    }
    ASSERT_TRUE(std::any_of(labels.begin(), labels.end(), [](const auto& entry) {
        return !entry.second.empty();
    })) << "the recording's services carry no dynamic label";
    for (const char* mode : {"--fast", "--quiet"}) {  // --quiet alone: the graph
        SCOPED_TRACE(mode);
        const fs::path out = dir / mode;
        // The word after --slides is INPUT, not its value, whatever follows.
        const auto r = Split({mode, "-q", "--all", "--container", "raw", "--stats",
                              (dir / "all.json").string(), "--dls", "--slides", kRecording.string(),
                              "-o", out.string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // The PAD counts of each service, in either driver, are those of its own run.
        const auto all = nlohmann::json::parse(korvo_test::ReadText(dir / "all.json"));
        for (const auto& service : all["services"]) {
            if (service["status"] == "written") {
                EXPECT_EQ(service["pad"], padCounts.at(service["subchannel"].get<int>()))
                    << service["label"];
            }
        }
        for (const Service& s : kRecordingServices) {
            SCOPED_TRACE(s.stem);
            const fs::path dls = out / (std::string(s.stem) + ".dls.jsonl");
            ASSERT_TRUE(fs::is_regular_file(dls));
            EXPECT_EQ(korvo_test::ReadText(dls), labels.at(s.stem));
            const fs::path slides = out / (std::string(s.stem) + ".slides");
            ASSERT_TRUE(fs::is_directory(slides));
            EXPECT_EQ(korvo_test::ReadText(slides / "slides.jsonl"), slideLogs.at(s.stem));
        }
        // The service without audio leaves neither.
        EXPECT_EQ(std::count_if(fs::directory_iterator(out), fs::directory_iterator(),
                                [](const auto& e) { return e.path().extension() == ".jsonl"; }),
                  12);
    }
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

TEST_F(KorvoSplitAll, WritesDabServicesAsMp2ThatReadsWithEveryFrameOrAsWav) {
    if (!fs::exists(kGen)) {
        GTEST_SKIP() << "korvo-gen is not built";
    }
    const fs::path eti = dir / "mixed.eti";
    const auto gen = Run(kGen, {"-f", "eti", "-b", "48", "-n", "40", "--payload", "silent",
                                "--mp2-service", "128,64:mono", "--seed", "4", "-o", eti.string()});
    ASSERT_EQ(gen.exitCode, 0) << gen.err;
    for (const char* mode : {"--fast", "--quiet"}) {
        SCOPED_TRACE(mode);
        const fs::path out = dir / (std::string("mp2") + mode);
        const auto r = Split({mode, "-q", "--all", "--container", "raw", "-o", out.string(),
                              "--stats", (dir / "stats.json").string(), eti.string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto files = Files(out);
        ASSERT_EQ(files.size(), 3u);  // "Korvo 1" (DAB+), "Korvo 2" and "Korvo 3" (DAB)
        EXPECT_EQ(files.count("f001-korvo-1.aac"), 1u);
        const auto stats = nlohmann::json::parse(korvo_test::ReadText(dir / "stats.json"));
        for (const auto& [name, sid, kbps, channels] :
             {std::tuple{"f002-korvo-2.mp2", "0xF002", 128, 2},
              std::tuple{"f003-korvo-3.mp2", "0xF003", 64, 1}}) {
            SCOPED_TRACE(name);
            ASSERT_EQ(files.count(name), 1u);
            const auto entry =
                std::find_if(stats["services"].begin(), stats["services"].end(),
                             [&, sid = sid](const auto& e) { return e["sid"] == sid; });
            ASSERT_NE(entry, stats["services"].end());
            EXPECT_EQ((*entry)["type"], "DAB");
            const int frames = (*entry)["mpeg_frames"]["found"];
            EXPECT_GE(frames, 5 * 40 - 3);  // one per ETI frame from the service's phase on
            EXPECT_EQ((*entry)["mpeg_frames"]["crc_failures"], 0);
            EXPECT_EQ((*entry)["output"]["bytes"], files.at(name).size());
            EXPECT_EQ(files.at(name).size(), static_cast<std::size_t>(frames * 3 * kbps));
            if (std::string(mode) == "--fast" && !Shell("command -v ffprobe").empty()) {
                const std::string probe = Shell(
                    "ffprobe -v error -count_frames -show_entries "
                    "stream=codec_name,sample_rate,channels,nb_read_frames -of compact=p=0:nk=1 " +
                    (out / name).string());
                EXPECT_EQ(probe, "mp2|48000|" + std::to_string(channels) + "|" +
                                     std::to_string(frames) + "\n");
            }
            // The service alone, by label, to a file of its own: the same frames.
            const std::string label = sid == std::string("0xF002") ? "Korvo 2" : "Korvo 3";
            const auto single = Split(
                {mode, "-q", "--service", label, "-o", (dir / "one.mp2").string(), eti.string()});
            ASSERT_EQ(single.exitCode, 0) << single.err;
            EXPECT_TRUE(ReadBytes(dir / "one.mp2") == files.at(name));
            // As WAV, decoded: every frame's 1152 samples.
            const auto wav = Split(
                {mode, "-q", "--service", label, "-o", (dir / "one.wav").string(), eti.string()});
            ASSERT_EQ(wav.exitCode, 0) << wav.err;
            EXPECT_EQ(ReadBytes(dir / "one.wav").size(),
                      80u + static_cast<std::size_t>(frames) * 1152 * 2 * channels);
        }
        // The SId and the EId in one form wherever they show, as --list shows them: under --all,
        // for a DAB+ service alone and for a DAB service alone.
        EXPECT_EQ(stats["ensemble"]["id"], "0xCE15");
        EXPECT_EQ(stats["services"][0]["sid"], "0xF001");
        const auto dabPlus = Split({mode, "-q", "--service", "Korvo 1", "-o",
                                    (dir / "one.aac").string(), "--stats", "-", eti.string()});
        ASSERT_EQ(dabPlus.exitCode, 0) << dabPlus.err;
        EXPECT_EQ(nlohmann::json::parse(dabPlus.out)["service"]["sid"], "0xF001");
        const auto dab = Split({mode, "-q", "--service", "Korvo 3", "-o",
                                (dir / "one.mp2").string(), "--stats", "-", eti.string()});
        ASSERT_EQ(dab.exitCode, 0) << dab.err;
        const auto dabStats = nlohmann::json::parse(dab.out);
        EXPECT_EQ(dabStats["services"][0]["sid"], "0xF003");
        EXPECT_EQ(dabStats["ensemble"]["id"], "0xCE15");
    }
    // From a pipe, which is read once: the same files.
    korvo_test::SpawnOptions piped;
    piped.stdinPath = eti.string();
    const auto p =
        Split({"-q", "--all", "--container", "raw", "-o", (dir / "piped").string(), "-"}, piped);
    ASSERT_EQ(p.exitCode, 0) << p.err;
    EXPECT_EQ(Files(dir / "piped"), Files(dir / "mp2--quiet"));
}

TEST_F(KorvoSplitAll, AChosenServiceWithoutAudioWarnsFailsAndLeavesTheOthersWritten) {
    REQUIRE_FILE(kRecording);
    for (const char* mode : {"--fast", "--quiet"}) {
        SCOPED_TRACE(mode);
        const fs::path out = dir / mode;
        // Sub-channel 6 carries no audio; 0 and 4 do. Lists and repeats choose alike.
        const auto r = Split({mode, "-q", "-s", "0,6", "-s", "4", "--container", "raw", "-o",
                              out.string(), "--stats", "-", kRecording.string()});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(Lines(r.err), 1) << r.err;
        EXPECT_NE(r.err.find("warning: sub-channel 6: "), std::string::npos) << r.err;
        const auto files = Files(out);
        EXPECT_EQ(files.size(), 2u);
        EXPECT_EQ(files.count("9201-slo-1-prvi.aac"), 1u);
        EXPECT_EQ(files.count("942f-radio-ognjisce.aac"), 1u);
        const auto stats = nlohmann::json::parse(r.out);
        ASSERT_EQ(stats["services"].size(), 3u);
        EXPECT_EQ(stats["services"][1]["subchannel"], 6);
        EXPECT_EQ(stats["services"][1]["status"], "no audio");
        EXPECT_TRUE(stats["services"][1]["sid"].is_null());
    }
}

TEST_F(KorvoSplitAll, ReportsEachMistakeInOneLine) {
    korvo::input::StreamSettings stream;
    WriteBytes(dir / "in.eti", korvo::input::MakeEtiEnsemble(
                                   korvo::input::DefaultEnsemble({stream, stream}), 3, {}, 1));
    WriteBytes(dir / "in.dabp", korvo::input::MakeSuperFrameFile(stream, 4, true, {}, 2));
    WriteBytes(dir / "afile", {1, 2, 3});
    fs::create_symlink("out/f001-korvo-1.wav", dir / "stats_link.json");  // not there yet
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"no directory", {"--all", "in.eti"}, 2, "-o DIR"},
        {"stdout for a directory", {"--all", "-o", "-", "in.eti"}, 2, "-o DIR"},
        {"the dump", {"-s", "1,2", "--dump", "-o", "out", "in.eti"}, 2, "--dump"},
        {"a bitrate", {"--all", "-b", "48", "-o", "out", "in.eti"}, 2, "--bitrate"},
        {"both ways to choose",
         {"-s", "1,2", "--service", "Korvo 1", "-o", "out", "in.eti"},
         2,
         "either"},
        {"no ensemble", {"--all", "-o", "out", "in.dabp"}, 1, "ensemble"},
        {"an unknown service",
         {"--service", "Korvo 1,Nowhere", "-o", "out", "in.eti"},
         1,
         "\"Nowhere\""},
        {"the directory is a file", {"--all", "-o", "afile", "in.eti"}, 1, "afile"},
        {"a label file", {"--all", "-o", "out", "--dls=x.jsonl", "in.eti"}, 2, "no FILE"},
        {"a slide directory", {"-s", "1,2", "-o", "out", "--slides=s", "in.eti"}, 2, "no DIR"},
        {"statistics over the input",
         {"--all", "-o", "out", "--stats", "in.eti", "in.eti"},
         1,
         "over the input"},
        {"statistics through a link to a service's file to come",
         {"--all", "-o", "out", "--stats", "stats_link.json", "in.eti"},
         2,
         "the statistics stats_link.json and the output out/f001-korvo-1.wav are one file"},
    };
    korvo_test::SpawnOptions here;
    here.workDir = dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-q", "--fast"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = Split(args, here);
        EXPECT_EQ(r.exitCode, c.status);
        EXPECT_EQ(Lines(r.err), 1) << r.err;
        EXPECT_EQ(r.err.rfind("korvo-split: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

// Interrupted while every branch streams, the graph leaves each WAV complete up to there.
TEST_F(KorvoSplitAll, LeavesEveryWavPlayableWhenInterrupted) {
    korvo::input::StreamSettings stereo, mono;
    stereo.auCount = 3;
    stereo.stereo = true;
    stereo.s = 9;
    mono.auCount = 2;
    mono.s = 3;
    stereo.payload = mono.payload = korvo::input::AuPayload::kSilentAac;
    WriteBytes(dir / "long.eti",
               korvo::input::MakeEtiEnsemble(korvo::input::DefaultEnsemble({stereo, mono, stereo}),
                                             1500, {}, 6));
    const fs::path out = dir / "out";
    const pid_t pid = korvo_test::StartProgram(
        kSplit, {"-q", "--all", "-o", out.string(), (dir / "long.eti").string()}, dir / "sig");
    ASSERT_GT(pid, 0);
    const fs::path watched = out / "f003-korvo-3.wav";
    for (int i = 0; i < 1000 && (!fs::exists(watched) || fs::file_size(watched) < 300000); ++i) {
        usleep(10000);
    }
    kill(pid, SIGINT);
    const auto r = korvo_test::WaitProgram(pid, dir / "sig");
    EXPECT_EQ(r.exitCode, 128 + SIGINT) << r.err;
    const auto files = Files(out);
    ASSERT_EQ(files.size(), 3u);
    for (const auto& [name, b] : files) {
        SCOPED_TRACE(name);
        ASSERT_GT(b.size(), 80u);
        const auto u32 = [&](std::size_t at) {
            return b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
                   static_cast<std::uint32_t>(b[at + 3]) << 24;
        };
        EXPECT_EQ(u32(4), b.size() - 8);
        EXPECT_EQ(u32(76), b.size() - 80);
        EXPECT_LT(b.size(), 80u + 1500u * 3 * 1920 * 2 * 2);  // stopped in the middle
    }
}

}  // namespace

namespace {

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(text.substr(at, end - at));
    }
    return lines;
}

}  // namespace

// One summary line per service, as its own run would print it, and one for them all; the super
// frames missing from the input are named in them, and a last ETI frame cut short in a line of
// its own. Both drivers say the same.
TEST_F(KorvoSplitAll, SumsUpEveryServiceNamingMissingSuperFramesAndACutLastFrame) {
    korvo::input::StreamSettings a, b;
    a.payload = b.payload = korvo::input::AuPayload::kSilentAac;
    b.auCount = 4;
    Bytes eti = korvo::input::MakeEtiEnsemble(korvo::input::DefaultEnsemble({a, b}), 20, {}, 4);
    constexpr std::size_t kFrame = 6144;
    // Ten ETI frames lost in the middle (the frame counter jumps), and the last one cut short.
    eti.erase(eti.begin() + 40 * kFrame, eti.begin() + 50 * kFrame);
    eti.resize(eti.size() - 1000);
    WriteBytes(dir / "in.eti", eti);
    const std::string in = (dir / "in.eti").string();
    const std::string cut =
        "korvo-split: warning: the input ends 5144 bytes into an ETI frame; that last frame is "
        "incomplete and was left out";
    for (const char* driver : {"--fast", "--quiet"}) {
        SCOPED_TRACE(driver);
        const std::vector<std::string> mode = std::string(driver) == "--fast"
                                                  ? std::vector<std::string>{driver}
                                                  : std::vector<std::string>{};
        // The single run's line of each service.
        std::vector<std::string> expected = {cut};
        std::int64_t missing = 0;
        for (const char* subchannel : {"1", "2"}) {
            std::vector<std::string> args = mode;
            const std::string out = (dir / "x.aac").string();
            args.insert(args.end(), {"--container", "raw", "-s", subchannel, "-o", out, "--stats",
                                     (dir / "one.json").string(), in});
            const auto one = Split(args);
            ASSERT_EQ(one.exitCode, 0) << one.err;
            const auto lines = LinesOf(one.err);
            ASSERT_EQ(lines.size(), 2u) << one.err;
            EXPECT_EQ(lines[0], cut);
            const auto stats = nlohmann::json::parse(korvo_test::ReadText(dir / "one.json"));
            const std::int64_t lost = stats["super_frames"]["missing"].get<std::int64_t>();
            EXPECT_GT(lost, 0);
            missing += lost;
            char named[64];
            std::snprintf(named, sizeof named, ", %lld missing (%.2f s)",
                          static_cast<long long>(lost), 0.12 * static_cast<double>(lost));
            EXPECT_NE(lines[1].find(named), std::string::npos) << lines[1];
            std::string line = lines[1];
            line.replace(line.find(out), out.size(), (dir / "all").string() + "/");
            expected.push_back(line);
        }
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"--all", "--container", "raw", "-o", (dir / "all").string(), in});
        const auto all = Split(args);
        ASSERT_EQ(all.exitCode, 0) << all.err;
        const auto lines = LinesOf(all.err);
        ASSERT_EQ(lines.size(), 4u) << all.err;
        EXPECT_EQ(lines[0], expected[0]);
        for (std::size_t i = 1; i <= 2; ++i) {
            // The same line, its file in the directory.
            const std::string& line = expected[i];
            EXPECT_EQ(lines[i].substr(0, line.find(" to ")), line.substr(0, line.find(" to ")));
            EXPECT_EQ(lines[i].substr(lines[i].find(".aac, ") + 4),
                      line.substr(line.find("/, ") + 1));
        }
        char total[64];
        std::snprintf(total, sizeof total, ", %lld missing (%.2f s)",
                      static_cast<long long>(missing), 0.12 * static_cast<double>(missing));
        EXPECT_EQ(lines[3].rfind("2 services: ", 0), 0u) << lines[3];
        EXPECT_NE(lines[3].find(total), std::string::npos) << lines[3];
        fs::remove_all(dir / "all");
    }
}

// A recording spliced to itself: the frame counter jumps once. Every run over several services
// tells it in one line, the single service's, however many services read the input.
TEST_F(KorvoSplitAll, TellsEachDiscontinuityOnceAsASingleServiceDoes) {
    REQUIRE_FILE(kMux);
    const Bytes eti = ReadBytes(kMux);
    constexpr std::size_t kFrame = 6144;
    Bytes spliced(eti.begin(), eti.begin() + 400 * kFrame);  // 9.6 s, then from the start again
    spliced.insert(spliced.end(), eti.begin(), eti.begin() + 400 * kFrame);
    const fs::path input = dir / "spliced.eti";
    WriteBytes(input, spliced);
    const auto single =
        Split({"-q", "--fast", "-s", "1", "-o", (dir / "one.aac").string(), input.string()});
    ASSERT_EQ(single.exitCode, 0) << single.err;
    ASSERT_EQ(Lines(single.err), 1) << single.err;
    EXPECT_NE(single.err.find("taken as a discontinuity"), std::string::npos) << single.err;
    const std::vector<std::string> choices[] = {{"--all"}, {"-s", "1", "-s", "3"}};
    for (const char* mode : {"--fast", "--quiet"}) {  // --quiet alone: the graph
        for (const auto& choice : choices) {
            SCOPED_TRACE(std::string(mode) + " " + choice.front());
            const fs::path out = dir / "out";
            fs::remove_all(out);
            std::vector<std::string> args = {mode, "-q", "--container", "raw", "-o", out.string()};
            args.insert(args.end(), choice.begin(), choice.end());
            args.push_back(input.string());
            const auto r = Split(args);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.err, single.err);
        }
    }
}
