/*
 * Tests for the super-frame sources: synthetic streams from the generator, and a recorded ensemble
 * when it is present, are opened from memory, files or a FIFO and read to the end. Most source
 * tests follow one path: make bytes from settings and a seed, open them, pass the source to Drain,
 * then compare frames, per-frame stats and running totals. Totals are filled in while the source
 * is read, so tests that check final totals drain it first. The last tests instead treat the
 * counter structs as arrays of 64-bit numbers, to check that the functions copying or subtracting
 * them handle each field.
 */
#include "input/source/super_frame_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/super_frame_parser.h"
#include "input/edi/edi_decoder.h"
#include "input/gen/stream_generator.h"
#include "input/source/mpeg_audio_source.h"
#include "tests/input/allocation_count.h"

namespace korvo::input {
namespace {

// The two literals are joined by the compiler, so KORVO_FIXTURES_DIR must expand to a quoted
// string. The file may be absent, and tests that read it belong in BroadcastFixtureTest, which
// skips them in that case.
const char* const kFixture = KORVO_FIXTURES_DIR "/broadcast.eti";

// Returns an empty vector if the file cannot be opened, because a stream iterator on a failed
// stream equals the end iterator at once.
std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// What one read to the end produced. frames and stats run in parallel, one entry per delivered
// super frame, while parsed may be smaller, since a super frame can be delivered and still be
// rejected by the parser.
struct Drained {
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<SuperFrameStats> stats;
    int parsed = 0;  // accepted by the core's parser
};

// Reads from the source's current position until Next returns something other than kFrame. An
// error and a normal end therefore look alike here, and callers tell them apart by checking the
// number of frames.
Drained Drain(SuperFrameSource* source) {
    Drained out;
    SuperFrameParser parser;
    std::span<const std::uint8_t> frame;
    SuperFrameStats stats;
    while (source->Next(&frame, &stats) == ReadResult::kFrame) {
        // The bytes are copied before Next is called again, so the collected frames do not depend
        // on how long the source keeps the memory behind the span.
        out.frames.emplace_back(frame.begin(), frame.end());
        out.stats.push_back(stats);
        std::int32_t length = 0;
        out.parsed +=
            parser.ParseSuperFrame(frame.data(), static_cast<std::int32_t>(frame.size()), &length);
    }
    return out;
}

// Overwrites the first two bytes, where the firecode stands, with the 00 FF marker that delivered
// super frames start with. The argument is taken by value, so the caller's vector keeps its bytes;
// it must hold at least two.
std::vector<std::uint8_t> Marked(std::vector<std::uint8_t> superFrame) {
    superFrame[0] = 0x00;
    superFrame[1] = 0xFF;
    return superFrame;
}

// The super frames a generator writes, 110*s bytes each with the marker, for comparison.
std::vector<std::vector<std::uint8_t>> Expected(const StreamSettings& settings, int count,
                                                std::uint32_t seed) {
    // Matches a generated stream only when settings and seed equal those given to MakeEtiEnsemble
    // or MakeSuperFrameFile. A single generator serves all the frames because each Next call
    // continues its sequence; a new one per frame would repeat the first.
    std::vector<std::vector<std::uint8_t>> frames;
    SuperFrameGenerator generator(settings, seed);
    for (int i = 0; i < count; ++i) {
        std::vector<std::uint8_t> frame(110 * settings.s);
        generator.Next(frame);
        frames.push_back(Marked(frame));
    }
    return frames;
}

// Holds bytes in a uniquely named file for the lifetime of the object and removes it on
// destruction, also when a failed ASSERT leaves the test early. It must outlive any source that
// reads from its path.
class TempFile {
  public:
    explicit TempFile(const std::vector<std::uint8_t>& bytes) {
        // mkstemp replaces the X characters in place, so this has to be a writable array, and
        // path_ can be taken from it only after the call.
        char name[] = "/tmp/korvo_input_XXXXXX";
        const int fd = mkstemp(name);
        path_ = name;
        if (fd >= 0) {
            const ssize_t written = write(fd, bytes.data(), bytes.size());
            (void)written;
            close(fd);
        }
    }
    ~TempFile() { std::filesystem::remove(path_); }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

// Delivered bytes are compared with the generator's own output, so the test covers framing, parity
// removal and marker at once. The cases use 2, 3, 4 and 6 access units and reach s 24, which is
// 192 kbit/s, the top of the accepted range.
TEST(SuperFrameSourceTest, RoundTripThroughEveryContainer) {
    struct Case {
        int aus;
        bool stereo;
        int s;
    };
    const Case cases[] = {
        {2, false, 3}, {3, true, 9}, {4, false, 12}, {6, true, 16}, {6, false, 24}};
    for (const Case& c : cases) {
        StreamSettings settings;
        settings.auCount = c.aus;
        settings.stereo = c.stereo;
        settings.s = c.s;
        // The count of 6 and the seed 5 are repeated in both maker calls below; changing one place
        // alone makes the comparison fail.
        const auto expected = Expected(settings, 6, 5);
        for (InputFormat format :
             {InputFormat::kRsSuperFrames, InputFormat::kPlainSuperFrames, InputFormat::kEti}) {
            std::vector<std::uint8_t> bytes;
            SourceOptions options;
            if (format == InputFormat::kEti) {
                EnsembleSettings ensemble;
                // Sub-channel 7, the SId and the label differ from what DefaultEnsemble assigns,
                // so the checks at the end of the loop show that the values come from the stream
                // itself.
                ensemble.services.push_back({0xF00D, "Round Trip", 7, settings, 3});
                bytes = MakeEtiEnsemble(ensemble, 6, {}, 5);
            } else {
                bytes =
                    MakeSuperFrameFile(settings, 6, format == InputFormat::kRsSuperFrames, {}, 5);
            }
            OpenResult opened = OpenSuperFrameSource(bytes, options);
            ASSERT_EQ(opened.error, OpenError::kOk) << opened.message;
            const StreamInfo& info = opened.source->Info();
            EXPECT_EQ(info.format, format);
            EXPECT_EQ(info.s, c.s);
            // One unit of s is 8 kbit/s, so s 3 gives 24 and s 16 gives 128.
            EXPECT_EQ(info.bitrateKbps, 8 * c.s);
            EXPECT_TRUE(info.layout.known);
            EXPECT_EQ(info.layout.auCount, c.aus);
            EXPECT_EQ(info.layout.channelMode, c.stereo ? 1 : 0);
            const Drained out = Drain(opened.source.get());
            // Equality needs exactly 110*s bytes per super frame. For s 3 the RS file holds 360
            // bytes each, of which 330 are delivered: the 30 parity bytes are gone and the first
            // two bytes are the marker.
            EXPECT_EQ(out.frames, expected) << InputFormatName(format) << " s " << c.s;
            EXPECT_EQ(out.parsed, 6);
            EXPECT_EQ(opened.source->Totals().superFrames, 6);
            if (format == InputFormat::kEti) {
                EXPECT_EQ(info.subchannelId, 7);
                EXPECT_EQ(info.serviceId, 0xF00Du);
                EXPECT_EQ(info.serviceLabel, "Round Trip");
                EXPECT_EQ(info.ensembleLabel, "Korvo Test");
            }
        }
    }
}

// The same scenarios run on each container: whole input, rewind, a garbage prefix and truncation.
// Results are compared with one undamaged read from memory, so a container-specific difference
// shows up as unequal frames.
TEST(SuperFrameSourceTest, ConformanceScenariosOnEveryContainer) {
    StreamSettings settings;
    settings.s = 2;
    for (InputFormat format :
         {InputFormat::kRsSuperFrames, InputFormat::kPlainSuperFrames, InputFormat::kEti}) {
        // Settings, count and seed stay fixed, so a damaged variant carries the same five super
        // frames as the whole input and can be compared with the same reference.
        auto make = [&](const Damage& damage) {
            if (format == InputFormat::kEti) {
                return MakeEtiEnsemble(DefaultEnsemble({settings}), 5, damage, 8);
            }
            return MakeSuperFrameFile(settings, 5, format == InputFormat::kRsSuperFrames, damage,
                                      8);
        };
        const auto whole = make({});
        // Bytes that one super frame occupies in the container. For s 2 these are five ETI frames
        // of 6144 bytes, 30720 in all, or 120*2 = 240 with parity and 110*2 = 220 without.
        const std::size_t unit = format == InputFormat::kEti             ? 5 * 6144
                                 : format == InputFormat::kRsSuperFrames ? 240
                                                                         : 220;
        const char* name = InputFormatName(format);

        // Whole input, from memory and from a file.
        OpenResult memory = OpenSuperFrameSource(whole, {});
        ASSERT_EQ(memory.error, OpenError::kOk) << memory.message;
        const Drained reference = Drain(memory.source.get());
        ASSERT_EQ(reference.frames.size(), 5u) << name;
        TempFile file(whole);
        OpenResult fromFile = OpenSuperFrameSource(file.Path(), {});
        ASSERT_EQ(fromFile.error, OpenError::kOk) << fromFile.message;
        EXPECT_EQ(Drain(fromFile.source.get()).frames, reference.frames) << name;
        // Holds only after the drain above, since consumedBytes follows the reading position.
        EXPECT_EQ(fromFile.source->Progress().consumedBytes,
                  fromFile.source->Progress().totalBytes);

        // Stop after two super frames, rewind, and read everything again.
        std::span<const std::uint8_t> frame;
        SuperFrameStats stats;
        // This rewind starts from the end of the input and the one below from the middle. Both
        // must return to the very first super frame, whose index is 0 again.
        ASSERT_TRUE(fromFile.source->Rewind());
        ASSERT_EQ(fromFile.source->Next(&frame, &stats), ReadResult::kFrame);
        ASSERT_EQ(fromFile.source->Next(&frame, &stats), ReadResult::kFrame);
        ASSERT_TRUE(fromFile.source->Rewind());
        const Drained again = Drain(fromFile.source.get());
        EXPECT_EQ(again.frames, reference.frames) << name;
        EXPECT_EQ(again.stats.front().index, 0);

        // Garbage prefix of many lengths, so that frames fall at every alignment of the reader.
        for (std::size_t garbage : {1, 7, 110, 1000, 6143, 20000}) {
            // The chosen lengths include one byte less than an ETI frame (6143) and more than
            // three whole ETI frames (20000), so the first real frame has to be found well away
            // from the start of the input.
            Damage damage;
            damage.garbagePrefix = garbage;
            OpenResult prefixed = OpenSuperFrameSource(make(damage), {});
            ASSERT_EQ(prefixed.error, OpenError::kOk) << name << " " << prefixed.message;
            EXPECT_EQ(Drain(prefixed.source.get()).frames, reference.frames) << name << garbage;
        }

        // Truncation anywhere: exactly the super frames complete before the cut come out.
        for (std::size_t keep = 2; keep <= 5; ++keep) {
            // The extra bytes belong to a super frame that is cut short and must not come out.
            // With RS, keep 3 and extra 120, the cut is at 3*240 + 120 = 840 and three super
            // frames are expected. At keep 5 the input has no further bytes, so extra is replaced
            // by 0 to keep the cut inside the vector.
            for (std::size_t extra : {std::size_t{0}, std::size_t{1}, unit / 2, unit - 1}) {
                // ETI puts super frame k in frames 5k..5k+4 (phase 0).
                const std::size_t cut = keep * unit + (keep == 5 ? 0 : extra);
                std::vector<std::uint8_t> part(whole.begin(), whole.begin() + cut);
                OpenResult opened = OpenSuperFrameSource(part, {});
                ASSERT_EQ(opened.error, OpenError::kOk) << name << " " << opened.message;
                const Drained out = Drain(opened.source.get());
                ASSERT_EQ(out.frames.size(), keep) << name << " cut " << cut;
                EXPECT_EQ(out.parsed, static_cast<int>(keep));
            }
        }
    }
}

// Combines repairable bursts, an unrepairable burst, a missing ETI frame and leading garbage in
// one stream, then checks that each shows in its own counter and does not stop the reading.
TEST(SuperFrameSourceTest, EtiDamageAndLossAreCountedAndSurvived) {
    StreamSettings settings;
    settings.s = 6;
    settings.auCount = 3;
    Damage damage;
    damage.correctableBurstEvery = 3;    // super frames 2, 5
    damage.uncorrectableBurstEvery = 5;  // super frame 4
    // Frame 33 is the fourth frame of super frame 6, which spans frames 30 to 34. Without it that
    // super frame cannot be assembled, although its other four frames are present.
    damage.dropEtiFrames = {33};         // inside super frame 6 (phase 0)
    damage.garbagePrefix = 5000;
    const auto bytes = MakeEtiEnsemble(DefaultEnsemble({settings}), 8, damage, 2);
    OpenResult opened = OpenSuperFrameSource(bytes, {});
    ASSERT_EQ(opened.error, OpenError::kOk) << opened.message;
    const Drained out = Drain(opened.source.get());
    ASSERT_EQ(out.frames.size(), 7u);  // super frame 6 lost with its frame
    EXPECT_EQ(out.parsed, 6);          // super frame 4 is delivered, and rejected by the core
    // With s 6 a super frame has six RS codewords, so 18 corrected symbols are three per codeword
    // on average, within the five that RS(120,110) can correct.
    EXPECT_EQ(out.stats[2].rsCorrectedSymbols, 18);
    EXPECT_EQ(out.stats[2].rsUncorrectableCodewords, 0);
    // 6 wrong symbols per codeword: RS gives up on most, and may miscorrect one.
    EXPECT_GE(out.stats[4].rsUncorrectableCodewords, 4);
    // index numbers the delivered super frames without holes. The hole is reported by lostBefore
    // instead, on the first super frame after it.
    EXPECT_EQ(out.stats[6].index, 6);  // super frame 7, the seventh delivered
    for (std::size_t i = 0; i < out.stats.size(); ++i) {
        EXPECT_EQ(out.stats[i].lostBefore, i == 6 ? 1 : 0) << i;  // super frame 6 is missing
    }
    const SourceTotals& totals = opened.source->Totals();
    EXPECT_EQ(totals.etiGaps, 1);
    EXPECT_EQ(totals.etiLostFrames, 1);
    // Eight super frames take 40 ETI frames and one was dropped. The garbage prefix counts neither
    // as a frame nor as a gap.
    EXPECT_EQ(totals.etiFrames, 39);
    std::int64_t corrected = 0;
    std::int64_t uncorrectable = 0;
    // The totals must equal the sums over the delivered super frames, so no correction may be
    // counted without being reported in some frame's stats.
    for (const SuperFrameStats& stats : out.stats) {
        corrected += stats.rsCorrectedSymbols;
        uncorrectable += stats.rsUncorrectableCodewords;
    }
    EXPECT_EQ(totals.rsCorrectedSymbols, corrected);
    EXPECT_EQ(totals.rsUncorrectableCodewords, uncorrectable);
    EXPECT_EQ(totals.superFrames, 7);

    // With RS off the correctable super frames fail in the core too.
    SourceOptions off;
    off.rsEnabled = false;
    OpenResult raw = OpenSuperFrameSource(bytes, off);
    ASSERT_EQ(raw.error, OpenError::kOk);
    // Seven are still delivered, but now super frames 2 and 5 fail as well as 4, which leaves 7 -
    // 3 = 4 that parse.
    EXPECT_EQ(Drain(raw.source.get()).parsed, 4);
}

// Where super frames are missing, the next one delivered says how many: by the ETI frame counter
// and the sub-channel's 5-frame rhythm, or by the byte offsets in a super-frame file. A super
// frame that is delivered but fails its AUs is not missing.
TEST(SuperFrameSourceTest, MissingSuperFramesAreCountedBeforeTheNextOne) {
    StreamSettings settings;
    settings.s = 4;
    settings.auCount = 4;
    // One damaged stream of ten super frames and the losses expected from it. lostBefore is keyed
    // by position among the delivered super frames, not by the number in the original stream.
    struct Case {
        const char* name;
        InputFormat format;
        Damage damage;
        std::vector<int> brokenHeaders;  // super frames whose firecode is spoilt (files)
        std::map<std::size_t, std::int64_t> lostBefore;  // delivered index -> count, else 0
        std::size_t delivered;
    };
    Damage dropOne;
    dropOne.dropEtiFrames = {12};  // inside super frame 2
    Damage dropThree;
    // Super frame k spans frames 5k to 5k+4, so 10 hits super frame 2, 15 and 16 hit 3, 20 and 24
    // hit 4, and 41 hits 8. Losing two frames of the same super frame still counts as one lost.
    dropThree.dropEtiFrames = {10, 15, 16, 20, 24, 41};  // super frames 2, 3, 4 and 8
    Damage burst;
    burst.uncorrectableBurstEvery = 4;  // delivered, then rejected by the AU CRCs
    // For the four-loss case super frames 0, 1, 5, 6, 7 and 9 are delivered. Super frame 5 has
    // delivered index 2 and reports the three before it; super frame 9 has index 5 and reports
    // one. The burst case expects no loss, since its super frames arrive even though their
    // contents are bad.
    const Case cases[] = {
        {"ETI, one frame dropped", InputFormat::kEti, dropOne, {}, {{2, 1}}, 9},
        {"ETI, frames of four super frames dropped",
         InputFormat::kEti,
         dropThree,
         {},
         {{2, 3}, {5, 1}},
         6},
        {"ETI, uncorrectable bursts", InputFormat::kEti, burst, {}, {}, 10},
        {"dabp, two headers spoilt", InputFormat::kRsSuperFrames, {}, {3, 4}, {{3, 2}}, 8},
        {"sf, one header spoilt", InputFormat::kPlainSuperFrames, {}, {6}, {{6, 1}}, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes;
        if (c.format == InputFormat::kEti) {
            bytes = MakeEtiEnsemble(DefaultEnsemble({settings}), 10, c.damage, 3);
        } else {
            const bool rs = c.format == InputFormat::kRsSuperFrames;
            bytes = MakeSuperFrameFile(settings, 10, rs, c.damage, 3);
            // Distance between super frames in the file: 480 bytes with parity and 440 without for
            // s 4. The third broken header of a count from zero, number 3 with RS, therefore
            // starts at byte 1440.
            const std::size_t frameBytes = (rs ? 120 : 110) * settings.s;
            for (const int broken : c.brokenHeaders) {
                // Inverting both bytes changes all 16 bits of the firecode, so the header check
                // fails while the super frame keeps its place and length in the file.
                bytes[broken * frameBytes] ^= 0xFF;
                bytes[broken * frameBytes + 1] ^= 0xFF;
            }
        }
        SourceOptions options;
        options.format = c.format;
        options.bitrateKbps = c.format == InputFormat::kEti ? 0 : 8 * settings.s;
        options.rsEnabled = false;  // a spoilt firecode stays spoilt
        OpenResult opened = OpenSuperFrameSource(bytes, options);
        ASSERT_EQ(opened.error, OpenError::kOk) << opened.message;
        // The second pass guards the loss tracking across Rewind. If the position of the last
        // delivered super frame survived it, the first one of the new pass could report a false
        // loss; no case expects a loss at index 0.
        for (int pass = 0; pass < 2; ++pass) {  // the same after a rewind
            const Drained out = Drain(opened.source.get());
            ASSERT_EQ(out.stats.size(), c.delivered);
            for (std::size_t i = 0; i < out.stats.size(); ++i) {
                const auto expected = c.lostBefore.count(i) != 0 ? c.lostBefore.at(i) : 0;
                EXPECT_EQ(out.stats[i].lostBefore, expected) << "delivered " << i;
            }
            ASSERT_TRUE(opened.source->Rewind());
        }
    }
}

// Firecode failures are super frames a locked stream lost, not positions the search passed over.
TEST(SuperFrameSourceTest, FirecodeFailuresCountLostSuperFramesNotSearchPositions) {
    StreamSettings settings;
    settings.s = 4;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::int64_t superFrames;
        std::int64_t firecodeFailures;
        bool searched;  // windows refused while searching
    };
    Damage twoFramesLost;
    // Frames 2 to 4 of the first super frame remain, so the search meets starting points that are
    // not the beginning of a super frame. The other seven super frames are whole and are
    // delivered.
    twoFramesLost.dropEtiFrames = {0, 1};  // the first super frame begins before the recording
    const auto dabp = MakeSuperFrameFile(settings, 8, true, {}, 6);
    auto broken = dabp;
    // With s 4 the codewords are interleaved byte by byte, so 100 bytes in a row spoil up to 25
    // symbols in each of the four. That is far over the five RS can correct, which matters here
    // because error correction is on.
    std::fill_n(broken.begin() + 3 * 480, 100, 0x33);  // super frame 3: header beyond repair
    std::vector<std::uint8_t> eti =
        MakeEtiEnsemble(DefaultEnsemble({settings}), 8, twoFramesLost, 6);
    // In the second case each super frame is 480 bytes, so offset 500 lies 20 bytes into super
    // frame 1. Its remainder is passed over and super frames 2 to 7 give the six expected.
    const Case cases[] = {
        {"ETI starting inside a super frame", eti, 7, 0, true},
        {"RS file starting inside a super frame", {dabp.begin() + 500, dabp.end()}, 6, 0, false},
        {"RS file with one header destroyed", broken, 7, 1, false},
    };
    for (const Case& c : cases) {
        OpenResult opened = OpenSuperFrameSource(c.bytes, {});
        ASSERT_EQ(opened.error, OpenError::kOk) << c.what << ": " << opened.message;
        // The frames are not needed, but the source has to be read to the end before its totals
        // are complete.
        Drain(opened.source.get());
        const SourceTotals& totals = opened.source->Totals();
        EXPECT_EQ(totals.superFrames, c.superFrames) << c.what;
        EXPECT_EQ(totals.firecodeFailures, c.firecodeFailures) << c.what;
        // Here one bad header means one loss of sync, so both counters have the same expected
        // value.
        EXPECT_EQ(totals.superFrameSyncLosses, c.firecodeFailures) << c.what;
        EXPECT_EQ(totals.syncSearchWindows > 0, c.searched) << c.what;
    }
}

// With no option set, the service with the lowest SId is taken, not the first one in the ensemble
// or the lowest sub-channel number.
TEST(SuperFrameSourceTest, ChoosesTheServiceAsAsked) {
    StreamSettings a;
    a.s = 2;
    StreamSettings b;
    b.s = 4;
    b.auCount = 4;
    EnsembleSettings ensemble = DefaultEnsemble({a, b});
    // The first service keeps sub-channel 1 but now has a higher SId than the second, 0xF002. This
    // makes SId order differ from sub-channel order, so the default choice must be sub-channel 2.
    ensemble.services[0].serviceId = 0xF200;  // listed second by SId
    const auto bytes = MakeEtiEnsemble(ensemble, 3, {}, 6);
    struct Case {
        SourceOptions options;
        int subchannel;
    };
    SourceOptions none;
    SourceOptions bySubchannel;
    bySubchannel.subchannelId = 1;
    SourceOptions bySid;
    bySid.serviceId = 0xF200;
    SourceOptions byLabel;
    byLabel.serviceLabel = "Korvo 2  ";  // as padded on air
    const Case cases[] = {{none, 2}, {bySubchannel, 1}, {bySid, 1}, {byLabel, 2}};
    for (const Case& c : cases) {
        OpenResult opened = OpenSuperFrameSource(bytes, c.options);
        ASSERT_EQ(opened.error, OpenError::kOk) << opened.message;
        EXPECT_EQ(opened.source->Info().subchannelId, c.subchannel);
        EXPECT_EQ(Drain(opened.source.get()).parsed, 3);
    }
    EnsembleListing listing;
    std::string message;
    ASSERT_EQ(ListServices(bytes, &listing, &message), OpenError::kOk);
    ASSERT_EQ(listing.services.size(), 2u);
    // The listing is sorted by SId, so the second service comes first. Its s of 4 gives the 32
    // kbit/s checked next.
    EXPECT_EQ(listing.services[0].serviceId, 0xF002u);
    EXPECT_EQ(listing.services[0].bitrateKbps, 32);
    EXPECT_EQ(listing.services[1].label, "Korvo 1");
    EXPECT_TRUE(listing.services[1].dabPlus);
}

// A label is found as a user types it: in any case, with spaces around it, or by its short label
// (the characters the FIG 1 flags mark). A service's own label beats another's short label; a
// label that still names two services is refused, naming both.
TEST(SuperFrameSourceTest, LabelsMatchInAnyCaseAndByTheirShortLabel) {
    StreamSettings settings;
    settings.s = 1;
    EnsembleSettings ensemble = DefaultEnsemble({settings, settings, settings, settings, settings});
    // The flags are read from the highest bit down: bit 15 marks the first character and bit 0 the
    // sixteenth. In 0x8010 bits 15 and 4 are set, which marks characters 1 and 12; 0xF800 marks
    // the first five.
    const std::pair<const char*, std::uint16_t> labels[] = {
        {"Korvo Pop", 0xF800},               // short label "Korvo"
        {"Korvo Rock", 0xF800},              // "Korvo" too
        {"\u00D6sterreich 1", 0x8010},       // "Oe1": the first and the twelfth character
        {"\u00D61", 0xC000},                 // its own label is that short label
        {"\u0141\u00F3d\u017A FM", 0xF000},  // Latin Extended-A
    };
    for (std::size_t i = 0; i < ensemble.services.size(); ++i) {
        ensemble.services[i].label = labels[i].first;
        ensemble.services[i].shortLabelFlags = labels[i].second;
    }
    const auto bytes = MakeEtiEnsemble(ensemble, 2, {}, 8);
    // words lists pieces that the message must contain, so the wording around them may change
    // without breaking the test.
    struct Case {
        const char* wanted;
        int subchannel;  // 0: refused
        OpenError error;
        std::vector<const char*> words;
    };
    // The fourth query matches service 4 by its own label and service 3 by its short label, and
    // must open 4. "KORVO" is nobody's full label and the short label of two services, so it is
    // refused. Upper and lower case must also match outside ASCII. A label of spaces alone is an
    // unknown service, not a request for the default one.
    const Case cases[] = {
        {"kORVO pop ", 1, OpenError::kOk, {}},
        {"  korvo rock", 2, OpenError::kOk, {}},
        {"\u00F6STERREICH 1", 3, OpenError::kOk, {}},
        {"\u00F61", 4, OpenError::kOk, {}},
        {"\u0142\u00D3D\u0179 fm", 5, OpenError::kOk, {}},
        {"\u0142\u00D3D\u0179", 5, OpenError::kOk, {}},  // the short label
        {"KORVO",
         0,
         OpenError::kAmbiguousService,
         {"\"KORVO\" names 2 services", "Korvo Pop (SId 0xF001, sub-channel 1)",
          "Korvo Rock (SId 0xF002, sub-channel 2)", "SId or sub-channel"}},
        {"Korvo Jazz", 0, OpenError::kUnknownService, {"\"Korvo Jazz\""}},
        {"   ", 0, OpenError::kUnknownService, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wanted);
        SourceOptions options;
        options.serviceLabel = c.wanted;
        const OpenResult opened = OpenSuperFrameSource(bytes, options, "in.eti");
        ASSERT_EQ(opened.error, c.error) << opened.message;
        if (c.error == OpenError::kOk) {
            EXPECT_EQ(opened.source->Info().subchannelId, c.subchannel);
        }
        for (const char* word : c.words) {
            EXPECT_NE(opened.message.find(word), std::string::npos) << opened.message;
        }
        // Messages stay on one line, also when they list several services.
        EXPECT_EQ(opened.message.find('\n'), std::string::npos);
    }
    EnsembleListing listing;
    std::string message;
    ASSERT_EQ(ListServices(bytes, &listing, &message), OpenError::kOk);
    ASSERT_EQ(listing.services.size(), 5u);
    // The SIds rise with the position in the ensemble, so listing indexes 0 and 2 are the first
    // and third services configured above.
    EXPECT_EQ(listing.services[0].shortLabel, "Korvo");
    EXPECT_EQ(listing.services[2].shortLabel, "\u00D61");
}

// Runs through the four values of mid, and once without the FIC, where no service information
// exists and the source must find a usable sub-channel by trying them.
TEST(SuperFrameSourceTest, EveryModeAndAnEnsembleWithoutFic) {
    StreamSettings a;
    a.s = 3;
    StreamSettings b;
    b.s = 5;
    b.auCount = 6;
    struct Case {
        std::uint8_t mid;
        bool fic;
        const char* label;  // of the service taken by default
    };
    const Case cases[] = {{1, true, "Korvo 1"},
                          {2, true, "Korvo 1"},
                          {3, true, "Korvo 1"},
                          {0, true, "Korvo 1"},
                          {1, false, ""}};
    for (const Case& c : cases) {
        EnsembleSettings ensemble = DefaultEnsemble({a, b});
        ensemble.mid = c.mid;
        ensemble.ficPresent = c.fic;
        ensemble.services[0].phase = 4;  // so that sub-channel 1 has only 2 super frames
        const auto bytes = MakeEtiEnsemble(ensemble, 2, {}, 3);
        OpenResult opened = OpenSuperFrameSource(bytes, {});
        ASSERT_EQ(opened.error, OpenError::kOk) << opened.message;
        // Without a FIC the sub-channels are tried in STC order: sub-channel 1 syncs first.
        EXPECT_EQ(opened.source->Info().subchannelId, 1) << int{c.mid};
        // With no FIC there is no label to report, so it is empty although the audio is found and
        // read normally.
        EXPECT_EQ(opened.source->Info().serviceLabel, c.label) << int{c.mid};
        EXPECT_EQ(Drain(opened.source.get()).parsed, 2) << int{c.mid};
        EnsembleListing listing;
        std::string message;
        // An ensemble without service information is not an error for ListServices: it succeeds
        // and returns an empty list.
        ASSERT_EQ(ListServices(bytes, &listing, &message), OpenError::kOk);
        EXPECT_EQ(listing.services.size(), c.fic ? 2u : 0u) << int{c.mid};
    }
}

// Each failure is checked for its error code, for a telling piece of the message and for the
// absence of a source. The pieces of text are part of the contract, so rewording a message may
// need a change here.
TEST(SuperFrameSourceTest, OpenErrorsSayWhatIsWrong) {
    StreamSettings settings;
    settings.s = 2;
    const auto eti = MakeEtiEnsemble(DefaultEnsemble({settings}), 2, {}, 1);
    const auto dabp = MakeSuperFrameFile(settings, 3, true, {}, 1);
    std::vector<std::uint8_t> noise(50000);
    // The fixed seed gives the same noise in each run, so the outcome cannot vary between runs by
    // a chance match of a sync pattern.
    std::mt19937 random(4);
    for (auto& b : noise) {
        b = static_cast<std::uint8_t>(random());
    }
    // An ensemble whose only sub-channel carries noise: four frames before its first super frame.
    EnsembleSettings late = DefaultEnsemble({settings});
    late.services[0].phase = 4;
    const auto noiseEti = MakeEtiEnsemble(late, 0, {}, 1);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        SourceOptions options;
        OpenError error;
        const char* words;  // a piece of the message
    };
    // Starts from default options and changes one of them, so each case differs from a plain open
    // in a single respect.
    auto with = [](auto change) {
        SourceOptions options;
        change(&options);
        return options;
    };
    // The bitrate cases separate three rules. 20 is in range but not a multiple of 8; 200 is a
    // multiple of 8 but over 192; 24 is valid in itself but does not fit this file, whose s of 2
    // means 16 kbit/s. Only the last gets as far as looking for super frames.
    const Case cases[] = {
        {"empty", {}, {}, OpenError::kEmptyInput, "empty"},
        {"noise", noise, {}, OpenError::kUnknownFormat, "neither ETI-NI nor"},
        {"noise as eti", noise, with([](SourceOptions* o) { o->format = InputFormat::kEti; }),
         OpenError::kUnknownFormat, "FSYNC"},
        {"noise as dabp", noise,
         with([](SourceOptions* o) { o->format = InputFormat::kRsSuperFrames; }),
         OpenError::kNoSuperFrameSync, "firecode"},
        {"dabp at the wrong bitrate", dabp, with([](SourceOptions* o) { o->bitrateKbps = 24; }),
         OpenError::kNoSuperFrameSync, "24 kbit/s"},
        {"bitrate off the grid", dabp, with([](SourceOptions* o) { o->bitrateKbps = 20; }),
         OpenError::kBadFrameSize, "20 kbit/s"},
        {"bitrate too high", dabp, with([](SourceOptions* o) { o->bitrateKbps = 200; }),
         OpenError::kBadFrameSize, "8 to 192"},
        {"unknown sub-channel", eti, with([](SourceOptions* o) { o->subchannelId = 9; }),
         OpenError::kUnknownSubchannel, "sub-channel 9"},
        {"unknown SId", eti, with([](SourceOptions* o) { o->serviceId = 0x1234; }),
         OpenError::kUnknownService, "0x1234"},
        {"unknown label", eti, with([](SourceOptions* o) { o->serviceLabel = "Nope"; }),
         OpenError::kUnknownService, "\"Nope\""},
        {"service for a file", dabp, with([](SourceOptions* o) { o->subchannelId = 1; }),
         OpenError::kInvalidOptions, "ETI-NI input only"},
        {"no super frames", noiseEti, {}, OpenError::kNoSuperFrameSync, "DAB+ super frames"},
    };
    for (const Case& c : cases) {
        // The last argument is the name given for input that comes from memory and so has no path.
        OpenResult opened = OpenSuperFrameSource(c.bytes, c.options, "in.bin");
        EXPECT_EQ(opened.error, c.error) << c.what;
        EXPECT_EQ(opened.source, nullptr) << c.what;
        EXPECT_NE(opened.message.find(c.words), std::string::npos)
            << c.what << ": " << opened.message;
        EXPECT_EQ(opened.message.find('\n'), std::string::npos) << c.what;
    }
    // Paths.
    EXPECT_EQ(OpenSuperFrameSource("/nonexistent/korvo.eti", {}).error, OpenError::kMissingInput);
    // A directory exists but cannot be read as a file, so it gets a different error from a missing
    // path.
    EXPECT_EQ(OpenSuperFrameSource("/tmp", {}).error, OpenError::kUnreadableInput);
    TempFile empty({});
    EXPECT_EQ(OpenSuperFrameSource(empty.Path(), {}).error, OpenError::kEmptyInput);
    EnsembleListing listing;
    std::string message;
    // A super-frame file carries no service information, so listing it is refused as the wrong
    // format and does not return an empty list.
    EXPECT_EQ(ListServices(dabp, &listing, &message), OpenError::kUnknownFormat);
}

// After the first super frame, reading must not touch the heap. The input includes repairable
// errors and, for ETI, a lost frame, so the correction and resynchronisation paths are held to the
// same rule as plain reading.
TEST(SuperFrameSourceTest, StreamingAllocatesNothing) {
    if (!KORVO_COUNT_ALLOCATIONS) {
        GTEST_SKIP() << "allocations are not counted under sanitizers";
    }
    StreamSettings settings;
    settings.s = 8;
    settings.auCount = 6;
    Damage damage;
    damage.correctableBurstEvery = 2;
    // Frame 51 lies in super frame 10, so the ETI stream delivers 19 of its 20 super frames. This
    // is why the count below is checked against 19 for all three kinds.
    damage.dropEtiFrames = {51};
    const auto eti = MakeEtiEnsemble(DefaultEnsemble({settings, settings}), 20, damage, 1);
    const auto dabp = MakeSuperFrameFile(settings, 20, true, damage, 1);
    TempFile file(dabp);
    for (int kind = 0; kind < 3; ++kind) {
        OpenResult opened = kind == 0   ? OpenSuperFrameSource(eti, {})
                            : kind == 1 ? OpenSuperFrameSource(dabp, {})
                                        : OpenSuperFrameSource(file.Path(), {});
        ASSERT_EQ(opened.error, OpenError::kOk) << opened.message;
        std::span<const std::uint8_t> frame;
        SuperFrameStats stats;
        // The first super frame is read before counting starts, which leaves room for buffers that
        // are set up while opening or on the first read. It is also why count starts at 1.
        ASSERT_EQ(opened.source->Next(&frame, &stats), ReadResult::kFrame);
        const long before = test::AllocationCount();
        int count = 1;
        while (opened.source->Next(&frame, &stats) == ReadResult::kFrame) {
            ++count;
        }
        const long during = test::AllocationCount() - before;
        EXPECT_EQ(during, 0) << "kind " << kind;
        EXPECT_GE(count, 19) << "kind " << kind;
    }
}

// A pipe cannot seek, so the bytes read to detect the format have to be kept and used again for
// the super frames. All four coming out shows that none were lost on the way.
TEST(SuperFrameSourceTest, PipeInputIsDetectedAndReadButNotRewound) {
    StreamSettings settings;
    settings.s = 4;
    const auto eti = MakeEtiEnsemble(DefaultEnsemble({settings}), 4, {}, 1);
    const auto dabp = MakeSuperFrameFile(settings, 4, true, {}, 1);
    for (const auto* bytes : {&eti, &dabp}) {
        // Written through a FIFO in pieces, as a receiver would pipe it in.
        for (std::size_t split : {std::size_t{1}, std::size_t{11}, bytes->size() / 2}) {
            // The process id keeps test processes running at the same time from using the same
            // FIFO. mkfifo fails if the path exists, so each round has to remove it at the end.
            const std::string path = "/tmp/korvo_input_fifo_" + std::to_string(::getpid());
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            // Opening a FIFO for writing waits until someone opens it for reading. The writer
            // therefore needs its own thread, while this one opens the reading end through
            // OpenSuperFrameSource.
            std::thread writer([&] {
                std::FILE* out = std::fopen(path.c_str(), "wb");
                std::fwrite(bytes->data(), 1, split, out);
                // Without the flush the first piece would stay in the stdio buffer and go out
                // together with the rest. The flush and the pause let the reader meet a short
                // first read of 1 or 11 bytes.
                std::fflush(out);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                std::fwrite(bytes->data() + split, 1, bytes->size() - split, out);
                std::fclose(out);
            });
            OpenResult opened = OpenSuperFrameSource(path, {});
            ASSERT_EQ(opened.error, OpenError::kOk) << opened.message;
            // The length of a pipe is not known in advance, and -1 says so.
            EXPECT_EQ(opened.source->Progress().totalBytes, -1);
            const Drained out = Drain(opened.source.get());
            EXPECT_EQ(out.frames.size(), 4u) << "split " << split;
            EXPECT_EQ(out.parsed, 4);
            EXPECT_FALSE(opened.source->Rewind());
            // The thread uses path and bytes by reference, so it has to finish before they go out
            // of scope and before the FIFO is removed.
            writer.join();
            std::filesystem::remove(path);
        }
    }
}

// Each format's name must parse back to the same format. For kAuto the variable already holds the
// expected value, so there only the return value proves anything.
TEST(SuperFrameSourceTest, InputFormatNames) {
    for (InputFormat f : {InputFormat::kAuto, InputFormat::kEti, InputFormat::kEdi,
                          InputFormat::kRsSuperFrames, InputFormat::kPlainSuperFrames}) {
        InputFormat parsed = InputFormat::kAuto;
        ASSERT_TRUE(ParseInputFormat(InputFormatName(f), &parsed));
        EXPECT_EQ(parsed, f);
    }
    // A name that is not recognised must leave the output as it was, so that a caller can keep a
    // default in it.
    InputFormat unchanged = InputFormat::kEti;
    EXPECT_FALSE(ParseInputFormat("mp2", &unchanged));
    EXPECT_EQ(unchanged, InputFormat::kEti);
}

// --- the recorded ensemble ----------------------------------------------------------------

class BroadcastFixtureTest : public ::testing::Test {
  protected:
    // A skip raised in SetUp also keeps the test body from running, so the tests below can use the
    // fixture without checking for it.
    void SetUp() override {
        if (!std::filesystem::exists(kFixture)) {
            GTEST_SKIP() << kFixture << " is absent: the recorded-broadcast tests need ../shared";
        }
    }
};

TEST_F(BroadcastFixtureTest, ServiceList) {
    EnsembleListing listing;
    std::string message;
    ASSERT_EQ(ListServices(kFixture, &listing, &message), OpenError::kOk) << message;
    EXPECT_EQ(listing.ensembleLabel, "MULTIPLEX R1");
    EXPECT_EQ(listing.ensembleId, 0x9200);
    struct Expected {
        std::uint32_t sid;
        const char* label;
        int subchannel;
        int bitrate;
    };
    // Ordered by SId, as the listing is, not by sub-channel: 0x9203 on sub-channel 3 comes before
    // 0x933A on sub-channel 2.
    const Expected expected[] = {
        {0x9201, "Slo 1 Prvi", 0, 128},     {0x9202, "Slo 2 Val 202", 1, 128},
        {0x9203, "Slo 3 ARS", 3, 128},      {0x933A, "Slo Int Radio SI", 2, 128},
        {0x940B, "Radio Antena", 8, 24},    {0x9414, "Radio Center Slo", 5, 72},
        {0x942F, "Radio Ognjisce", 4, 32},  {0x9436, "A-Radio", 12, 24},
        {0x9442, "Radio 1 DAB", 7, 48},     {0x9459, "Radio 2", 9, 24},
        {0x945B, "Radio BOB", 10, 24},      {0x9462, "Glasbeni Radio", 15, 32},
        {0x9516, "Rock Radio Slo", 11, 72},
    };
    // This has to stop the test on a mismatch, because the loop indexes the listing up to the
    // expected size.
    ASSERT_EQ(listing.services.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(listing.services[i].serviceId, expected[i].sid);
        EXPECT_EQ(listing.services[i].label, expected[i].label);
        EXPECT_EQ(listing.services[i].subchannelId, expected[i].subchannel);
        EXPECT_EQ(listing.services[i].bitrateKbps, expected[i].bitrate);
        // Holds for sub-channel 12 too, although opening it below finds no super frames. The flag
        // therefore does not promise that the audio can be read.
        EXPECT_TRUE(listing.services[i].dabPlus);
    }
}

// Each sub-channel is read with error correction on and off. The difference between the two runs
// shows that the damage in sub-channels 8, 9 and 10 is real and is repaired by RS.
TEST_F(BroadcastFixtureTest, EveryDabPlusSubchannelYieldsTenGoodSuperFrames) {
    // sub-channel -> s; those with one damaged super frame as received.
    const std::map<int, int> subchannels = {{0, 16}, {1, 16}, {2, 16}, {3, 16}, {4, 4},  {5, 9},
                                            {7, 6},  {8, 3},  {9, 3},  {10, 3}, {11, 9}, {15, 4}};
    const auto bytes = ReadFile(kFixture);
    for (const auto& [id, s] : subchannels) {
        const bool damaged = id == 8 || id == 9 || id == 10;
        for (bool rs : {true, false}) {
            SourceOptions options;
            options.subchannelId = id;
            options.rsEnabled = rs;
            OpenResult opened = OpenSuperFrameSource(bytes, options);
            ASSERT_EQ(opened.error, OpenError::kOk) << opened.message;
            EXPECT_EQ(opened.source->Info().s, s);
            const Drained out = Drain(opened.source.get());
            ASSERT_EQ(out.frames.size(), 10u) << "sub-channel " << id;
            std::int64_t corrected = 0;
            for (const SuperFrameStats& stats : out.stats) {
                corrected += stats.rsCorrectedSymbols;
                EXPECT_EQ(stats.rsUncorrectableCodewords, 0);
            }
            if (rs) {
                EXPECT_EQ(out.parsed, 10) << "sub-channel " << id;
                EXPECT_EQ(corrected > 0, damaged) << "sub-channel " << id;
                // The reception errors are tiny, at most two symbols over all ten super frames. A
                // larger number would point to false corrections.
                EXPECT_LE(corrected, 2);
            } else {
                // Without RS the one damaged super frame is still delivered, so ten frames come
                // out, but the parser accepts only nine.
                EXPECT_EQ(out.parsed, damaged ? 9 : 10) << "sub-channel " << id;
                EXPECT_EQ(corrected, 0);
            }
            const SourceTotals& totals = opened.source->Totals();
            // These describe the ETI stream and not the chosen sub-channel, so they are the same
            // for each sub-channel and RS setting: 58 frames present and one missing between them.
            EXPECT_EQ(totals.etiFrames, 58);
            EXPECT_EQ(totals.etiGaps, 1);  // FCT 178 -> 180
            EXPECT_EQ(totals.etiLostFrames, 1);
            EXPECT_EQ(totals.etiHeaderCrcErrors, 0);
            EXPECT_EQ(totals.etiMstCrcErrors, 0);
        }
    }
}

// These sub-channels exist in the ensemble, so the error is the missing super-frame sync and not
// kUnknownSubchannel.
TEST_F(BroadcastFixtureTest, SubchannelsWithoutSuperFramesAreRefused) {
    for (int id : {6, 12, 13}) {
        SourceOptions options;
        options.subchannelId = id;
        EXPECT_EQ(OpenSuperFrameSource(kFixture, options).error, OpenError::kNoSuperFrameSync);
    }
    // Without a choice the first DAB+ service by SId is taken.
    OpenResult opened = OpenSuperFrameSource(kFixture, {});
    ASSERT_EQ(opened.error, OpenError::kOk);
    EXPECT_EQ(opened.source->Info().serviceLabel, "Slo 1 Prvi");
    EXPECT_EQ(opened.source->Info().layout.auCount, 6);
}

TEST_F(BroadcastFixtureTest, RepeatedRecordingKeepsGoing) {
    // Three copies back to back: the FCT jumps back to 176 at each seam, further than a loss
    // (a discontinuity, no time for it), and every super frame of each copy still comes out.
    const auto once = ReadFile(kFixture);
    std::vector<std::uint8_t> thrice;
    // One copy covers 59 counter values, 176 to 234, with one frame missing. The counter runs
    // modulo 250, so a seam from 234 to 176 looks like a step of 192 forward, which must be taken
    // as a break and not as 191 lost frames.
    for (int i = 0; i < 3; ++i) {
        thrice.insert(thrice.end(), once.begin(), once.end());
    }
    SourceOptions options;
    options.subchannelId = 9;
    OpenResult opened = OpenSuperFrameSource(thrice, options);
    ASSERT_EQ(opened.error, OpenError::kOk);
    const Drained out = Drain(opened.source.get());
    EXPECT_EQ(out.frames.size(), 30u);
    // Sub-channel 9 has a damaged super frame in each copy, so all thirty parse only because error
    // correction is on.
    EXPECT_EQ(out.parsed, 30);
    EXPECT_EQ(opened.source->Totals().etiGaps, 3);  // the frame each copy lacks
    EXPECT_EQ(opened.source->Totals().etiDiscontinuities, 2);
    // Neither the seams nor the frame missing near the start of each copy may be reported as lost
    // super frames.
    for (const SuperFrameStats& stats : out.stats) {
        EXPECT_EQ(stats.lostBefore, 0);
    }
}

// The totals' counts, read and written by their place in the struct: every field is a 64-bit
// count, so a test that walks them needs no list that a new field could be missing from.
template <typename Counts>
std::vector<std::int64_t> CountsOf(const Counts& counts) {
    // memcpy is valid only for trivially copyable types, and the size check makes the division
    // below exact. A field of another type would still be read as part of a 64-bit number, so the
    // structs must hold 64-bit counts only.
    static_assert(std::is_trivially_copyable_v<Counts> &&
                  sizeof(Counts) % sizeof(std::int64_t) == 0);
    std::vector<std::int64_t> values(sizeof(Counts) / sizeof(std::int64_t));
    std::memcpy(values.data(), &counts, sizeof(Counts));
    return values;
}

template <typename Counts>
Counts CountsFrom(const std::vector<std::int64_t>& values) {
    Counts counts;
    // A shorter vector would make the copy read past its end. EXPECT is used because the fatal
    // ASSERT form works only in functions that return void.
    EXPECT_EQ(values.size() * sizeof(std::int64_t), sizeof(Counts));
    // Trivially copyable: its bytes may be written whole (the cast quiets a warning about its
    // default member initialisers).
    std::memcpy(static_cast<void*>(&counts), values.data(), sizeof(Counts));
    return counts;
}

// Distinct values 1, 2, 3, ... for each count of a struct.
template <typename Counts>
Counts Numbered(std::int64_t first = 1) {
    // With the default start no value is 0, so a 0 found later in a result means that the field
    // was never written. The distinct values also show which source field a result came from.
    std::vector<std::int64_t> values(sizeof(Counts) / sizeof(std::int64_t));
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = first + static_cast<std::int64_t>(i);
    }
    return CountsFrom<Counts>(values);
}

// The cut frame's byte count describes the present state rather than something that adds up, so
// TotalsSince must pass it through from the newer totals.
TEST(SourceTotalsTest, TotalsSinceSubtractsEveryCountButTheCutFrame) {
    const std::vector<std::int64_t> now = CountsOf(Numbered<SourceTotals>(1000));
    std::vector<std::int64_t> since(now.size());
    for (std::size_t i = 0; i < since.size(); ++i) {
        // The older values grow three times as fast as the newer ones, so the difference is 999 -
        // 2i: for count 2 it is 1002 - 7 = 995. Subtracting the count of a neighbouring field
        // would give another number and fail.
        since[i] = 3 * static_cast<std::int64_t>(i) + 1;
    }
    const std::vector<std::int64_t> got =
        CountsOf(TotalsSince(CountsFrom<SourceTotals>(now), CountsFrom<SourceTotals>(since)));
    const std::size_t cutFrame = offsetof(SourceTotals, etiCutFrameBytes) / sizeof(std::int64_t);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], i == cutFrame ? now[i] : now[i] - since[i]) << "count " << i;
    }
}

// Each count given lands in a field of its own; only the ones named are left out.
template <typename To, typename From, typename Copy>
void ExpectEveryCountTaken(Copy copy, std::vector<std::int64_t> leftOut) {
    // leftOut holds values, not positions; since numbering starts at 1, the field at index 4 has
    // the value 5. A forgotten count is absent from taken, and one copied into two fields appears
    // twice, so either makes the comparison fail.
    const From from = Numbered<From>();
    To to{};
    copy(from, &to);
    std::vector<std::int64_t> taken;
    // Fields that exist only in the target stay 0 and are ignored here, so To may have more counts
    // than From.
    for (std::int64_t value : CountsOf(to)) {
        if (value != 0) {
            taken.push_back(value);
        }
    }
    std::vector<std::int64_t> expected;
    for (std::int64_t value : CountsOf(from)) {
        if (std::find(leftOut.begin(), leftOut.end(), value) == leftOut.end()) {
            expected.push_back(value);
        }
    }
    // The two structs may order their fields differently, so only the set of values matters.
    // expected needs no sorting, because Numbered rises from field to field.
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, expected);
}

TEST(SourceTotalsTest, CopyEtiCountersTakesEveryCountIntoEitherTotals) {
    // Looks up the number given to skippedBytes through its offset, so the test stays right when
    // fields are added or moved. It is the single count that CopyEtiCounters is expected not to
    // carry over.
    const std::int64_t skipped = CountsOf(
        Numbered<EtiCounters>())[offsetof(EtiCounters, skippedBytes) / sizeof(std::int64_t)];
    // The lambda's pointer type selects the CopyEtiCounters for that target, as a bare function
    // name would not say which one is meant.
    ExpectEveryCountTaken<SourceTotals, EtiCounters>(
        [](const EtiCounters& c, SourceTotals* t) { CopyEtiCounters(c, t); }, {skipped});
    ExpectEveryCountTaken<MpegSourceTotals, EtiCounters>(
        [](const EtiCounters& c, MpegSourceTotals* t) { CopyEtiCounters(c, t); }, {skipped});
}

// A 0 would mean a field that EdiTotalsOf forgot, and a repeated value two fields filled from the
// same counter. The test does not say which counter belongs in which field.
TEST(SourceTotalsTest, EdiTotalsOfFillsEveryField) {
    const std::vector<std::int64_t> got = CountsOf(EdiTotalsOf(Numbered<EdiCounters>()));
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_NE(got[i], 0) << "EDI count " << i;
    }
    std::vector<std::int64_t> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    // Sorting brings equal values next to each other, so finding no equal neighbours proves that
    // all values differ.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

}  // namespace
}  // namespace korvo::input
