// End-to-end tests of korvo-split on streams that do not run on unchanged: super frames lost on
// the way (gaps keep their time in WAV and M4A), checked with ffprobe and FAAD2's player where
// they read the files.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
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

using korvo_test::kSplit;
const fs::path kFixture = korvo_test::Fixture("broadcast.eti");
constexpr auto* Tool = &korvo_test::FindTool;
constexpr auto* U32 = &korvo_test::LittleEndian32;

// The number after `key` in a tool's report ("Total samples:\t\t57600"); -1 when absent.
std::int64_t NumberAfter(const std::string& text, const std::string& key) {
    const std::size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + key.size());
}

// `bytes` cut into `count` equal chunks, without those in `left`, joined again.
Bytes WithoutChunks(const Bytes& bytes, std::size_t count, const std::set<std::size_t>& left) {
    Bytes out;
    const std::size_t size = bytes.size() / count;
    for (std::size_t i = 0; i < count; ++i) {
        if (left.count(i) == 0) {
            out.insert(out.end(), bytes.begin() + i * size, bytes.begin() + (i + 1) * size);
        }
    }
    return out;
}

class StreamChanges : public korvo_test::ProgramTest {
  protected:
    StreamChanges() : ProgramTest("korvo_changes_") {}

    // korvo-split with `args`, by the graph or with --fast; expects success.
    nlohmann::json Split(std::vector<std::string> args, bool fast) {
        if (fast) {
            args.insert(args.begin(), "--fast");
        }
        args.insert(args.begin(), {"-q", "--stats", "-"});
        const auto r = Run(kSplit, args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        lastErr = r.err;
        return nlohmann::json::parse(r.out, nullptr, false);
    }
    // ffprobe's view of a file's container and its one stream.
    nlohmann::json Probe(const fs::path& file) {
        const auto r = Run(Tool("ffprobe"), {"-v", "error", "-show_format", "-show_streams", "-of",
                                             "json", file.string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return nlohmann::json::parse(r.out, nullptr, false);
    }

    std::string lastErr;
};

// 20 super frames of a 4-unit (32 kHz) stream, in an ETI recording that lacks the frames of
// super frame 5 and delivers super frames 6 and 13 with bursts RS cannot correct: three super
// frames lost, in two gaps. WAV and M4A last as long as the whole stream does (WAV with silence,
// M4A with its time line, as ffprobe and FAAD2 read it); raw and LOAS hold exactly what was
// delivered. --stats counts the lost time. Both drivers alike.
TEST_F(StreamChanges, GapsKeepTheirTimeInWavAndM4aAndLeaveRawAsDelivered) {
    korvo::input::StreamSettings silent;
    silent.auCount = 4;
    silent.s = 5;  // units of different sizes, which FAAD2's MP4 reader needs
    silent.payload = korvo::input::AuPayload::kSilentAac;
    korvo::input::StreamSettings noise = silent;
    noise.payload = korvo::input::AuPayload::kRandom;
    korvo::input::Damage damage;
    damage.dropEtiFrames = {27, 28};
    damage.uncorrectableBurstEvery = 7;
    const std::set<std::size_t> lost = {5, 6, 13};
    const auto write = [&](const char* name, const korvo::input::StreamSettings& settings,
                           const korvo::input::Damage& d) {
        WriteBytes(dir / name, korvo::input::MakeEtiEnsemble(
                                   korvo::input::DefaultEnsemble({settings}), 20, d, 4));
        return (dir / name).string();
    };
    const std::string whole = write("whole.eti", silent, {});
    const std::string damaged = write("damaged.eti", silent, damage);
    const std::string wholeNoise = write("whole_noise.eti", noise, {});
    const std::string damagedNoise = write("damaged_noise.eti", noise, damage);
    const std::string faad = Tool("faad");

    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "--fast" : "graph");
        // WAV: as many PCM frames as the whole stream gives.
        Split({"-o", (dir / "whole.wav").string(), whole}, fast);
        auto stats = Split({"-o", (dir / "damaged.wav").string(), damaged}, fast);
        const Bytes wholeWav = ReadBytes(dir / "whole.wav");
        const Bytes damagedWav = ReadBytes(dir / "damaged.wav");
        ASSERT_GT(wholeWav.size(), 80u);
        EXPECT_EQ(wholeWav.size(), 80u + 20 * 4 * 960 * 2);
        EXPECT_EQ(damagedWav.size(), wholeWav.size());
        EXPECT_EQ(U32(damagedWav, 76), damagedWav.size() - 80);
        EXPECT_EQ(stats["super_frames"]["accepted"], 17);
        // A burst may spoil the header too: that super frame is missing rather than rejected.
        EXPECT_EQ(stats["super_frames"]["rejected"].get<int>() +
                      stats["super_frames"]["missing"].get<int>(),
                  3);
        EXPECT_GE(stats["super_frames"]["missing"], 1);
        EXPECT_DOUBLE_EQ(stats["output"]["lost_seconds"].get<double>(), 3 * 0.12);
        EXPECT_DOUBLE_EQ(stats["output"]["duration_seconds"].get<double>(), 2.4);

        // M4A: the track's time is the whole stream's, to ffprobe and to FAAD2.
        Split({"-o", (dir / "whole.m4a").string(), whole}, fast);
        stats = Split({"-o", (dir / "damaged.m4a").string(), damaged}, fast);
        EXPECT_DOUBLE_EQ(stats["output"]["duration_seconds"].get<double>(), 2.4);
        EXPECT_EQ(stats["output"]["access_units"], 17 * 4);
        if (Tool("ffprobe").empty()) {
            ADD_FAILURE() << "ffprobe is not installed; scripts/deps installs it";
        } else {
            const auto probe = Probe(dir / "damaged.m4a");
            ASSERT_FALSE(probe.is_discarded());
            EXPECT_EQ(probe["format"]["duration"], "2.400000");
            EXPECT_EQ(probe["streams"][0]["duration_ts"], 20 * 4 * 960);
            EXPECT_EQ(probe["streams"][0]["nb_frames"], std::to_string(17 * 4));
            EXPECT_EQ(Probe(dir / "whole.m4a")["streams"][0]["duration_ts"], 20 * 4 * 960);
            // Through a pipe, fragmented: the sample after a gap starts that much later.
            const fs::path piped = dir / "piped.m4a";
            const auto r = Run("/bin/sh", {"-c", "'" + kSplit + "' -q " + (fast ? "--fast " : "") +
                                                     "--container m4a -o - '" + damaged +
                                                     "' | cat > '" + piped.string() + "'"});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(Probe(piped)["format"]["duration"], "2.400000");
        }
        if (!faad.empty()) {
            const auto info = Run(faad, {"-i", (dir / "damaged.m4a").string()});
            ASSERT_EQ(info.exitCode, 0) << info.err;
            EXPECT_NE(info.err.find("2.400 secs"), std::string::npos) << info.err;
            EXPECT_EQ(NumberAfter(info.err, "Total samples:"), 20 * 4 * 960) << info.err;
        }

        // Raw and LOAS: the delivered super frames' units, nothing for the lost ones.
        for (const char* container : {"raw", "loas"}) {
            SCOPED_TRACE(container);
            const fs::path wholeOut = dir / "whole.out";
            const fs::path damagedOut = dir / "damaged.out";
            Split({"--container", container, "-o", wholeOut.string(), wholeNoise}, fast);
            stats =
                Split({"--container", container, "-o", damagedOut.string(), damagedNoise}, fast);
            EXPECT_TRUE(ReadBytes(damagedOut) == WithoutChunks(ReadBytes(wholeOut), 20, lost));
            EXPECT_DOUBLE_EQ(stats["output"]["duration_seconds"].get<double>(), 17 * 0.12);
            EXPECT_DOUBLE_EQ(stats["output"]["lost_seconds"].get<double>(), 3 * 0.12);
        }
    }
    if (faad.empty()) {
        GTEST_SKIP() << "faad (FAAD2's player) is not installed; scripts/deps installs it";
    }
}

// The recording, one of its ETI frames cut out: sub-channel 0 (6 units of 48 kHz stereo AAC LC)
// loses the super frame that frame belonged to. The WAV keeps its length, and the audio after
// the gap lies where it lies in the whole recording's WAV, sample for sample; before the gap
// only the last unit differs (it fades out instead of leading into the lost one), and inside the
// gap all is silence but its last unit, where the first unit after it fades in.
TEST_F(StreamChanges, TheAudioAfterAGapStaysInPlace) {
    if (!fs::exists(kFixture)) {
        GTEST_SKIP() << "the recording " << kFixture << " is not present in this checkout";
    }
    Bytes cut = ReadBytes(kFixture);
    constexpr std::size_t kEtiFrame = 6144;
    constexpr std::size_t kDropped = 30;
    cut.erase(cut.begin() + kDropped * kEtiFrame, cut.begin() + (kDropped + 1) * kEtiFrame);
    WriteBytes(dir / "cut.eti", cut);
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "--fast" : "graph");
        Split({"-s", "0", "-o", (dir / "whole.wav").string(), kFixture.string()}, fast);
        const auto stats =
            Split({"-s", "0", "-o", (dir / "cut.wav").string(), (dir / "cut.eti").string()}, fast);
        EXPECT_EQ(stats["super_frames"]["accepted"], 9);
        EXPECT_EQ(stats["super_frames"]["missing"], 1);
        const Bytes whole = ReadBytes(dir / "whole.wav");
        const Bytes gapped = ReadBytes(dir / "cut.wav");
        ASSERT_EQ(gapped.size(), whole.size());
        ASSERT_EQ(whole.size(), 80u + 10 * 6 * 960 * 4);
        // Where the gap lies: the first PCM frame that differs, on a unit boundary.
        constexpr std::size_t kUnitBytes = 960 * 4;
        std::size_t first = 80;
        while (first < whole.size() && whole[first] == gapped[first]) {
            ++first;
        }
        ASSERT_LT(first, whole.size());
        const std::size_t gapStart = 80 + (first - 80) / kUnitBytes * kUnitBytes + kUnitBytes;
        ASSERT_EQ((gapStart - 80) % (6 * kUnitBytes), 0u) << "the gap starts on a super frame";
        const std::size_t gapEnd = gapStart + 6 * kUnitBytes;
        for (std::size_t at = gapStart; at < gapEnd - kUnitBytes; ++at) {
            ASSERT_EQ(gapped[at], 0) << "sound inside the gap at byte " << at;
        }
        EXPECT_TRUE(std::equal(whole.begin() + gapEnd, whole.end(), gapped.begin() + gapEnd));
    }
}

// The recorded multiplexer's ETI-NI, EDI AF and PFT, damaged the ways a network or a splice
// damages a stream: frames and packets twice, swapped, a stray far ahead, counters jumping (SEQ
// alone, or the whole stream back: a spliced recording), PFT fragments of another sender. The
// WAV holds the time that was sent and no more: nothing is lost, no jump becomes silence, and
// --stats counts what happened. Both drivers alike.
TEST_F(StreamChanges, CountersThatJumpCostNoTime) {
    const fs::path mux = fs::path(KORVO_FIXTURES_DIR) / "mux";
    if (!fs::exists(mux / "mux.eti")) {
        GTEST_SKIP() << "the recordings in " << mux << " are not present in this checkout";
    }
    using Units = std::vector<Bytes>;
    // A recording cut into its ETI frames.
    const auto etiFrames = [](const Bytes& bytes) {
        Units units;
        for (std::size_t at = 0; at + 6144 <= bytes.size(); at += 6144) {
            units.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                               bytes.begin() + static_cast<std::ptrdiff_t>(at + 6144));
        }
        return units;
    };
    const auto join = korvo_test::JoinUnits;
    // An AF packet with another SEQ (its CRC made again).
    const auto withSeq = [](const Bytes& packet, std::uint16_t seq) {
        return korvo::input::MakeAfPacket(
            seq, std::span(packet).subspan(
                     korvo::input::kAfHeaderBytes,
                     packet.size() - korvo::input::kAfHeaderBytes - korvo::input::kAfCrcBytes));
    };
    // The PFT fragments of packets [from, to), in the order of the file.
    const auto packetsOf = [](const Units& fragments, int from, int to) {
        Units out;
        for (const Bytes& f : fragments) {
            const int pseq = korvo_test::PftPseq(f);
            if (pseq >= from && pseq < to) {
                out.push_back(f);
            }
        }
        return out;
    };
    const Units eti = etiFrames(ReadBytes(mux / "mux.eti"));
    const Units af = korvo_test::EdiUnits(ReadBytes(mux / "mux-af.edi"));
    const Units pft = korvo_test::EdiUnits(ReadBytes(mux / "mux-pft.edi"));
    ASSERT_EQ(eti.size(), 500u);
    ASSERT_EQ(af.size(), 500u);

    struct Case {
        std::string what;
        Bytes input;
        double seconds;  // the WAV's length: 12 s sent, or what the splice holds
        const char* counter;
        int count;  // in the input section, or "edi" for the PFT counts
    };
    std::vector<Case> cases;
    for (const auto* units : {&eti, &af}) {
        const std::string form = units == &eti ? "ETI-NI: " : "AF: ";
        Units twice = *units;
        twice.insert(twice.begin() + 101, (*units)[100]);
        Units swapped = *units;
        std::swap(swapped[100], swapped[101]);
        Units back(units->begin(), units->begin() + 300);  // 7.2 s, then from 4.8 s again
        back.insert(back.end(), units->begin() + 200, units->end());
        Units spliced(units->begin(), units->begin() + 400);  // 9.6 s twice over
        spliced.insert(spliced.end(), units->begin(), units->begin() + 400);
        cases.push_back({form + "a frame twice", join(twice), 12.0, "duplicate_frames", 1});
        cases.push_back({form + "a swapped pair", join(swapped), 12.0, "reordered_frames", 1});
        cases.push_back({form + "a jump back", join(back), 14.4, "discontinuities", 1});
        cases.push_back({form + "spliced to itself", join(spliced), 19.2, "discontinuities", 1});
    }
    Units seqJump = af;
    seqJump[100] = withSeq(af[100], 100 + 30000);
    cases.push_back(
        {"AF: one packet's SEQ 30000 ahead", join(seqJump), 12.0, "discontinuities", 0});
    Units seqRandom = af;
    std::mt19937 random(3);
    for (int i = 0; i < 100; ++i) {
        const std::size_t at = 1 + random() % 499;
        seqRandom[at] = withSeq(af[at], static_cast<std::uint16_t>(random()));
    }
    cases.push_back(
        {"AF: SEQ at random in 100 packets", join(seqRandom), 12.0, "discontinuities", 0});
    // Further back than the reassembly's window: a sender that started over, not duplicates.
    Units pftBack = packetsOf(pft, 0, 300);
    const Units again = packetsOf(pft, 100, 500);
    pftBack.insert(pftBack.end(), again.begin(), again.end());
    cases.push_back({"PFT: a jump back", join(pftBack), 16.8, "discontinuities", 1});
    Units pftStrays;
    for (std::size_t i = 0; i < pft.size(); ++i) {
        pftStrays.push_back(pft[i]);
        if (i % 20 == 7) {
            const Bytes& other = pft[random() % pft.size()];
            pftStrays.push_back(korvo_test::PftWithPseq(
                other, static_cast<std::uint16_t>(korvo_test::PftPseq(other) + 20000)));
        }
    }
    cases.push_back({"PFT: another sender's fragments", join(pftStrays), 12.0, "pft_out_of_window",
                     static_cast<int>(pft.size() / 20)});

    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path input = dir / ("damaged" + std::to_string(++n));
        WriteBytes(input, c.input);
        for (const bool fast : {true, false}) {
            SCOPED_TRACE(fast ? "--fast" : "graph");
            const auto stats = Split({"-s", "1", "-o", (dir / "out.wav").string(), input}, fast);
            EXPECT_DOUBLE_EQ(stats["output"]["duration_seconds"].get<double>(), c.seconds);
            EXPECT_DOUBLE_EQ(stats["output"]["lost_seconds"].get<double>(), 0.0);
            EXPECT_EQ(stats["input"]["eti_gaps"], 0);
            const auto& section =
                std::string(c.counter) == "pft_out_of_window" ? stats["edi"] : stats["input"];
            EXPECT_EQ(section[c.counter], c.count);
            EXPECT_EQ(fs::file_size(dir / "out.wav"),
                      80 + static_cast<std::uintmax_t>(c.seconds * 48000 * 4 + 0.5));
            // One line on stderr for each discontinuity, despite -q.
            const auto lines = std::count(lastErr.begin(), lastErr.end(), '\n');
            EXPECT_EQ(lines, std::string(c.counter) == "discontinuities" ? c.count : 0) << lastErr;
        }
    }
}

}  // namespace

// The name korvo-split gives part `part` of the output `path`: "x.wav" -> "x.2.wav".
std::string PartName(const std::string& path, std::size_t part) {
    const fs::path p(path);
    return (p.parent_path() /
            (p.stem().string() + "." + std::to_string(part) + p.extension().string()))
        .string();
}

// Super frames of one layout, as korvo-gen writes them: silent units, at 48 kbit/s.
Bytes Stream(int units, bool stereo, bool ps, int superFrames, std::uint32_t seed) {
    korvo::input::StreamSettings settings;
    settings.auCount = units;
    settings.stereo = stereo;
    settings.ps = ps;
    settings.s = 6;
    settings.payload = korvo::input::AuPayload::kSilentAac;
    return korvo::input::MakeSuperFrameFile(settings, superFrames, true, {}, seed);
}

Bytes Joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Two korvo-gen streams back to back change the audio format at the seam. Every container goes
// on across it, and nothing is lost or doubled: raw and LOAS are the two streams' own outputs
// one after the other (the LOAS frames after the seam carry the new StreamMuxConfig), WAV and
// M4A are two files, each what the stream alone gives. One line on stderr says so despite -q,
// and --stats has the change. Both drivers give the same bytes.
TEST_F(StreamChanges, AFormatChangeGoesOnInTheSameOutputOrTheNextPart) {
    struct Part {
        int units;
        bool stereo;
        bool ps;
        int superFrames;
    };
    struct Case {
        const char* name;
        std::vector<Part> parts;
        std::vector<std::string> formats;  // of the changes, in the stderr lines
    };
    const Case cases[] = {
        {"2-unit HE-AAC, then 6-unit AAC LC",
         {{2, false, false, 10}, {6, true, false, 30}},
         {"48 kHz stereo, AAC LC, 6 access units per super frame"}},
        {"mono, stereo, mono",
         {{4, false, false, 4}, {4, true, false, 5}, {4, false, false, 3}},
         {"32 kHz stereo, AAC LC, 4 access units per super frame",
          "32 kHz mono, AAC LC, 4 access units per super frame"}},
        {"parametric stereo comes in",
         {{3, false, false, 6}, {3, false, true, 6}},
         {"48 kHz mono, HE-AAC v2 (SBR and PS), 3 access units per super frame"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> partInputs;
        Bytes all;
        int superFrames = 0;
        int units = 0;
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            const Part& p = c.parts[i];
            const Bytes bytes = Stream(p.units, p.stereo, p.ps, p.superFrames, 20 + i);
            partInputs.push_back((dir / ("part" + std::to_string(i) + ".dabp")).string());
            WriteBytes(partInputs.back(), bytes);
            all.insert(all.end(), bytes.begin(), bytes.end());
            superFrames += p.superFrames;
            units += p.superFrames * p.units;
        }
        const std::string input = (dir / "all.dabp").string();
        WriteBytes(input, all);

        for (const char* container : {"raw", "loas", "wav", "m4a"}) {
            SCOPED_TRACE(container);
            const bool parts = std::string(container) == "wav" || std::string(container) == "m4a";
            const std::string ext = std::string(".") + container;
            // The parts alone, each into its own file.
            std::vector<Bytes> alone;
            for (const std::string& part : partInputs) {
                Split({"-o", (dir / ("alone" + ext)).string(), part}, true);
                alone.push_back(ReadBytes(dir / ("alone" + ext)));
            }
            std::vector<Bytes> outputs[2];
            for (const bool fast : {true, false}) {
                SCOPED_TRACE(fast ? "--fast" : "graph");
                const std::string out =
                    (dir / (std::string(fast ? "fast" : "graph") + ext)).string();
                for (std::size_t part = 2; part <= 4; ++part) {
                    fs::remove(PartName(out, part));  // of the case before
                }
                const auto stats = Split({"-o", out, input}, fast);
                // One line per change, -q or not.
                std::vector<std::string> lines;
                for (std::size_t at = 0; at < lastErr.size();) {
                    const std::size_t end = lastErr.find('\n', at);
                    lines.push_back(lastErr.substr(at, end - at));
                    at = end == std::string::npos ? lastErr.size() : end + 1;
                }
                ASSERT_EQ(lines.size(), c.formats.size()) << lastErr;
                ASSERT_EQ(stats["changes"].size(), c.formats.size());
                int first = 0;
                for (std::size_t i = 0; i < c.formats.size(); ++i) {
                    first += c.parts[i].superFrames;
                    const std::string target = parts ? PartName(out, i + 2) : out;
                    char at[32];
                    std::snprintf(at, sizeof at, "%.1f s", first * 0.12);
                    EXPECT_EQ(lines[i], std::string("korvo-split: at ") + at +
                                            " the audio changes to " + c.formats[i] +
                                            "; continuing in " + target);
                    const auto& change = stats["changes"][i];
                    EXPECT_EQ(change["super_frame"], first);
                    EXPECT_EQ(change["output"], target);
                    EXPECT_EQ(change["format"]["layout"]["access_units_per_super_frame"],
                              c.parts[i + 1].units);
                    EXPECT_EQ(change["format"]["ps"], c.parts[i + 1].ps);
                }
                EXPECT_EQ(stats["super_frames"]["accepted"], superFrames);
                EXPECT_EQ(stats["output"]["access_units"], units);
                EXPECT_DOUBLE_EQ(stats["output"]["duration_seconds"].get<double>(),
                                 superFrames * 0.12);
                if (parts) {
                    for (std::size_t i = 0; i < alone.size(); ++i) {
                        outputs[fast].push_back(ReadBytes(i == 0 ? out : PartName(out, i + 1)));
                        EXPECT_TRUE(outputs[fast].back() == alone[i]) << "part " << i + 1;
                    }
                    EXPECT_FALSE(fs::exists(PartName(out, alone.size() + 1)));
                } else {
                    outputs[fast].push_back(ReadBytes(out));
                    Bytes joined;
                    for (const Bytes& part : alone) {
                        joined.insert(joined.end(), part.begin(), part.end());
                    }
                    EXPECT_TRUE(outputs[fast].back() == joined);
                }
            }
            EXPECT_TRUE(outputs[0] == outputs[1]);
        }
    }
    // Without -q the summary counts the change too (the last case's input: one change).
    const auto r =
        Run(kSplit, {"--fast", "-o", (dir / "summary.raw").string(), (dir / "all.dabp").string()});
    EXPECT_NE(r.err.find(" 0 rejected, 1 format change\n"), std::string::npos) << r.err;
}

// A change where no second file can follow stops the run with one line and status 1, and leaves
// what was written before it complete: a WAV or M4A to a pipe (WAV suggests --pcm), a part whose
// name is the statistics file.
TEST_F(StreamChanges, AChangeWithNowhereToGoIsReportedAndKeepsWhatWasWritten) {
    WriteBytes(dir / "in.dabp",
               Joined({Stream(2, false, false, 5, 1), Stream(6, true, false, 5, 2)}));
    const std::string in = (dir / "in.dabp").string();
    struct Case {
        const char* name;
        std::string command;  // for /bin/sh; its status is korvo-split's
        std::string message;
    };
    const std::string split = "'" + kSplit + "' -q ";
    const std::string piped = (dir / "piped").string();
    const Case cases[] = {
        {"WAV to a pipe",
         "{ " + split + "--container wav -o - '" + in + "'; echo $? > '" + piped +
             ".status'; } | cat > '" + piped + "'",
         "a WAV on stdout cannot go on in a second file; write to a regular file, or convert "
         "every part to one format with --pcm RATE:CHANNELS"},
        {"M4A to a pipe",
         "{ " + split + "--container m4a -o - '" + in + "'; echo $? > '" + piped +
             ".status'; } | cat > '" + piped + "'",
         "an M4A on stdout cannot go on in a second file; write to a regular file, or write "
         "LOAS, which carries the change"},
        {"the part is the statistics",
         split + "-o '" + (dir / "x.wav").string() + "' --stats '" + (dir / "x.2.wav").string() +
             "' '" + in + "'; echo $? > '" + piped + ".status'",
         "its next part " + (dir / "x.2.wav").string() + " is " + (dir / "x.2.wav").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* driver : {"--fast ", ""}) {
            SCOPED_TRACE(driver);
            std::string command = c.command;
            command.replace(command.find(" -q ") + 4, 0, driver);
            const auto r = Run("/bin/sh", {"-c", command});
            EXPECT_EQ(korvo_test::ReadText(piped + ".status"), "1\n");
            ASSERT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(r.err.rfind("korvo-split: ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            // What was written before the change is the first stream whole.
            const bool toFile = c.command.find("wav") != std::string::npos &&
                                c.command.find("--stats") != std::string::npos;
            const Bytes wav = ReadBytes(toFile ? dir / "x.wav" : fs::path(piped));
            if (c.command.find("m4a") == std::string::npos) {
                // A pipe's header has no room kept for RF64.
                EXPECT_EQ(wav.size(), (toFile ? 80u : 44u) + 5 * 2 * 1920 * 2);
            } else {
                EXPECT_NE(std::string(wav.begin(), wav.end()).find("moof"), std::string::npos);
            }
        }
    }
}

// With --pcm the WAV converts every part to one rate and channel count, so one file holds the
// whole run, exactly as long as its time: a part at that format already is the part's own WAV
// sample for sample, one at another rate is resampled (libsamplerate); gaps keep their time in
// it too. Both drivers alike.
TEST_F(StreamChanges, PcmGivesOneWavForAStreamThatChanges) {
    // 1.2 s of 32 kHz mono HE-AAC, then 3.6 s of 48 kHz stereo AAC LC.
    WriteBytes(dir / "first.dabp", Stream(2, false, false, 10, 1));
    WriteBytes(dir / "second.dabp", Stream(6, true, false, 30, 2));
    WriteBytes(dir / "all.dabp",
               Joined({ReadBytes(dir / "first.dabp"), ReadBytes(dir / "second.dabp")}));
    korvo::input::StreamSettings lc;
    lc.auCount = 4;
    lc.s = 5;
    lc.payload = korvo::input::AuPayload::kSilentAac;
    korvo::input::Damage drops;
    drops.dropEtiFrames = {27, 28, 52};  // super frames 5 and 10 of 20
    WriteBytes(dir / "gaps.eti",
               korvo::input::MakeEtiEnsemble(korvo::input::DefaultEnsemble({lc}), 20, drops, 4));
    Split({"-o", (dir / "second.wav").string(), (dir / "second.dabp").string()}, true);
    const Bytes second = ReadBytes(dir / "second.wav");

    Bytes outputs[2];
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "--fast" : "graph");
        const fs::path wav = dir / "all.wav";
        auto stats =
            Split({"--pcm", "48000:2", "-o", wav.string(), (dir / "all.dabp").string()}, fast);
        ASSERT_EQ(stats["changes"].size(), 1u);
        EXPECT_EQ(stats["changes"][0]["output"], wav.string());
        EXPECT_FALSE(fs::exists(dir / "all.2.wav"));
        outputs[fast] = ReadBytes(wav);
        const Bytes& all = outputs[fast];
        ASSERT_EQ(all.size(), 80u + 48000 * 4 * 48 / 10);  // 4.8 s of 48 kHz stereo
        EXPECT_EQ(U32(all, 60), 48000u);
        EXPECT_EQ(all[58], 2);
        EXPECT_EQ(U32(all, 76), all.size() - 80);
        EXPECT_DOUBLE_EQ(stats["output"]["duration_seconds"].get<double>(), 4.8);
        const std::size_t firstBytes = 48000 * 4 * 12 / 10;
        EXPECT_TRUE(std::equal(all.begin() + 80 + firstBytes, all.end(), second.begin() + 80,
                               second.end()));

        stats = Split({"--pcm", "44100:1", "-o", wav.string(), (dir / "gaps.eti").string()}, fast);
        const Bytes gapped = ReadBytes(wav);
        EXPECT_EQ(gapped.size(), 80u + 44100 * 2 * 24 / 10);  // the whole 2.4 s
        EXPECT_DOUBLE_EQ(stats["output"]["lost_seconds"].get<double>(), 2 * 0.12);
    }
    EXPECT_TRUE(outputs[0] == outputs[1]);
}
