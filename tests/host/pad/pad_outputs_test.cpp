// The PAD outputs of korvo-split: the label lines, the slide directory (names, repeats, hostile
// names, planted links) and the decoder's hook, fed with PAD built unit by unit.
#include "host/pad/pad_outputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/pad/pad_builders.h"

using namespace korvo::host;

namespace {

namespace fs = std::filesystem;
using korvo::pad::DynamicLabel;
using korvo::pad::SlideComplete;
using korvo::pad::testing::Bytes;
namespace build = korvo::pad::testing;

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

Bytes ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<nlohmann::json> ReadLines(const fs::path& path) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(ReadText(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

class ScratchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root = fs::temp_directory_path() /
               ("pad_outputs_" + std::string(info->name()) + "_" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "outside");
        dir = root / "slides";
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path root;
    fs::path dir;
};

SlideComplete Slide(const std::string& name, Bytes bytes, const char* mime = "image/jpeg") {
    SlideComplete slide;
    slide.contentName = name;
    slide.mimeType = mime;
    slide.bytes = std::move(bytes);
    return slide;
}

TEST(LabelLine, IsOneJsonObjectWithTagsOnlyWhenThereAreAny) {
    struct Case {
        std::int64_t ticks;
        DynamicLabel label;
        const char* line;
    };
    const Case cases[] = {
        {0, {"Plain", {}}, R"({"time": 0.0, "text": "Plain"})"},
        {123600000,
         {"A - B", {{4, "A"}, {1, "B"}}},
         R"({"time": 12.36, "text": "A - B", "dl_plus": [{"type": "ITEM.ARTIST", "text": "A"}, )"
         R"({"type": "ITEM.TITLE", "text": "B"}]})"},
        // Quotes and backslashes escaped; a type the list leaves reserved by its number.
        {400000,
         {"say \"hi\" \\ o", {{54, "x"}}},
         R"({"time": 0.04, "text": "say \"hi\" \\ o", "dl_plus": [{"type": 54, "text": "x"}]})"},
        {36000000000, {"", {}}, R"({"time": 3600.0, "text": ""})"},  // a removal
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LabelLine(c.ticks, c.label), c.line);
    }
}

TEST(Sha256Hex, GivesTheStandardDigests) {
    EXPECT_EQ(Sha256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const Bytes abc = build::Text("abc");
    EXPECT_EQ(Sha256Hex(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

using SlideDirectoryTest = ScratchTest;

TEST_F(SlideDirectoryTest, HostileNamesNameOneFileInsideTheDirectory) {
    SlideDirectory slides;
    ASSERT_TRUE(slides.Open(dir.string())) << slides.Error();
    const std::string names[] = {
        "../../escape.jpg",
        "/etc/passwd",
        "..",
        ".",
        "a/b/../../c.png",
        "..\\..\\w.jpg",
        "\x1b[2Jx.jpg",
        "",
        "slides.jsonl",
        ".hidden",
        std::string(300, 'x') + ".jpg",
        "..",  // again, other bytes
    };
    std::set<std::string> files;
    for (std::size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(names[i]);
        const Bytes bytes(10 + i, static_cast<std::uint8_t>(i));
        SlideDirectory::Stored stored;
        ASSERT_TRUE(slides.Store(static_cast<std::int64_t>(i), Slide(names[i], bytes), &stored))
            << slides.Error();
        EXPECT_TRUE(stored.written);
        EXPECT_EQ(stored.file.find('/'), std::string::npos) << stored.file;
        EXPECT_NE(stored.file.front(), '.') << stored.file;
        EXPECT_LE(stored.file.size(), 120u);
        EXPECT_EQ(ReadBytes(dir / stored.file), bytes);
        EXPECT_TRUE(files.insert(stored.file).second) << stored.file;
    }
    ASSERT_TRUE(slides.Close());

    // DIR holds the slides and the log, nothing else (no temporary left); nothing appeared beside
    // it or above it.
    std::set<std::string> present;
    for (const auto& entry : fs::directory_iterator(dir)) {
        EXPECT_TRUE(entry.is_regular_file()) << entry.path();
        present.insert(entry.path().filename().string());
    }
    files.insert("slides.jsonl");
    EXPECT_EQ(present, files);
    std::set<std::string> beside;
    for (const auto& entry : fs::directory_iterator(root)) {
        beside.insert(entry.path().filename().string());
    }
    EXPECT_EQ(beside, (std::set<std::string>{"outside", "slides"}));
    EXPECT_TRUE(fs::is_empty(root / "outside"));
    EXPECT_EQ(ReadLines(dir / "slides.jsonl").size(), std::size(names));
}

TEST_F(SlideDirectoryTest, LinksPlantedInTheDirectoryAreNeverFollowed) {
    const Bytes slideBytes = build::Text("the slide's bytes");
    fs::create_directories(dir);
    {
        std::ofstream(root / "outside" / "victim.jpg", std::ios::binary)
            .write(reinterpret_cast<const char*>(slideBytes.data()),
                   static_cast<std::streamsize>(slideBytes.size()));
        std::ofstream(root / "outside" / "log") << "old log\n";
    }
    // To a file holding the very bytes of the slide, to nowhere (it would create the target),
    // and over the log's name.
    fs::create_symlink("../outside/victim.jpg", dir / "0000.jpg");
    fs::create_symlink("../outside/created.jpg", dir / "0001.jpg");
    fs::create_symlink("../outside/log", dir / "slides.jsonl");

    SlideDirectory slides;
    ASSERT_TRUE(slides.Open(dir.string())) << slides.Error();
    SlideDirectory::Stored first;
    SlideDirectory::Stored second;
    ASSERT_TRUE(slides.Store(0, Slide("0000.jpg", slideBytes), &first)) << slides.Error();
    ASSERT_TRUE(slides.Store(0, Slide("0001.jpg", slideBytes), &second)) << slides.Error();
    ASSERT_TRUE(slides.Close());

    EXPECT_EQ(first.file, "0000-2.jpg");
    EXPECT_EQ(second.file, "0001-2.jpg");
    EXPECT_TRUE(first.written);
    EXPECT_EQ(ReadBytes(dir / "0000-2.jpg"), slideBytes);
    EXPECT_TRUE(fs::is_symlink(dir / "0000.jpg"));
    EXPECT_TRUE(fs::is_symlink(dir / "0001.jpg"));
    EXPECT_FALSE(fs::exists(root / "outside" / "created.jpg"));
    EXPECT_EQ(ReadBytes(root / "outside" / "victim.jpg"), slideBytes);
    EXPECT_EQ(ReadText(root / "outside" / "log"), "old log\n");
    // The log's name now holds the log itself.
    EXPECT_FALSE(fs::is_symlink(dir / "slides.jsonl"));
    EXPECT_EQ(ReadLines(dir / "slides.jsonl").size(), 2u);
}

TEST_F(SlideDirectoryTest, OtherBytesGetASuffixAndTheSameBytesAreNotWrittenAgain) {
    const Bytes a = build::Text("first picture");
    const Bytes b = build::Text("second picture");
    const Bytes c = build::Text("third picture");
    const Bytes old = build::Text("from an earlier run");
    fs::create_directories(dir / "taken.jpg");  // a directory where a slide's name would go
    std::ofstream(dir / "old.png", std::ios::binary) << "from an earlier run";
    std::ofstream(dir / "other.png", std::ios::binary) << "something else";

    SlideDirectory slides;
    ASSERT_TRUE(slides.Open(dir.string())) << slides.Error();
    struct Step {
        std::string name;
        Bytes bytes;
        const char* file;
        bool written;
    };
    const Step steps[] = {
        {"pic.jpg", a, "pic.jpg", true},
        {"pic.jpg", b, "pic-2.jpg", true},
        {"pic.jpg", a, "pic.jpg", false},
        {"pic.jpg", b, "pic-2.jpg", false},
        {"pic.jpg", c, "pic-3.jpg", true},
        {"old.png", old, "old.png", false},
        {"other.png", a, "other-2.png", true},
        {"taken.jpg", a, "taken-2.jpg", true},
        {"pic", a, "pic", true},
        {"pic", b, "pic-2", true},
    };
    struct stat before {};
    ASSERT_EQ(::stat((dir / "old.png").c_str(), &before), 0);
    std::int64_t ticks = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name + " -> " + step.file);
        SlideDirectory::Stored stored;
        ASSERT_TRUE(slides.Store(ticks += 400000, Slide(step.name, step.bytes), &stored))
            << slides.Error();
        EXPECT_EQ(stored.file, step.file);
        EXPECT_EQ(stored.written, step.written);
        EXPECT_EQ(ReadBytes(dir / stored.file), step.bytes);
    }
    ASSERT_TRUE(slides.Close());
    struct stat after {};
    ASSERT_EQ(::stat((dir / "old.png").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadText(dir / "other.png"), "something else");

    // One row per transmission, repetitions included.
    const auto rows = ReadLines(dir / "slides.jsonl");
    ASSERT_EQ(rows.size(), std::size(steps));
    EXPECT_EQ(rows[3], nlohmann::json::parse(R"({"time": 0.16, "file": "pic-2.jpg",
                  "content_name": "pic.jpg", "mime_type": "image/jpeg", "bytes": 14,
                  "sha256": ")" + Sha256Hex(b) +
                                             R"("})"));
}

TEST_F(SlideDirectoryTest, ADirectoryThatCannotBeMadeIsReported) {
    std::ofstream(root / "file") << "x";
    SlideDirectory slides;
    EXPECT_FALSE(slides.Open((root / "file").string()));
    EXPECT_NE(slides.Error().find("cannot create the slide directory"), std::string::npos);
    EXPECT_NE(slides.Error().find("Not a directory"), std::string::npos) << slides.Error();
    SlideDirectory nowhere;
    EXPECT_FALSE(nowhere.Open("/proc/korvo-slides"));
    EXPECT_NE(nowhere.Error().find("/proc/korvo-slides"), std::string::npos);
    EXPECT_FALSE(slides.Store(0, Slide("x.jpg", {1})));
}

// --- PadOutputs over PAD built unit by unit --------------------------------------------------

// Access units handed over as samples of three units (40 ms each), as the sinks get them.
class PadFeed {
  public:
    explicit PadFeed(PadOutputs& outputs) : outputs(outputs) {}

    // The index (from 0) of the last unit added.
    std::int64_t Add(const std::vector<Bytes>& aus) {
        for (const Bytes& au : aus) {
            pending.push_back(au);
            ++units;
            if (pending.size() == 3) {
                Flush(true);
            }
        }
        return units - 1;
    }
    // Units without PAD, up to the end of the sample.
    void Pad() {
        while (!pending.empty()) {
            Add({Bytes{0x21, 0x10, 0x05, 0x00}});
        }
    }
    // The pending units as one sample; `fit`: with their lengths, else with lengths that do not
    // add up (the boundaries unknown).
    void Flush(bool fit) {
        Bytes sample;
        std::vector<std::int32_t> lengths;
        for (const Bytes& au : pending) {
            sample.insert(sample.end(), au.begin(), au.end());
            lengths.push_back(static_cast<std::int32_t>(au.size()));
        }
        if (!fit) {
            lengths.back() += 1;
        }
        pending.clear();
        ok = outputs.Write(sample, lengths) && ok;
    }
    // Units that never reach the output: counted in time by nobody, as lost super frames are.
    void Lose(std::size_t count) {
        pending.clear();
        units -= static_cast<std::int64_t>(count);
        outputs.SuperFramesLost();
    }

    PadOutputs& outputs;
    std::vector<Bytes> pending;
    std::int64_t units = 0;
    bool ok = true;
};

std::vector<Bytes> LabelAus(bool toggle, const std::string& text) {
    return build::DataGroupAus(build::DlsSegment(toggle, 0, true, build::Text(text)), 2, false);
}

std::vector<Bytes> DlPlusAus(bool toggle, const std::vector<std::array<std::uint8_t, 3>>& tags) {
    return build::DataGroupAus(build::DlPlusCommandGroup(toggle, toggle, tags), 2, false);
}

std::vector<Bytes> RemoveAus(bool toggle) {
    return build::DataGroupAus(build::WithCrc({static_cast<std::uint8_t>(toggle << 7 | 0x71), 0}),
                               2, false);
}

// A whole MOT object: its header and its one body segment, each with a length indicator.
std::vector<Bytes> SlideAus(std::uint16_t transportId, const std::string& name, const Bytes& body) {
    std::vector<Bytes> aus = build::DataGroupAus(
        build::MotGroup(3, transportId, 0, true,
                        build::MotHeaderBytes(static_cast<std::uint32_t>(body.size()), 2, 1, name)),
        12, true);
    for (Bytes& au :
         build::DataGroupAus(build::MotGroup(4, transportId, 0, true, body), 12, true)) {
        aus.push_back(std::move(au));
    }
    return aus;
}

using PadOutputsTest = ScratchTest;

TEST_F(PadOutputsTest, WritesEachLabelChangeOnceAtTheTimeOfItsUnit) {
    PadOutputs outputs({(root / "dls.jsonl").string(), ""});
    ASSERT_TRUE(outputs.Begin()) << outputs.Error();
    PadFeed feed(outputs);
    // "One Two" with its DL Plus command (published with it), sent twice; a new message; a
    // removal; the new message again.
    std::vector<std::int64_t> at;
    feed.Add(LabelAus(false, "One Two"));
    at.push_back(feed.Add(DlPlusAus(false, {{4, 0, 2}, {1, 4, 2}})));
    feed.Pad();
    feed.Add(LabelAus(false, "One Two"));
    feed.Add(DlPlusAus(false, {{4, 0, 2}, {1, 4, 2}}));
    feed.Pad();
    feed.Add(LabelAus(true, "Three"));
    at.push_back(feed.Add(RemoveAus(true)));  // publishes "Three", then clears it
    at.push_back(at.back());
    feed.Add(LabelAus(false, "Three"));
    at.push_back(feed.Add(RemoveAus(false)));
    at.push_back(at.back());
    feed.Pad();
    ASSERT_TRUE(feed.ok) << outputs.Error();
    std::string label;
    EXPECT_TRUE(outputs.TakeLabelChange(label));
    EXPECT_EQ(label, "");
    EXPECT_FALSE(outputs.TakeLabelChange(label));
    ASSERT_TRUE(outputs.Finish()) << outputs.Error();

    const auto lines = ReadLines(root / "dls.jsonl");
    ASSERT_EQ(lines.size(), 5u) << ReadText(root / "dls.jsonl");
    const char* texts[] = {"One Two", "Three", "", "Three", ""};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i]["text"], texts[i]);
        EXPECT_DOUBLE_EQ(lines[i]["time"].get<double>(), static_cast<double>(at[i]) * 0.04);
        EXPECT_EQ(lines[i].contains("dl_plus"), i == 0);
    }
    EXPECT_EQ(lines[0]["dl_plus"], nlohmann::json::parse(R"([{"type": "ITEM.ARTIST",
        "text": "One"}, {"type": "ITEM.TITLE", "text": "Two"}])"));
    EXPECT_EQ(outputs.Stats().dlPlusTags, 2);
}

TEST_F(PadOutputsTest, LostOrUnsplittableSuperFramesBreakTheDataGroupInProgress) {
    // MOT group A in many small pieces; its middle is lost. The units after the gap continue
    // another group whose start was lost too: joined to A they would fail A's CRC.
    const auto aAus =
        build::DataGroupAus(build::MotGroup(4, 1, 0, true, Bytes(100, 1)), 12, true, 4);
    const auto bAus =
        build::DataGroupAus(build::MotGroup(4, 2, 0, true, Bytes(100, 2)), 12, true, 4);
    ASSERT_GE(aAus.size(), 10u);
    for (const bool told : {true, false}) {
        SCOPED_TRACE(told ? "lost super frames told" : "not told");
        PadOutputs outputs({(root / "dls.jsonl").string(), ""});
        ASSERT_TRUE(outputs.Begin());
        PadFeed feed(outputs);
        feed.Add({aAus[0], aAus[1]});
        feed.Pad();
        if (told) {
            feed.Lose(0);
        }
        feed.Add({bAus.begin() + 2, bAus.end()});
        feed.Pad();
        const std::int64_t crcFailures = outputs.Stats().dataGroupCrcFailures;
        EXPECT_EQ(crcFailures, told ? 0 : 1);
        ASSERT_TRUE(outputs.Finish());
    }

    // A sample whose lengths do not fit it: its units cannot be told apart, so A's start in it is
    // dropped; its 120 ms still count, so the label after it has its true time.
    PadOutputs outputs({(root / "dls.jsonl").string(), ""});
    ASSERT_TRUE(outputs.Begin());
    PadFeed feed(outputs);
    feed.Add({aAus[0], aAus[1]});
    feed.Flush(false);
    feed.units = 3;  // the sample stands for a whole super frame
    feed.Add({aAus.begin() + 2, aAus.end()});
    feed.Pad();
    EXPECT_EQ(outputs.Stats().dataGroupCrcFailures, 0);
    feed.Add(LabelAus(true, "After"));
    const std::int64_t published = feed.Add(RemoveAus(true));
    feed.Pad();
    ASSERT_TRUE(outputs.Finish());
    const auto lines = ReadLines(root / "dls.jsonl");
    ASSERT_EQ(lines.size(), 2u) << ReadText(root / "dls.jsonl");
    EXPECT_EQ(lines[0]["text"], "After");
    EXPECT_DOUBLE_EQ(lines[0]["time"].get<double>(), static_cast<double>(published) * 0.04);
}

TEST_F(PadOutputsTest, AHostileSlideNameFromThePadStaysInsideTheDirectory) {
    PadOutputs outputs({"", dir.string()});
    ASSERT_TRUE(outputs.Begin()) << outputs.Error();
    PadFeed feed(outputs);
    const Bytes body(300, 0xAB);
    const std::int64_t complete = feed.Add(SlideAus(0x1234, "../../outside/evil.jpg", body));
    feed.Pad();
    ASSERT_TRUE(feed.ok) << outputs.Error();
    ASSERT_TRUE(outputs.Finish()) << outputs.Error();

    EXPECT_TRUE(fs::is_empty(root / "outside"));
    const auto rows = ReadLines(dir / "slides.jsonl");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["content_name"], "../../outside/evil.jpg");
    const std::string file = rows[0]["file"];
    EXPECT_EQ(file.find('/'), std::string::npos) << file;
    EXPECT_EQ(ReadBytes(dir / file), body);
    EXPECT_EQ(rows[0]["sha256"], Sha256Hex(body));
    EXPECT_EQ(rows[0]["mime_type"], "image/jpeg");
    EXPECT_DOUBLE_EQ(rows[0]["time"].get<double>(), static_cast<double>(complete) * 0.04);
    EXPECT_EQ(outputs.Stats().slidesComplete, 1);
}

TEST_F(PadOutputsTest, AnOutputThatCannotBeWrittenEndsTheRunWithItsReason) {
    PadOutputs full({"/dev/full", ""});
    ASSERT_TRUE(full.Begin());
    PadFeed feed(full);
    feed.Add(LabelAus(false, "Anything"));
    feed.Add(RemoveAus(false));
    feed.Pad();
    EXPECT_FALSE(feed.ok);
    EXPECT_EQ(full.Error(), "cannot write /dev/full: No space left on device");
    EXPECT_FALSE(full.Finish());

    PadOutputs missing({(root / "no" / "dls.jsonl").string(), ""});
    EXPECT_FALSE(missing.Begin());
    EXPECT_NE(missing.Error().find("cannot create"), std::string::npos) << missing.Error();
}

}  // namespace
