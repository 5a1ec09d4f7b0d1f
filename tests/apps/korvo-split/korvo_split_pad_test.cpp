// End-to-end tests of korvo-split's PAD outputs (--dls, --slides, the pad statistics, the
// slideshow in --list) on the PAD fixture, damaged and cut copies of it, and the off-air ensemble.

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/pad/pad_outputs.h"
#ifdef KORVO_HAVE_MP2_ENCODER
#include "apps/korvo-gen/mp2_encoder.h"
#include "input/gen/stream_generator.h"
#include "tests/pad/pad_builders.h"
#endif
#include "tests/apps/korvo-split/run_program.h"

using namespace korvo::host;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using korvo_test::ProgramResult;
using korvo_test::ReadBytes;
using korvo_test::ReadText;
using korvo_test::WriteBytes;

using korvo_test::kSplit;
const fs::path kPadDir = korvo_test::Fixture("pad");
const fs::path kPadStream = kPadDir / "pad.dabp";
const fs::path kBroadcast = korvo_test::Fixture("broadcast.eti");

constexpr std::size_t kSuperFrameBytes = 1080;  // the fixture's, RS-protected, 72 kbit/s
const std::string kLabel1 = "Korvo Quartet - Morning Light";
const std::string kLabel2 = "Caf\xC3\xA9 Z\xC3\xBCrich: news at ten past nine";

// The slides as their ContentName calls them, the fixture file with their bytes, and the start
// of its SHA-256 as the fixture's README gives it.
struct FixtureSlide {
    const char* name;
    const char* file;
    const char* mime;
    const char* shaStart;
};
const FixtureSlide kSlides[] = {
    {"0000.jpg", "slide1.jpg", "image/jpeg", "da417cef3389947a"},
    {"0001.jpg", "slide2.jpg", "image/jpeg", "4b587b64c02fba5e"},
    {"0002.jpg", "slide3.jpg", "image/jpeg", "325b07c18bae7a23"},
    {"0003.png", "slide4.png", "image/png", "45b86631ffe6291b"},
};

#define REQUIRE(path)                                                                   \
    if (!fs::exists(path)) {                                                            \
        GTEST_SKIP() << "the fixture " << (path) << " is not present in this checkout"; \
    }

std::vector<nlohmann::json> ReadLines(const fs::path& path) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(ReadText(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

std::set<std::string> Entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

class KorvoSplitPad : public korvo_test::ProgramTest {
  protected:
    KorvoSplitPad() : ProgramTest("korvo_split_pad_") {}

    ProgramResult Split(std::vector<std::string> args) { return Run(kSplit, args); }

    // One run with every PAD output into `name`/ (dls.jsonl, slides/, stats.json).
    ProgramResult SplitPad(const std::string& name, const fs::path& input,
                           std::vector<std::string> options) {
        fs::create_directories(dir / name);
        std::vector<std::string> args = {"-q",
                                         "-o",
                                         "/dev/null",
                                         "--dls=" + (dir / name / "dls.jsonl").string(),
                                         "--slides=" + (dir / name / "slides").string(),
                                         "--stats",
                                         (dir / name / "stats.json").string()};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(input.string());
        return Split(args);
    }

    // The PAD fixture with damage: super frame 72 destroyed (the source loses sync), the middle
    // of 85 and 86 (they pass the firecode, fail RS and the AU CRCs: the splitter drops them);
    // each falls into a data group in progress.
    fs::path DamagedCopy() {
        Bytes bytes = ReadBytes(kPadStream);
        for (std::size_t i = 0; i < kSuperFrameBytes; ++i) {
            bytes[72 * kSuperFrameBytes + i] ^= 0xFF;
        }
        for (const std::size_t frame : {85, 86}) {
            for (std::size_t i = 100; i < 1000; ++i) {
                bytes[frame * kSuperFrameBytes + i] ^= 0x5A;
            }
        }
        WriteBytes(dir / "damaged.dabp", bytes);
        return dir / "damaged.dabp";
    }

    void ExpectSameOutputs(const std::string& a, const std::string& b) {
        EXPECT_EQ(ReadText(dir / a / "dls.jsonl"), ReadText(dir / b / "dls.jsonl"));
        EXPECT_EQ(ReadText(dir / a / "slides" / "slides.jsonl"),
                  ReadText(dir / b / "slides" / "slides.jsonl"));
        EXPECT_EQ(Entries(dir / a / "slides"), Entries(dir / b / "slides"));
        EXPECT_EQ(nlohmann::json::parse(ReadText(dir / a / "stats.json")),
                  nlohmann::json::parse(ReadText(dir / b / "stats.json")));
    }

    // Every row of the log names a file of the fixture's bytes, with their size and SHA-256.
    void ExpectRowsMatchTheFixture(const fs::path& slides, std::size_t rows) {
        const auto log = ReadLines(slides / "slides.jsonl");
        ASSERT_EQ(log.size(), rows);
        double last = -1;
        for (const auto& row : log) {
            SCOPED_TRACE(row.dump());
            const FixtureSlide* slide = nullptr;
            for (const FixtureSlide& s : kSlides) {
                slide = row["content_name"] == s.name ? &s : slide;
            }
            ASSERT_NE(slide, nullptr);
            EXPECT_EQ(row["file"], slide->name);
            EXPECT_EQ(row["mime_type"], slide->mime);
            const Bytes expected = ReadBytes(kPadDir / "slides" / slide->file);
            EXPECT_TRUE(ReadBytes(slides / slide->name) == expected);
            EXPECT_EQ(row["bytes"], expected.size());
            EXPECT_EQ(row["sha256"], Sha256Hex(expected));
            EXPECT_EQ(row["sha256"].get<std::string>().substr(0, 16), slide->shaStart);
            EXPECT_GT(row["time"].get<double>(), last);
            last = row["time"];
        }
    }
};

TEST_F(KorvoSplitPad, WritesTheLabelsAndSlidesOfTheFixtureWithBothDrivers) {
    REQUIRE(kPadStream);
    for (const char* driver : {"graph", "fast"}) {
        SCOPED_TRACE(driver);
        const auto r = SplitPad(driver, kPadStream,
                                driver == std::string("fast") ? std::vector<std::string>{"--fast"}
                                                              : std::vector<std::string>{});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");

        // Two labels alternating every 10 s, the first with its tags; each change once.
        const auto lines = ReadLines(dir / driver / "dls.jsonl");
        ASSERT_EQ(lines.size(), 7u) << ReadText(dir / driver / "dls.jsonl");
        const nlohmann::json tags = nlohmann::json::parse(R"([
            {"type": "ITEM.ARTIST", "text": "Korvo Quartet"},
            {"type": "ITEM.TITLE", "text": "Morning Light"}])");
        for (std::size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE(lines[i].dump());
            const double time = lines[i]["time"];
            EXPECT_NEAR(time, 10.0 * static_cast<double>(i), 1.5);
            if (i > 0) {
                EXPECT_GT(time, lines[i - 1]["time"].get<double>());
                EXPECT_NE(lines[i]["text"], lines[i - 1]["text"]);
            }
            EXPECT_EQ(lines[i]["text"], i % 2 == 0 ? kLabel1 : kLabel2);
            // The last label's DL Plus command comes after the end of the recording.
            if (i % 2 == 0 && i + 1 < lines.size()) {
                EXPECT_EQ(lines[i]["dl_plus"], tags);
            } else {
                EXPECT_FALSE(lines[i].contains("dl_plus"));
            }
        }

        // The four slides byte for byte, and eight transmissions of which the last is cut.
        const fs::path slides = dir / driver / "slides";
        EXPECT_EQ(Entries(slides), (std::set<std::string>{"0000.jpg", "0001.jpg", "0002.jpg",
                                                          "0003.png", "slides.jsonl"}));
        ExpectRowsMatchTheFixture(slides, 7);

        const auto pad = nlohmann::json::parse(ReadText(dir / driver / "stats.json"))["pad"];
        EXPECT_EQ(pad["access_units_with_pad"], 1361);
        EXPECT_EQ(pad["labels"], 7);
        EXPECT_EQ(pad["dl_plus_tags"], 6);
        EXPECT_EQ(pad["slides_complete"], 7);
        EXPECT_EQ(pad["slides_repeated"], 3);
        EXPECT_EQ(pad["slides_incomplete"], 1);
        EXPECT_EQ(pad["data_group_crc_failures"], 0);
    }
    ExpectSameOutputs("graph", "fast");
}

TEST_F(KorvoSplitPad, LostSuperFramesGiveBothDriversTheSameOutputs) {
    REQUIRE(kPadStream);
    const fs::path damaged = DamagedCopy();
    const auto g = SplitPad("graph", damaged, {});
    const auto f = SplitPad("fast", damaged, {"--fast"});
    ASSERT_EQ(g.exitCode, 0) << g.err;
    ASSERT_EQ(f.exitCode, 0) << f.err;
    ExpectSameOutputs("graph", "fast");

    // The groups the gaps cut are dropped, not joined to what follows (which would fail a CRC);
    // every slide that completes is whole.
    const auto stats = nlohmann::json::parse(ReadText(dir / "graph" / "stats.json"));
    EXPECT_EQ(stats["super_frames"]["rejected"], 2);
    EXPECT_GE(stats["super_frames"]["firecode_failures"], 1);
    EXPECT_EQ(stats["pad"]["data_group_crc_failures"], 0);
    EXPECT_EQ(stats["pad"]["data_groups_cut"], 2);
    const auto rows = ReadLines(dir / "graph" / "slides" / "slides.jsonl");
    ExpectRowsMatchTheFixture(dir / "graph" / "slides", rows.size());
    EXPECT_EQ(Entries(dir / "graph" / "slides").size(), 5u);
}

TEST_F(KorvoSplitPad, ACutRecordingWritesNoIncompleteSlide) {
    REQUIRE(kPadStream);
    // 12 s and part of a super frame: the first slide is whole, the second is on its way.
    Bytes bytes = ReadBytes(kPadStream);
    bytes.resize(100 * kSuperFrameBytes + 500);
    WriteBytes(dir / "cut.dabp", bytes);
    for (const char* driver : {"graph", "fast"}) {
        SCOPED_TRACE(driver);
        const auto r = SplitPad(driver, dir / "cut.dabp",
                                driver == std::string("fast") ? std::vector<std::string>{"--fast"}
                                                              : std::vector<std::string>{});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Entries(dir / driver / "slides"),
                  (std::set<std::string>{"0000.jpg", "slides.jsonl"}));
        ExpectRowsMatchTheFixture(dir / driver / "slides", 1);
        const auto pad = nlohmann::json::parse(ReadText(dir / driver / "stats.json"))["pad"];
        EXPECT_EQ(pad["slides_complete"], 1);
        EXPECT_EQ(pad["slides_incomplete"], 1);
    }
}

TEST_F(KorvoSplitPad, LinksPlantedInTheSlideDirectoryAndEarlierSlidesAreLeftAlone) {
    REQUIRE(kPadStream);
    const fs::path slides = dir / "run" / "slides";
    fs::create_directories(slides);
    WriteBytes(dir / "victim.jpg", ReadBytes(kPadDir / "slides" / "slide1.jpg"));
    fs::create_symlink("../../victim.jpg", slides / "0000.jpg");
    fs::create_symlink("../../missing.jpg", slides / "0001.jpg");
    fs::create_symlink("../../victim.log", slides / "slides.jsonl");
    ASSERT_EQ(SplitPad("run", kPadStream, {"--fast"}).exitCode, 0);

    EXPECT_TRUE(fs::is_symlink(slides / "0000.jpg"));
    EXPECT_TRUE(fs::is_symlink(slides / "0001.jpg"));
    EXPECT_FALSE(fs::exists(dir / "missing.jpg"));
    EXPECT_FALSE(fs::exists(dir / "victim.log"));
    EXPECT_TRUE(ReadBytes(dir / "victim.jpg") == ReadBytes(kPadDir / "slides" / "slide1.jpg"));
    EXPECT_TRUE(ReadBytes(slides / "0000-2.jpg") == ReadBytes(kPadDir / "slides" / "slide1.jpg"));
    EXPECT_TRUE(ReadBytes(slides / "0001-2.jpg") == ReadBytes(kPadDir / "slides" / "slide2.jpg"));
    EXPECT_FALSE(fs::is_symlink(slides / "slides.jsonl"));
    EXPECT_EQ(ReadLines(slides / "slides.jsonl").size(), 7u);

    // Again into the same directory, through the graph: the same names, nothing rewritten.
    const auto before = Entries(slides);
    struct stat first {};
    ASSERT_EQ(::stat((slides / "0002.jpg").c_str(), &first), 0);
    const std::string log = ReadText(slides / "slides.jsonl");
    ASSERT_EQ(SplitPad("run", kPadStream, {}).exitCode, 0);
    EXPECT_EQ(Entries(slides), before);
    struct stat second {};
    ASSERT_EQ(::stat((slides / "0002.jpg").c_str(), &second), 0);
    EXPECT_EQ(second.st_ino, first.st_ino);
    EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
    EXPECT_EQ(ReadText(slides / "slides.jsonl"), log);
}

TEST_F(KorvoSplitPad, RefusesPadOutputsThatMeetTheInputOrAnotherOutput) {
    REQUIRE(kPadStream);
    const std::string in = kPadStream.string();
    const std::string out = (dir / "out.raw").string();
    const std::string labels = (dir / "labels.jsonl").string();
    const std::string slides = (dir / "slides").string();
    WriteBytes(dir / "afile", {1, 2, 3});
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"labels over the input", {"--dls=" + in, in}, 1, "over the input"},
        {"labels over the output", {"-o", out, "--dls=" + out, in}, 2, "out.raw"},
        {"labels and audio to stdout", {"-o", "-", "--dls=-", in}, 2, "(stdout)"},
        {"statistics over the slide log",
         {"-o", out, "--slides=" + slides, "--stats", slides + "/slides.jsonl", in},
         2,
         "slides.jsonl"},
        {"labels over the slide log",
         {"-o", out, "--slides=" + slides, "--dls=" + slides + "/./slides.jsonl", in},
         2,
         "slides.jsonl"},
        {"slides in the output", {"-o", out, "--slides=" + out, in}, 2, "the slide directory"},
        {"slides in a file",
         {"-o", out, "--dls=" + labels, "--slides=" + (dir / "afile").string(), in},
         1,
         "cannot create the slide directory"},
        {"no payload", {"--no-payload", "-o", out, "--dls=" + labels, in}, 2, "--no-payload"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-q", "--fast"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = Split(args);
        EXPECT_EQ(r.exitCode, c.status) << r.err;
        EXPECT_EQ(r.err.rfind("korvo-split: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(slides));
        EXPECT_TRUE(ReadBytes(dir / "afile") == (Bytes{1, 2, 3}));
        EXPECT_FALSE(fs::exists(labels));  // nothing is left of a refused run's outputs
        EXPECT_FALSE(fs::exists(out));
        fs::remove(labels);
        fs::remove(out);
    }
    // Outputs there from before stay as they were when another one cannot be made.
    WriteBytes(out, {7, 7, 7});
    WriteBytes(labels, {8, 8});
    const std::pair<std::vector<std::string>, const char*> unmade[] = {
        {{"--dls=" + labels, "--slides=" + (dir / "afile").string()},
         "cannot create the slide directory"},
        {{"--dls=" + (dir / "afile" / "x.jsonl").string(), "--slides=" + slides}, "afile/x.jsonl"},
    };
    for (const char* driver : {"--fast", "--quiet"}) {  // --quiet alone: the graph
        for (const auto& [pad, message] : unmade) {
            SCOPED_TRACE(std::string(driver) + ", " + message);
            std::vector<std::string> args = {driver, "-q", "-o", out};
            args.insert(args.end(), pad.begin(), pad.end());
            args.push_back(in);
            const auto r = Split(args);
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
            EXPECT_TRUE(ReadBytes(out) == (Bytes{7, 7, 7}));
            EXPECT_TRUE(ReadBytes(labels) == (Bytes{8, 8}));
        }
    }
}

TEST_F(KorvoSplitPad, LabelsOnAFullDiskEndTheRunWithOneLine) {
    REQUIRE(kPadStream);
    for (const char* driver : {"graph", "fast"}) {
        SCOPED_TRACE(driver);
        std::vector<std::string> args = {"-q", "-o", (dir / "out.wav").string(), "--dls=/dev/full",
                                         kPadStream.string()};
        if (driver == std::string("fast")) {
            args.insert(args.begin(), "--fast");
        }
        const auto r = Split(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "korvo-split: cannot write /dev/full: No space left on device\n");
        // The audio written before is complete: a WAV whose header counts its data.
        const Bytes wav = ReadBytes(dir / "out.wav");
        ASSERT_GT(wav.size(), 44u);
        const std::uint32_t riff = wav[4] | wav[5] << 8 | wav[6] << 16 | wav[7] << 24;
        EXPECT_EQ(riff + 8, wav.size());
    }
}

TEST_F(KorvoSplitPad, TheEnsemblesServicesWithPadRunAndTheSlideshowIsListed) {
    REQUIRE(kBroadcast);
    for (const char* subchannel : {"5", "7"}) {
        for (const char* driver : {"graph", "fast"}) {
            SCOPED_TRACE(std::string("sub-channel ") + subchannel + ", " + driver);
            const std::string name = std::string(driver) + subchannel;
            std::vector<std::string> options = {"-s", subchannel};
            if (driver == std::string("fast")) {
                options.push_back("--fast");
            }
            const auto r = SplitPad(name, kBroadcast, options);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.err, "");
            const auto pad = nlohmann::json::parse(ReadText(dir / name / "stats.json"))["pad"];
            EXPECT_GT(pad["access_units_with_pad"], 0);
            EXPECT_TRUE(fs::exists(dir / name / "dls.jsonl"));
            EXPECT_TRUE(fs::exists(dir / name / "slides" / "slides.jsonl"));
        }
        ExpectSameOutputs(std::string("graph") + subchannel, std::string("fast") + subchannel);
    }

    // Sub-channel 5's service signals the slideshow in FIG 0/13, sub-channel 7's does not.
    const auto r = Split({"--list", kBroadcast.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::map<std::string, std::string> lastColumn;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        lastColumn[line.substr(0, 18)] = line.substr(line.find_last_of(' ') + 1);
    }
    EXPECT_EQ(lastColumn["Radio Center Slo  "], "slideshow") << r.out;
    EXPECT_EQ(lastColumn["Radio 1 DAB       "], "-") << r.out;
}

TEST_F(KorvoSplitPad, AnOffAirDabServiceWithFPadOnlyGivesNoLabelAndNoSlide) {
    // India 128 (48 kHz stereo, 4 ScF-CRC bytes) carries an F-PAD without X-PAD in every frame.
    const fs::path lab2 = fs::path(KORVO_FIXTURES_DIR) / "rf" / "lab2.eti";
    REQUIRE(lab2);
    const auto r = SplitPad("india", lab2, {"--service", "India 128"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadText(dir / "india" / "dls.jsonl"), "");
    EXPECT_EQ(Entries(dir / "india" / "slides"), std::set<std::string>{"slides.jsonl"});
    const auto stats = nlohmann::json::parse(ReadText(dir / "india" / "stats.json"));
    const auto& pad = stats["services"][0]["pad"];
    EXPECT_EQ(pad["access_units_with_pad"], 0);
    EXPECT_EQ(pad["data_group_crc_failures"], 0);
    EXPECT_EQ(stats["services"][0]["output"]["frames"], 648);
}

#ifdef KORVO_HAVE_MP2_ENCODER
// An ensemble of a DAB+ service ("Korvo 1") and a DAB service ("Korvo 2", SId 0xF002) whose tone
// carries a label and a slide in the X-PAD of its frames.
Bytes DabEnsembleWithPad(const Bytes& slide) {
    korvo::input::StreamSettings aac;
    aac.payload = korvo::input::AuPayload::kSilentAac;
    auto ensemble = korvo::input::DefaultEnsemble({aac});
    Mp2ToneSettings tone;
    Mp2Encoding encoding;
    std::string error;
    EXPECT_TRUE(
        EncodeMp2Tone(tone, korvo::input::EtiFramesOfEnsemble(ensemble, 20), &encoding, &error))
        << error;
    korvo::input::AppendMpegService(
        &ensemble,
        korvo::pad::testing::WithMpegPad(
            std::move(encoding.frames),
            korvo::pad::testing::LabelAndSlideXpads("Morning Light", "cover.jpg", slide), 4));
    return korvo::input::MakeEtiEnsemble(ensemble, 20, {}, 9);
}

TEST_F(KorvoSplitPad, ADabServiceWritesItsLabelsAndSlidesAsADabPlusOneDoes) {
    const Bytes slide(700, 0x3C);
    const fs::path eti = dir / "dab.eti";
    WriteBytes(eti, DabEnsembleWithPad(slide));
    for (const char* driver : {"graph", "fast"}) {
        SCOPED_TRACE(driver);
        std::vector<std::string> options = {"--service", "Korvo 2"};
        if (driver == std::string("fast")) {
            options.push_back("--fast");
        }
        const auto r = SplitPad(driver, eti, options);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto lines = ReadLines(dir / driver / "dls.jsonl");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["text"], "Morning Light");
        EXPECT_TRUE(ReadBytes(dir / driver / "slides" / "cover.jpg") == slide);
        const auto stats = nlohmann::json::parse(ReadText(dir / driver / "stats.json"));
        const auto& pad = stats["services"][0]["pad"];
        EXPECT_EQ(pad["labels"], 1);
        EXPECT_EQ(pad["slides_complete"], 1);
        EXPECT_EQ(pad["data_group_crc_failures"], 0);
    }
    ExpectSameOutputs("graph", "fast");

    // Without -q the run ends with its summary line.
    const auto single =
        Split({"--service", "Korvo 2", "-o", (dir / "one.mp2").string(), eti.string()});
    ASSERT_EQ(single.exitCode, 0) << single.err;
    EXPECT_NE(single.err.find("Korvo 2: 2.4 s to " + (dir / "one.mp2").string() +
                              ", 100 MP2 frames, 0 CRC failures\n"),
              std::string::npos)
        << single.err;

    // Under --all each service's outputs are its own, the DAB service's included.
    const fs::path all = dir / "all";
    const auto r = Split({"-q", "--all", "--container", "raw", "-o", all.string(), "--dls",
                          "--slides", eti.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadText(all / "f002-korvo-2.dls.jsonl"), ReadText(dir / "graph" / "dls.jsonl"));
    EXPECT_TRUE(ReadBytes(all / "f002-korvo-2.slides" / "cover.jpg") == slide);
    EXPECT_EQ(ReadText(all / "f001-korvo-1.dls.jsonl"), "");
}
#endif

}  // namespace
