// The PAD decoder over real recordings (an independent encoder chain's stream, an off-air
// ensemble) and over damaged copies of them.
#include "pad/pad_decoder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "tests/pad/pad_builders.h"

namespace korvo::pad {
namespace {

using testing::Bytes;
namespace fs = std::filesystem;

const fs::path kPadDir = fs::path(KORVO_FIXTURES_DIR) / "pad";
const fs::path kPadStream = kPadDir / "pad.dabp";
const fs::path kBroadcast = fs::path(KORVO_FIXTURES_DIR) / "broadcast.eti";

const std::string kLabel1 = "Korvo Quartet - Morning Light";
const std::string kLabel2 = "Caf\xC3\xA9 Z\xC3\xBCrich: news at ten past nine";

Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::vector<Bytes>& PadStreamUnits() {
    static const std::vector<Bytes> units = [] {
        input::SourceOptions options;
        options.format = input::InputFormat::kRsSuperFrames;
        return testing::ReadAccessUnits(kPadStream.string(), options);
    }();
    return units;
}

struct Decoded {
    std::vector<PadEvent> events;
    PadStats stats;
    std::vector<const LabelChange*> Labels() const {
        std::vector<const LabelChange*> out;
        for (const PadEvent& e : events) {
            if (const auto* label = std::get_if<LabelChange>(&e.what)) {
                out.push_back(label);
            }
        }
        return out;
    }
    std::vector<const SlideComplete*> Slides() const {
        std::vector<const SlideComplete*> out;
        for (const PadEvent& e : events) {
            if (const auto* slide = std::get_if<SlideComplete>(&e.what)) {
                out.push_back(slide);
            }
        }
        return out;
    }
};

Decoded Decode(const std::vector<Bytes>& units, PadDecoder* decoder = nullptr) {
    PadDecoder own;
    PadDecoder& d = decoder != nullptr ? *decoder : own;
    Decoded out;
    for (const Bytes& au : units) {
        d.PushAccessUnit(au);
        for (PadEvent& e : d.TakeEvents()) {
            out.events.push_back(std::move(e));
        }
    }
    d.Finish();
    for (PadEvent& e : d.TakeEvents()) {
        out.events.push_back(std::move(e));
    }
    out.stats = d.Stats();
    return out;
}

#define SKIP_WITHOUT(path)                                                                  \
    if (!fs::exists(path)) {                                                                \
        GTEST_SKIP() << "fixture " << (path) << " is absent (not part of a user checkout)"; \
    }

TEST(PadDecoderFixture, LabelsWithTheirDlPlusTags) {
    SKIP_WITHOUT(kPadStream);
    const std::vector<Bytes>& units = PadStreamUnits();
    ASSERT_EQ(units.size(), 1500u);
    const Decoded decoded = Decode(units);
    const auto labels = decoded.Labels();
    ASSERT_EQ(labels.size(), 7u);  // 60 s of labels alternating every 10 s
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const DynamicLabel& label = labels[i]->label;
        SCOPED_TRACE("label " + std::to_string(i));
        if (i % 2 == 0) {
            // The first label's tags come with it, never in a second, untagged report; the
            // recording ends after the last one's text, before its DL Plus command.
            EXPECT_EQ(label.text, kLabel1);
            if (i + 1 == labels.size()) {
                EXPECT_TRUE(label.tags.empty());
                continue;
            }
            ASSERT_EQ(label.tags.size(), 2u);
            EXPECT_EQ(DlPlusTypeName(label.tags[0].contentType), "ITEM.ARTIST");
            EXPECT_EQ(label.tags[0].text, "Korvo Quartet");
            EXPECT_EQ(DlPlusTypeName(label.tags[1].contentType), "ITEM.TITLE");
            EXPECT_EQ(label.tags[1].text, "Morning Light");
        } else {
            EXPECT_EQ(label.text, kLabel2);
            EXPECT_TRUE(label.tags.empty());
        }
    }
    EXPECT_EQ(decoded.stats.labels, static_cast<std::int64_t>(labels.size()));
    EXPECT_EQ(decoded.stats.dlPlusTags, 6);
    EXPECT_EQ(decoded.stats.dataGroupCrcFailures, 0);
    EXPECT_EQ(decoded.stats.accessUnitsWithPad, 1361);
}

TEST(PadDecoderFixture, SlidesByteExactWithNamesAndTypes) {
    SKIP_WITHOUT(kPadStream);
    const Decoded decoded = Decode(PadStreamUnits());
    const auto slides = decoded.Slides();
    struct Expected {
        const char* name;
        const char* file;
        const char* mime;
    };
    const Expected expected[] = {
        {"0000.jpg", "slide1.jpg", "image/jpeg"},
        {"0001.jpg", "slide2.jpg", "image/jpeg"},
        {"0002.jpg", "slide3.jpg", "image/jpeg"},
        {"0003.png", "slide4.png", "image/png"},
    };
    // 8 transmissions in 60 s; the last may be cut by the end of the recording.
    ASSERT_GE(slides.size(), 7u);
    ASSERT_LE(slides.size(), 8u);
    for (std::size_t i = 0; i < slides.size(); ++i) {
        const Expected& e = expected[i % 4];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(slides[i]->contentName, e.name);
        EXPECT_EQ(slides[i]->mimeType, e.mime);
        EXPECT_EQ(slides[i]->transportId, i % 4);
        EXPECT_EQ(slides[i]->bytes, ReadFile(kPadDir / "slides" / e.file));
        EXPECT_EQ(slides[i]->repeated, i >= 4);  // the second round repeats the first
    }
    EXPECT_EQ(decoded.stats.slidesComplete, static_cast<std::int64_t>(slides.size()));
    EXPECT_EQ(decoded.stats.slidesRepeated, static_cast<std::int64_t>(slides.size()) - 4);
    EXPECT_LE(decoded.stats.slidesIncomplete, 8 - static_cast<std::int64_t>(slides.size()));
}

// The checks every decoding of damaged fixture data must pass: each label reported is one the
// encoder sent (text and tags), each slide reported is byte for byte one of the four files.
void ExpectNothingWrong(const Decoded& decoded) {
    for (const auto* change : decoded.Labels()) {
        const DynamicLabel& label = change->label;
        EXPECT_TRUE(label.text == kLabel1 || label.text == kLabel2 || label.text.empty())
            << label.text;
        for (const DlPlusTag& tag : label.tags) {
            EXPECT_EQ(label.text, kLabel1);
            EXPECT_TRUE((tag == DlPlusTag{4, "Korvo Quartet"}) ||
                        (tag == DlPlusTag{1, "Morning Light"}))
                << tag.text;
        }
    }
    static const std::map<std::string, Bytes> files = {
        {"0000.jpg", ReadFile(kPadDir / "slides" / "slide1.jpg")},
        {"0001.jpg", ReadFile(kPadDir / "slides" / "slide2.jpg")},
        {"0002.jpg", ReadFile(kPadDir / "slides" / "slide3.jpg")},
        {"0003.png", ReadFile(kPadDir / "slides" / "slide4.png")},
    };
    for (const auto* slide : decoded.Slides()) {
        const auto file = files.find(slide->contentName);
        ASSERT_NE(file, files.end()) << slide->contentName;
        EXPECT_EQ(slide->bytes, file->second) << slide->contentName;
    }
}

// Flips one random bit of the PAD in every `every`-th unit that has PAD.
std::vector<Bytes> FlipBits(std::vector<Bytes> units, int every, std::uint32_t seed) {
    std::mt19937 random(seed);
    int withPad = 0;
    for (Bytes& au : units) {
        const auto pad = FindPadInAccessUnit(au);
        if (pad.empty() || ++withPad % every != 0) {
            continue;
        }
        const auto offset = static_cast<std::size_t>(pad.data() - au.data());
        au[offset + random() % pad.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
    }
    return units;
}

TEST(PadDecoderFixture, FlippedBitsFailTheirCrcAndReportNothingWrong) {
    SKIP_WITHOUT(kPadStream);
    for (const int every : {3, 10, 40}) {
        SCOPED_TRACE("every " + std::to_string(every));
        const Decoded decoded = Decode(FlipBits(PadStreamUnits(), every, 1234 + every));
        ExpectNothingWrong(decoded);
        EXPECT_GT(decoded.stats.dataGroupCrcFailures, 0);
        EXPECT_LT(decoded.stats.slidesComplete, 8);
    }
}

// Cuts the X-PAD of every `every`-th unit with PAD short by `cut` bytes (its last bytes, which the
// element holds first), as a truncating encoder or a lying count would.
std::vector<Bytes> CutPads(std::vector<Bytes> units, int every, std::size_t cut) {
    int withPad = 0;
    for (Bytes& au : units) {
        const auto pad = FindPadInAccessUnit(au);
        if (pad.size() < cut + 2 || ++withPad % every != 0 || au[1] == 255) {
            continue;
        }
        au.erase(au.begin() + 2, au.begin() + 2 + static_cast<std::ptrdiff_t>(cut));
        au[1] = static_cast<std::uint8_t>(au[1] - cut);
    }
    return units;
}

TEST(PadDecoderFixture, CutDataGroupsReportNothingWrong) {
    SKIP_WITHOUT(kPadStream);
    for (const int every : {2, 7}) {
        const Decoded decoded = Decode(CutPads(PadStreamUnits(), every, 5));
        ExpectNothingWrong(decoded);
        // A group short of its length waits for bytes until the next start drops it.
        EXPECT_GT(decoded.stats.dataGroupsCut, 0);
        EXPECT_LT(decoded.stats.slidesComplete, 7);
    }
}

TEST(PadDecoderFixture, SlidesCutShortAreNeverComplete) {
    SKIP_WITHOUT(kPadStream);
    const std::vector<Bytes>& all = PadStreamUnits();
    // The recording ends inside 0002.jpg's first transmission (units 377..577).
    const Decoded cut = Decode({all.begin(), all.begin() + 480});
    ExpectNothingWrong(cut);
    const auto slides = cut.Slides();
    ASSERT_EQ(slides.size(), 2u);
    EXPECT_EQ(slides[1]->contentName, "0001.jpg");
    EXPECT_EQ(cut.stats.slidesIncomplete, 1);
    // The data group in progress is cut by the end, not by a loss.
    EXPECT_EQ(cut.stats.dataGroupsCut, 0);
    EXPECT_EQ(cut.stats.dataGroupsOpenAtEnd, 1);

    // Units lost inside 0001.jpg's first transmission, the host saying so: that transmission
    // never completes; the next one fills the gap and is reported as the first of its kind.
    PadDecoder decoder;
    for (auto au = all.begin(); au != all.begin() + 250; ++au) {
        decoder.PushAccessUnit(*au);
    }
    decoder.Discontinuity();
    for (auto au = all.begin() + 262; au != all.end(); ++au) {
        decoder.PushAccessUnit(*au);
    }
    decoder.Finish();
    Decoded whole;
    whole.events = decoder.TakeEvents();
    whole.stats = decoder.Stats();
    ExpectNothingWrong(whole);
    std::vector<std::string> names;
    for (const auto* slide : whole.Slides()) {
        names.push_back(slide->contentName + (slide->repeated ? "+" : ""));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"0000.jpg", "0002.jpg", "0003.png", "0000.jpg+",
                                               "0001.jpg", "0002.jpg+"}));
}

TEST(PadDecoderTest, EndlessContinuationEndsWithItsGroup) {
    // A length indicator announcing the largest group, its start, then continuation for ever:
    // one CRC failure once the announced length is reached, nothing held beyond it.
    PadDecoder decoder;
    const Bytes start = {0x74, 0x00, 0x80, 0x00, 0x12, 0x00, 0x01, 0x3F, 0xF0};
    const Bytes xpad =
        testing::VariableXpad({{0, kAppTypeDataGroupLength, testing::WithCrc({0x3F, 0xFF})},
                               {4, kAppTypeMotStart, start}});
    decoder.PushAccessUnit(testing::MakeAu(xpad, testing::kVariable, true));
    const Bytes endless = testing::MakeAu(Bytes(200, 0x5A), testing::kVariable, false);
    for (int i = 0; i < 20000; ++i) {
        decoder.PushAccessUnit(endless);
        ASSERT_LE(decoder.MotBytesInFlight(), 0x3FFFu);
    }
    EXPECT_EQ(decoder.Stats().dataGroupCrcFailures, 1);
    // A dynamic label start with endless continuation: the prefix bounds the group.
    decoder.PushAccessUnit(
        testing::MakeAu(testing::VariableXpad({{0, 2, {0x4F, 0x00}}}), testing::kVariable, true));
    for (int i = 0; i < 1000; ++i) {
        decoder.PushAccessUnit(endless);
    }
    decoder.Finish();
    EXPECT_EQ(decoder.Stats().dataGroupCrcFailures, 2);
    EXPECT_TRUE(decoder.TakeEvents().empty());
}

TEST(PadDecoderTest, RandomPadNeverGrowsWithoutBound) {
    std::mt19937 random(99);
    PadLimits limits;
    PadDecoder decoder(limits);
    for (int i = 0; i < 50000; ++i) {
        // Valid element headers and F-PADs (so that the X-PAD paths run), random X-PAD bytes;
        // every few units a valid length indicator and MOT start with a random transport id.
        Bytes xpad(random() % 120);
        for (auto& b : xpad) {
            b = static_cast<std::uint8_t>(random());
        }
        if (i % 5 == 0) {
            const std::uint16_t id = static_cast<std::uint16_t>(random());
            const Bytes group = testing::MotGroup(4, id, static_cast<std::uint16_t>(random() % 64),
                                                  false, Bytes(200, static_cast<std::uint8_t>(i)));
            for (const Bytes& au : testing::DataGroupAus(group, kAppTypeMotStart, true)) {
                decoder.PushAccessUnit(au);
            }
        }
        decoder.PushAccessUnit(
            testing::MakeAu(xpad, 1 + static_cast<int>(random() % 2), random() % 2 == 0));
        ASSERT_LE(decoder.MotObjectsInFlight(), limits.mot.maxObjectsInFlight);
        ASSERT_LE(decoder.MotBytesInFlight(),
                  limits.mot.maxObjectsInFlight * (limits.mot.maxBodyBytes + 0x2000));
        decoder.TakeEvents();
    }
    decoder.Finish();
    EXPECT_EQ(decoder.MotObjectsInFlight(), 0u);
    EXPECT_GT(decoder.Stats().slidesIncomplete, 0);
}

// The off-air ensemble: sub-channels 5 and 7 carry PAD (5: MOT continuation padding only, 7: a
// dynamic label in UTF-8 whose message the 1.4 s do not hold whole); others carry whole labels.
// DAB audio frames of `frameBytes` whose audio data is noise, so that an X-PAD read longer than
// it is fails its data group's CRC.
std::vector<Bytes> NoiseFrames(std::size_t count, std::size_t frameBytes) {
    std::mt19937 random(7);
    std::vector<Bytes> frames(count, Bytes(frameBytes));
    for (Bytes& frame : frames) {
        for (std::uint8_t& b : frame) {
            b = static_cast<std::uint8_t>(random());
        }
        frame[0] = 0xFF;
        frame[1] = 0xFC;
    }
    return frames;
}

TEST(PadDecoderMpeg, LabelsAndSlidesFromTheEndOfDabAudioFrames) {
    const Bytes body(700, 0x3C);
    // 128 kbit/s stereo at 48 kHz: 384-byte frames, 4 ScF-CRC bytes; 64 kbit/s mono: 2.
    for (const auto& [frameBytes, scfCrcBytes] :
         {std::pair<std::size_t, int>{384, 4}, std::pair<std::size_t, int>{192, 4},
          std::pair<std::size_t, int>{144, 2}}) {
        SCOPED_TRACE("ScF-CRC of " + std::to_string(scfCrcBytes));
        const auto fields = testing::LabelAndSlideXpads("Morning Light", "cover.jpg", body);
        const std::vector<Bytes> frames =
            testing::WithMpegPad(NoiseFrames(fields.size() + 40, frameBytes), fields, scfCrcBytes);
        PadDecoder decoder;
        Decoded decoded;
        for (const Bytes& frame : frames) {
            decoder.PushMpegFrame(frame, scfCrcBytes);
        }
        decoder.Finish();
        decoded.events = decoder.TakeEvents();
        const auto labels = decoded.Labels();
        ASSERT_EQ(labels.size(), 1u);
        EXPECT_EQ(labels[0]->label.text, "Morning Light");
        EXPECT_EQ(decoded.events.front().accessUnit, 24)
            << "the label waits 25 frames, its own included";
        const auto slides = decoded.Slides();
        ASSERT_EQ(slides.size(), 1u);
        EXPECT_EQ(slides[0]->contentName, "cover.jpg");
        EXPECT_EQ(slides[0]->bytes, body);
        EXPECT_EQ(decoder.Stats().accessUnits, static_cast<std::int64_t>(frames.size()));
        EXPECT_EQ(decoder.Stats().accessUnitsWithPad, static_cast<std::int64_t>(fields.size()));
        EXPECT_EQ(decoder.Stats().dataGroupCrcFailures, 0);
    }
    // Read as a DAB+ access unit's X-PAD is (every byte before the F-PAD), a continuation would
    // take the audio data before it: the groups fail and nothing is reported.
    XpadReader reader;
    const auto fields = testing::DataGroupXpads(
        testing::DlsSegment(false, 0, true, testing::Text("Morning Light, and more")), 2, false, 0);
    ASSERT_GT(fields.size(), 1u);
    DataGroupAssembler assembler;
    std::array<std::uint8_t, kMaxMpegXpadBytes + 2> pad{};
    int groups = 0;
    for (const Bytes& frame : testing::WithMpegPad(NoiseFrames(fields.size(), 384), fields, 4)) {
        const std::size_t size = GatherMpegPad(frame, 4, pad);
        for (const XpadSubfield& s : reader.Read(std::span(pad.data(), size))) {
            groups += assembler.Push(s).has_value() ? 1 : 0;
        }
    }
    EXPECT_EQ(groups, 0);
    EXPECT_EQ(assembler.Counters().crcFailures, 1);
}

TEST(PadDecoderMpeg, ShortAndBareFramesAddNothing) {
    PadDecoder decoder;
    for (std::size_t size : {0u, 3u, 7u, 9u}) {
        decoder.PushMpegFrame(Bytes(size, 0xFF), 4);
    }
    // An F-PAD without X-PAD, a reserved F-PAD type, and a continuation with nothing before it.
    decoder.PushMpegFrame(testing::WithMpegPad(Bytes(384, 0x55), {}, 4), 4);
    Bytes otherType = Bytes(384, 0x55);
    otherType[382] = 0xE0;
    decoder.PushMpegFrame(otherType, 4);
    decoder.PushMpegFrame(
        testing::WithMpegPad(Bytes(384, 0x55), {Bytes(24, 0x11), testing::kVariable, false}, 4), 4);
    decoder.Finish();
    EXPECT_TRUE(decoder.TakeEvents().empty());
    EXPECT_EQ(decoder.Stats().accessUnits, 7);
    EXPECT_EQ(decoder.Stats().accessUnitsWithPad, 1);
    EXPECT_EQ(decoder.Stats().dataGroupCrcFailures, 0);
}

TEST(PadDecoderFixture, OffAirEnsemble) {
    SKIP_WITHOUT(kBroadcast);
    struct Case {
        int subchannel;
        std::int64_t unitsWithPad;
        std::vector<std::string> labels;
    };
    const Case cases[] = {
        {5, 10, {}},
        {7, 8, {}},
        {0, 3, {"Vedno prvi"}},
        {2, 8, {"Predstavljamo delovanje dinami\xC4\x8Dnih sporo\xC4\x8Dil"}},
        {9, 8, {"Tvoji najljub\xC5\xA1i hiti"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("sub-channel " + std::to_string(c.subchannel));
        input::SourceOptions options;
        options.format = input::InputFormat::kEti;
        options.subchannelId = c.subchannel;
        const std::vector<Bytes> units = testing::ReadAccessUnits(kBroadcast.string(), options);
        ASSERT_FALSE(units.empty());
        const Decoded decoded = Decode(units);
        std::vector<std::string> labels;
        for (const auto* change : decoded.Labels()) {
            labels.push_back(change->label.text);
        }
        EXPECT_EQ(labels, c.labels);
        EXPECT_TRUE(decoded.Slides().empty());
        EXPECT_EQ(decoded.stats.accessUnitsWithPad, c.unitsWithPad);
        EXPECT_EQ(decoded.stats.dataGroupCrcFailures, 0);
    }
}

}  // namespace
}  // namespace korvo::pad
