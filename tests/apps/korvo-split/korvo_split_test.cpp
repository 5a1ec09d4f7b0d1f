// End-to-end tests of korvo-split: the built program on the recorded fixture and on streams
// from the synthetic generator.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/sinks/aac_decoder.h"
#include "host/sinks/audio_specific_config.h"
#include "input/gen/stream_generator.h"
#include "tests/apps/korvo-split/run_program.h"

using namespace korvo::host;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using korvo_test::ProgramResult;
using korvo_test::ReadBytes;
using korvo_test::RunProgram;
using korvo_test::WriteBytes;

using korvo_test::kSplit;
constexpr auto* U32 = &korvo_test::LittleEndian32;
const fs::path kFixture = korvo_test::Fixture("broadcast.eti");

class KorvoSplit : public korvo_test::ProgramTest {
  protected:
    KorvoSplit() : ProgramTest("korvo_split_") {}

    ProgramResult Split(std::vector<std::string> args, korvo_test::SpawnOptions options = {}) {
        return Run(kSplit, args, options);
    }
};

#define REQUIRE_FIXTURE()                                                                   \
    if (!fs::exists(kFixture)) {                                                            \
        GTEST_SKIP() << "the recording " << kFixture << " is not present in this checkout"; \
    }

struct Layout {
    int subchannel;
    int units;  // per super frame
    std::uint32_t rate;
    int channels;
    int frameLength;  // PCM frames per AU
};

// The DAB+ sub-channels of the fixture (see its README).
const Layout kFixtureLayouts[] = {
    {0, 6, 48000, 2, 960},   {1, 6, 48000, 2, 960},   {2, 6, 48000, 2, 960},
    {3, 6, 48000, 2, 960},   {4, 3, 48000, 1, 1920},  {5, 3, 48000, 2, 1920},
    {7, 3, 48000, 2, 1920},  {8, 2, 32000, 1, 1920},  {9, 2, 32000, 1, 1920},
    {10, 2, 32000, 1, 1920}, {11, 3, 48000, 2, 1920}, {15, 2, 32000, 1, 1920},
};

// Output format 3's configuration for a layout, as the splitter builds it.
Bytes Format3Config(const Layout& l) {
    const int outIndex = l.rate == 48000 ? 3 : 5;
    const bool sbr = l.frameLength == 1920;
    const int core = sbr ? outIndex + 3 : outIndex;
    if (!sbr) {
        return {static_cast<std::uint8_t>(2 << 3 | core >> 1),
                static_cast<std::uint8_t>((core & 1) << 7 | l.channels << 3 | 4)};
    }
    return {static_cast<std::uint8_t>(5 << 3 | core >> 1),
            static_cast<std::uint8_t>((core & 1) << 7 | l.channels << 3 | outIndex >> 1),
            static_cast<std::uint8_t>((outIndex & 1) << 7 | 0x0A), 0};
}

// Splits `units` (access units back to back) with FAAD2; returns the units decoded, -1 on error.
int DecodeAll(const Bytes& config, std::span<const std::uint8_t> units) {
    AacDecoder decoder;
    if (!decoder.Open(config)) {
        return -1;
    }
    int count = 0;
    while (!units.empty()) {
        AacDecoder::Frame frame;
        if (!decoder.Decode(units, frame)) {
            return -1;
        }
        units = units.subspan(frame.bytesConsumed);
        ++count;
    }
    return count;
}

TEST_F(KorvoSplit, GivesEveryDabPlusSubchannelOfTheRecordingWhole) {
    REQUIRE_FIXTURE();
    for (const Layout& l : kFixtureLayouts) {
        SCOPED_TRACE("sub-channel " + std::to_string(l.subchannel));
        const fs::path raw = dir / "out.raw";
        const auto r = Split({"--fast", "-q", "-s", std::to_string(l.subchannel), "-o",
                              raw.string(), "--stats", "-", kFixture.string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto stats = nlohmann::json::parse(r.out);
        EXPECT_EQ(stats["super_frames"]["accepted"], 10);
        EXPECT_EQ(stats["super_frames"]["rejected"], 0);
        EXPECT_EQ(stats["output"]["access_units"], 10 * l.units);
        EXPECT_DOUBLE_EQ(stats["output"]["duration_seconds"].get<double>(), 1.2);
        EXPECT_EQ(stats["format"]["sample_rate"], l.rate);
        EXPECT_EQ(stats["format"]["channels"], l.channels);
        EXPECT_EQ(stats["format"]["sbr"], l.frameLength == 1920);
        EXPECT_EQ(stats["format"]["layout"]["access_units_per_super_frame"], l.units);
        EXPECT_EQ(stats["input"]["eti_frames"], 58);
        EXPECT_EQ(stats["input"]["eti_gaps"], 1);
        const Bytes units = ReadBytes(raw);
        EXPECT_EQ(stats["output"]["bytes"], units.size());
        EXPECT_EQ(DecodeAll(Format3Config(l), units), 10 * l.units);
    }
}

TEST_F(KorvoSplit, WithoutCorrectionDropsTheDamagedSuperFrame) {
    REQUIRE_FIXTURE();
    for (const int subchannel : {8, 9, 10}) {
        const auto r = Split({"--fast", "-q", "--no-fec", "-s", std::to_string(subchannel), "-o",
                              (dir / "out.raw").string(), "--stats", "-", kFixture.string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto stats = nlohmann::json::parse(r.out);
        EXPECT_EQ(stats["super_frames"]["accepted"], 9) << subchannel;
        EXPECT_EQ(stats["super_frames"]["rejected"], 1) << subchannel;
    }
}

TEST_F(KorvoSplit, WritesWavWithTheStreamsRateChannelsAndLength) {
    REQUIRE_FIXTURE();
    for (const Layout& l : {kFixtureLayouts[0], kFixtureLayouts[4], kFixtureLayouts[8]}) {
        SCOPED_TRACE("sub-channel " + std::to_string(l.subchannel));
        const fs::path wav = dir / "out.wav";
        const auto r = Split({"--fast", "-q", "-s", std::to_string(l.subchannel), "-o",
                              wav.string(), kFixture.string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Bytes b = ReadBytes(wav);
        ASSERT_GE(b.size(), 80u);
        EXPECT_EQ(b[58], l.channels);
        EXPECT_EQ(U32(b, 60), l.rate);
        const std::uint64_t frames = 10ull * l.units * l.frameLength;  // 1.2 s of audio
        EXPECT_EQ(U32(b, 76), frames * l.channels * 2);
        EXPECT_EQ(b.size(), 80 + frames * l.channels * 2);
        EXPECT_EQ(U32(b, 4), b.size() - 8);
    }
}

// Reads a LOAS file written as one AU per AudioMuxElement and decodes every AU with FAAD2,
// configured from the StreamMuxConfig of the first frame. Returns the units decoded, -1 on error.
int DecodeLoas(const Bytes& loas) {
    std::size_t at = 0;
    AacDecoder decoder;
    int units = 0;
    while (at + 3 <= loas.size()) {
        if (loas[at] != 0x56 || (loas[at + 1] & 0xE0) != 0xE0) {
            return -1;
        }
        const std::size_t length = (loas[at + 1] & 0x1F) << 8 | loas[at + 2];
        if (at + 3 + length > loas.size()) {
            return -1;
        }
        const Bytes element(loas.begin() + at + 3, loas.begin() + at + 3 + length);
        auto bit = [&](std::size_t i) { return (element[i / 8] >> (7 - i % 8)) & 1; };
        auto bits = [&](std::size_t from, int n) {
            std::uint32_t v = 0;
            for (int i = 0; i < n; ++i) {
                v = v << 1 | bit(from + i);
            }
            return v;
        };
        // useSameStreamMux 0, audioMuxVersion 0, allStreamsSameTimeFraming 1, numSubFrames 0,
        // numProgram 0, numLayer 0: 16 bits 0 0 1 000000 0000 000.
        if (bits(0, 16) != 0x2000) {
            return -1;
        }
        Bytes asc(4);
        for (int i = 0; i < 32; ++i) {
            asc[i / 8] |= static_cast<std::uint8_t>(bit(16 + i) << (7 - i % 8));
        }
        AudioConfigInfo info;
        std::string error;
        if (!ParseAudioSpecificConfig(asc, info, error)) {
            return -1;
        }
        std::size_t pos = 16 + info.bitLength;
        if (bits(pos, 3) != 0 || bits(pos + 3, 8) != 0xFF || bits(pos + 11, 2) != 0) {
            return -1;
        }
        pos += 13;
        std::size_t unitLength = 0;
        for (std::uint32_t v = 255; v == 255; pos += 8) {
            v = bits(pos, 8);
            unitLength += v;
        }
        if (pos + unitLength * 8 > element.size() * 8) {
            return -1;
        }
        Bytes unit(unitLength);
        for (std::size_t i = 0; i < unitLength; ++i) {
            unit[i] = static_cast<std::uint8_t>(bits(pos + 8 * i, 8));
        }
        if (units == 0 && !decoder.Open(asc)) {
            return -1;
        }
        AacDecoder::Frame frame;
        if (!decoder.Decode(unit, frame) || frame.bytesConsumed != unit.size()) {
            return -1;
        }
        ++units;
        at += 3 + length;
    }
    return at == loas.size() ? units : -1;
}

TEST_F(KorvoSplit, WritesLoasThatFaad2Decodes) {
    REQUIRE_FIXTURE();
    for (const Layout& l : {kFixtureLayouts[0], kFixtureLayouts[4], kFixtureLayouts[8]}) {
        SCOPED_TRACE("sub-channel " + std::to_string(l.subchannel));
        const fs::path loas = dir / "out.latm";
        const auto r = Split({"--fast", "-q", "-s", std::to_string(l.subchannel), "-o",
                              loas.string(), kFixture.string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(DecodeLoas(ReadBytes(loas)), 10 * l.units);
    }
}

// The multiplexer's ensemble as ETI-NI, as EDI AF packets and as PFT fragments with FEC: every
// sub-channel gives the same LOAS bytes from each, detected or with -f edi.
TEST_F(KorvoSplit, EdiGivesTheSameAudioAsEtiNi) {
    const fs::path mux = fs::path(KORVO_FIXTURES_DIR) / "mux";
    if (!fs::exists(mux / "mux-pft.edi")) {
        GTEST_SKIP() << "the multiplexer recordings in " << mux << " are not present";
    }
    for (int subchannel = 1; subchannel <= 4; ++subchannel) {
        SCOPED_TRACE("sub-channel " + std::to_string(subchannel));
        const std::string s = std::to_string(subchannel);
        const fs::path eti = dir / ("eti" + s + ".loas");
        const auto reference =
            Split({"--fast", "-q", "-s", s, "-o", eti.string(), (mux / "mux.eti").string()});
        ASSERT_EQ(reference.exitCode, 0) << reference.err;
        ASSERT_FALSE(ReadBytes(eti).empty());
        for (const char* file : {"mux-af.edi", "mux-pft.edi"}) {
            for (const bool forced : {false, true}) {
                SCOPED_TRACE(std::string(file) + (forced ? ", -f edi" : ", detected"));
                const fs::path out = dir / ("edi" + s + ".loas");
                std::vector<std::string> args = {"--fast", "-q", "-s", s, "-o", out.string()};
                if (forced) {
                    args.insert(args.end(), {"-f", "edi"});
                }
                args.push_back((mux / file).string());
                const auto r = Split(args);
                ASSERT_EQ(r.exitCode, 0) << r.err;
                EXPECT_EQ(ReadBytes(out), ReadBytes(eti));
            }
        }
    }
}

// Stdout is read by a pipe, which needs to find where each unit ends: LOAS unless --container
// says raw. An .mp4 name writes the same file as .m4a.
TEST_F(KorvoSplit, StdoutIsLoasAndMp4IsM4a) {
    korvo::input::StreamSettings stream;
    stream.auCount = 3;
    stream.s = 5;
    stream.payload = korvo::input::AuPayload::kSilentAac;
    WriteBytes(dir / "in.dabp", korvo::input::MakeSuperFrameFile(stream, 6, true, {}, 21));
    const std::string in = (dir / "in.dabp").string();
    const auto loas = Split({"--fast", "-q", in});
    ASSERT_EQ(loas.exitCode, 0) << loas.err;
    EXPECT_EQ(DecodeLoas(Bytes(loas.out.begin(), loas.out.end())), 6 * 3);
    const auto latm = Split({"--fast", "-q", "-o", (dir / "out.latm").string(), in});
    ASSERT_EQ(latm.exitCode, 0) << latm.err;
    EXPECT_EQ(Bytes(loas.out.begin(), loas.out.end()), ReadBytes(dir / "out.latm"));

    const auto raw = Split({"--fast", "-q", "--container", "raw", "-o", "-", in});
    ASSERT_EQ(raw.exitCode, 0) << raw.err;
    const auto file = Split({"--fast", "-q", "-o", (dir / "out.aac").string(), in});
    ASSERT_EQ(file.exitCode, 0) << file.err;
    EXPECT_EQ(Bytes(raw.out.begin(), raw.out.end()), ReadBytes(dir / "out.aac"));

    for (const char* name : {"out.mp4", "out.m4a"}) {
        const auto r = Split({"--fast", "-q", "-o", (dir / name).string(), in});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    const Bytes mp4 = ReadBytes(dir / "out.mp4");
    ASSERT_GT(mp4.size(), 8u);
    EXPECT_EQ(std::string(mp4.begin() + 4, mp4.begin() + 8), "ftyp");
    EXPECT_EQ(mp4, ReadBytes(dir / "out.m4a"));
}

TEST_F(KorvoSplit, ListsTheServicesOfTheRecording) {
    REQUIRE_FIXTURE();
    const auto r = Split({"--list", kFixture.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("MULTIPLEX R1"), std::string::npos) << r.out;
    for (const char* line : {"Slo 1 Prvi", "0x9201", "Radio Ognjisce", "0x942F"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    EXPECT_GE(std::count(r.out.begin(), r.out.end(), '\n'), 12);
}

// --list --json: the recording's ensemble (country, time, offset) and every service with its
// protection and programme type; the data services apart, with their packet components.
TEST_F(KorvoSplit, ListsTheRecordingAsJson) {
    REQUIRE_FIXTURE();
    const auto r = Split({"--list", "--json", kFixture.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto listing = nlohmann::json::parse(r.out);
    EXPECT_EQ(listing["ensemble"]["label"], "MULTIPLEX R1");
    EXPECT_EQ(listing["ensemble"]["eid"], "0x9200");
    EXPECT_EQ(listing["ensemble"]["ecc"], "0xE4");
    EXPECT_EQ(listing["ensemble"]["lto_minutes"], 60);
    EXPECT_TRUE(listing["ensemble"]["utc"].get<std::string>().starts_with("2017-03-05T09:2"));
    ASSERT_EQ(listing["services"].size(), 13u);
    for (const auto& service : listing["services"]) {
        EXPECT_EQ(service["codec"], "DAB+") << service;
        EXPECT_TRUE(service["protection"].get<std::string>().starts_with("EEP ")) << service;
        EXPECT_FALSE(service["pty"].is_null()) << service;
    }
    EXPECT_EQ(listing["services"][1]["sid"], "0x9202");
    EXPECT_EQ(listing["services"][1]["pty"]["name"], "Varied");
    ASSERT_EQ(listing["data_services"].size(), 2u);
    EXPECT_EQ(listing["data_services"][0]["sid"], "0xE4910001");
    EXPECT_EQ(listing["data_services"][0]["components"][0]["mode"], "packet");
    EXPECT_EQ(listing["data_services"][0]["components"][0]["subchannel"], 13);
}

// The second ensemble on the air covers every protection form, a DAB service, a programme type
// with a language, packet data and the time.
TEST_F(KorvoSplit, ListsEveryProtectionAndTheTimeOfTheSecondEnsemble) {
    const fs::path lab2 = fs::path(KORVO_FIXTURES_DIR) / "rf" / "lab2.eti";
    if (!fs::exists(lab2)) {
        GTEST_SKIP() << "the ensemble " << lab2 << " is not present in this checkout";
    }
    const auto r = Split({"--list", "--json", lab2.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto listing = nlohmann::json::parse(r.out);
    EXPECT_EQ(listing["ensemble"]["short_label"], "LabTwo");
    EXPECT_EQ(listing["ensemble"]["ecc"], "0xE1");
    EXPECT_TRUE(listing["ensemble"]["utc"].get<std::string>().starts_with("2026-12-31T23:28:"));
    EXPECT_TRUE(listing["ensemble"]["local"].get<std::string>().starts_with("2027-01-01T00:28:"));
    std::vector<std::string> protections;
    for (const auto& service : listing["services"]) {
        protections.push_back(service["protection"]);
    }
    EXPECT_EQ(protections, (std::vector<std::string>{"EEP 1-A", "EEP 2-A", "EEP 4-A", "EEP 2-B",
                                                     "UEP 3", "EEP 3-A"}));
    EXPECT_EQ(listing["services"][4]["codec"], "DAB");
    EXPECT_EQ(listing["services"][5]["pty"]["code"], 10);
    EXPECT_EQ(listing["services"][5]["language"], "0x09");
    ASSERT_EQ(listing["data_services"].size(), 1u);
    EXPECT_EQ(listing["data_services"][0]["sid"], "0xE14B0007");
    EXPECT_EQ(listing["data_services"][0]["components"][0]["packet_address"], 1);
    EXPECT_EQ(listing["data_services"][0]["components"][0]["type"], 5);

    const auto plain = Split({"--list", lab2.string()});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    for (const char* text : {"ECC 0xE1", "LTO +01:00", "UEP 3", "Pop Music", "Kilo Data"}) {
        EXPECT_NE(plain.out.find(text), std::string::npos) << text << "\n" << plain.out;
    }
}

// The help says what the program takes: both kinds of service, either ensemble input for the
// choice of one, every container, and the "=" that --dls and --slides take their value after.
TEST_F(KorvoSplit, HelpNamesWhatTheProgramTakes) {
    const auto r = Split({"--help"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string first = r.out.substr(0, r.out.find('\n'));
    EXPECT_NE(first.find("DAB+ and DAB services"), std::string::npos) << first;
    EXPECT_NE(first.find("MP2"), std::string::npos) << first;
    for (const char* text : {"ETI or EDI: the sub-channel", "ETI or EDI: the service",
                             "{raw,wav,loas,m4a,mp2}", "--dls [=FILE]", "--slides [=DIR]"}) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
    EXPECT_EQ(r.out.find("ETI: "), std::string::npos) << r.out;
}

// The recording's services are found as their listeners call them: by the short label its FIC
// marks ("Prvi" of "Slo 1 Prvi"), in any case.
TEST_F(KorvoSplit, FindsARecordedServiceByItsShortLabel) {
    REQUIRE_FIXTURE();
    for (const char* wanted : {"PRVI", " prvi ", "slo 1 prvi"}) {
        SCOPED_TRACE(wanted);
        const auto r = Split({"--fast", "-q", "--service", wanted, "-o", (dir / "out.raw").string(),
                              "--stats", "-", kFixture.string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto stats = nlohmann::json::parse(r.out);
        EXPECT_EQ(stats["service"]["label"], "Slo 1 Prvi");
        EXPECT_EQ(stats["service"]["sid"], "0x9201");
        EXPECT_EQ(stats["service"]["subchannel"], 0);
    }
}

// The AUs of one super frame (its table read here, independently of the splitter).
Bytes UnitsOf(const std::uint8_t* f, int length) {
    const bool dac = f[2] & 0x40, sbr = f[2] & 0x20;
    const int n = sbr ? (dac ? 3 : 2) : (dac ? 6 : 4);
    int start[6] = {sbr ? (dac ? 6 : 5) : (dac ? 11 : 8)};
    for (int i = 1; i < n; ++i) {
        const int byte = 3 + (i - 1) * 3 / 2;
        start[i] =
            i % 2 == 1 ? (f[byte] << 4 | f[byte + 1] >> 4) : ((f[byte] & 0x0F) << 8 | f[byte + 1]);
    }
    Bytes out;
    for (int i = 0; i < n; ++i) {
        const int end = i + 1 < n ? start[i + 1] : length;
        out.insert(out.end(), f + start[i], f + end - 2);
    }
    return out;
}

TEST_F(KorvoSplit, RawOutputIsTheUnitsOfTheAcceptedSuperFrames) {
    for (const int units : {2, 3, 4, 6}) {
        SCOPED_TRACE(std::to_string(units) + " AUs");
        korvo::input::StreamSettings stream;
        stream.auCount = units;
        stream.s = 3;
        const int frameBytes = 110 * stream.s;
        Bytes file = korvo::input::MakeSuperFrameFile(stream, 12, false, {}, 7 + units);
        // Damage an AU (not the header) in super frames 2 and 7: the splitter drops them whole.
        Bytes expected;
        for (int i = 0; i < 12; ++i) {
            std::uint8_t* f = file.data() + i * frameBytes;
            if (i == 2 || i == 7) {
                f[frameBytes / 2] ^= 0x10;
            } else {
                const Bytes u = UnitsOf(f, frameBytes);
                expected.insert(expected.end(), u.begin(), u.end());
            }
        }
        WriteBytes(dir / "in.sf", file);
        const auto r = Split({"--fast", "-q", "-f", "sf", "-o", (dir / "out.raw").string(),
                              "--stats", "-", (dir / "in.sf").string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(ReadBytes(dir / "out.raw"), expected);
        const auto stats = nlohmann::json::parse(r.out);
        EXPECT_EQ(stats["super_frames"]["accepted"], 10);
        EXPECT_EQ(stats["super_frames"]["rejected"], 2);

        // The same from stdin, which cannot be rewound after the capture.
        korvo_test::SpawnOptions piped;
        piped.stdinPath = (dir / "in.sf").string();
        const auto p =
            Split({"--fast", "-q", "-f", "sf", "-o", (dir / "piped.raw").string(), "-"}, piped);
        ASSERT_EQ(p.exitCode, 0) << p.err;
        EXPECT_EQ(ReadBytes(dir / "piped.raw"), expected);
    }
}

TEST_F(KorvoSplit, DumpAndNoPayloadBehaveAsTheSplitterDoes) {
    korvo::input::StreamSettings stream;
    stream.auCount = 4;
    stream.s = 2;
    WriteBytes(dir / "in.dabp", korvo::input::MakeSuperFrameFile(stream, 8, true, {}, 3));
    korvo_test::SpawnOptions here;
    here.workDir = dir;
    auto r = Split({"--fast", "-q", "--dump", "-o", "out.raw", "in.dabp"}, here);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(ReadBytes(dir / "out.raw").empty());
    EXPECT_EQ(ReadBytes(dir / "AudioStream.aac"), ReadBytes(dir / "out.raw"));

    r = Split(
        {"--fast", "-q", "--no-payload", "--dump", "-o", "none.raw", "--stats", "-", "in.dabp"},
        here);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(ReadBytes(dir / "none.raw").empty());
    EXPECT_EQ(ReadBytes(dir / "AudioStream.aac"), ReadBytes(dir / "out.raw"));
    const auto stats = nlohmann::json::parse(r.out);
    EXPECT_EQ(stats["output"]["samples"], 8);
    EXPECT_EQ(stats["output"]["access_units"], 0);
}

TEST_F(KorvoSplit, ChoosesAServiceBySubchannelSidOrLabel) {
    korvo::input::StreamSettings a, b;
    a.auCount = 2;
    b.auCount = 6;
    b.stereo = true;
    b.s = 6;
    const auto ensemble = korvo::input::DefaultEnsemble({a, b});  // "Korvo 1", "Korvo 2"
    WriteBytes(dir / "in.eti", korvo::input::MakeEtiEnsemble(ensemble, 4, {}, 5));
    const auto bySubchannel = Split(
        {"--fast", "-q", "-s", "2", "-o", (dir / "a.raw").string(), (dir / "in.eti").string()});
    const auto bySid = Split({"--fast", "-q", "--service", "0xF002", "-o", (dir / "b.raw").string(),
                              (dir / "in.eti").string()});
    const auto byLabel = Split({"--fast", "-q", "--service", "Korvo 2", "-o",
                                (dir / "c.raw").string(), (dir / "in.eti").string()});
    const auto byDefault =
        Split({"--fast", "-q", "-o", (dir / "d.raw").string(), (dir / "in.eti").string()});
    for (const auto* r : {&bySubchannel, &bySid, &byLabel, &byDefault}) {
        ASSERT_EQ(r->exitCode, 0) << r->err;
    }
    EXPECT_FALSE(ReadBytes(dir / "a.raw").empty());
    EXPECT_EQ(ReadBytes(dir / "b.raw"), ReadBytes(dir / "a.raw"));
    EXPECT_EQ(ReadBytes(dir / "c.raw"), ReadBytes(dir / "a.raw"));
    EXPECT_NE(ReadBytes(dir / "d.raw"), ReadBytes(dir / "a.raw"));  // the first service
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Without a selection the user hears which service was taken, and every run ends in a summary
// line; -q keeps both back. Both drivers say the same, and --stats names the service.
TEST_F(KorvoSplit, SaysWhichServiceItTookAndSumsTheRunUp) {
    korvo::input::StreamSettings a, b;
    a.payload = b.payload = korvo::input::AuPayload::kSilentAac;
    b.auCount = 4;
    WriteBytes(dir / "in.eti",
               korvo::input::MakeEtiEnsemble(korvo::input::DefaultEnsemble({a, b}), 10, {}, 3));
    const std::string in = (dir / "in.eti").string();
    const std::string out = (dir / "out.wav").string();
    const std::string summary1 =
        "Korvo 1: 1.2 s to " + out + ", 10 super frames, 0 lost (RS), 0 rejected";
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> lines;  // stderr
        bool chosenByDefault;
        int subchannel;
    };
    const Case cases[] = {
        {{},
         {"korvo-split: no service chosen, taking Korvo 1 (SId 0xF001, sub-channel 1), the first "
          "DAB+ service; --service or -s chooses another (--list shows them)",
          summary1},
         true,
         1},
        {{"-s", "1"}, {summary1}, false, 1},
        {{"--service", "korvo 2"},
         {"Korvo 2: 1.2 s to " + out + ", 10 super frames, 0 lost (RS), 0 rejected"},
         false,
         2},
        {{"-q"}, {}, true, 1},
    };
    for (const Case& c : cases) {
        for (const char* driver : {"--fast", "--graph"}) {
            SCOPED_TRACE(::testing::PrintToString(c.options) + " " + driver);
            std::vector<std::string> args = c.options;
            if (std::string(driver) == "--fast") {
                args.push_back(driver);
            }
            args.insert(args.end(), {"-o", out, "--stats", (dir / "stats.json").string(), in});
            const auto r = Split(args);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(Lines(r.err), c.lines);
            const auto stats = nlohmann::json::parse(korvo_test::ReadText(dir / "stats.json"));
            EXPECT_EQ(stats["service"]["label"], "Korvo " + std::to_string(c.subchannel));
            EXPECT_EQ(stats["service"]["sid"], "0xF00" + std::to_string(c.subchannel));
            EXPECT_EQ(stats["service"]["subchannel"], c.subchannel);
            EXPECT_EQ(stats["service"]["chosen_by_default"], c.chosenByDefault);
        }
    }
}

// The summary puts every super frame the splitter dropped down to RS (its codewords could not
// all be corrected) or to the splitter alone; without RS correction there is nothing to put
// down to RS. The counts agree with --stats.
TEST_F(KorvoSplit, SummaryCountsWhatWasLostToRsAndWhatWasRejected) {
    korvo::input::StreamSettings stream;
    stream.auCount = 3;
    stream.s = 4;
    stream.payload = korvo::input::AuPayload::kSilentAac;
    korvo::input::Damage damage;
    damage.uncorrectableBurstEvery = 4;
    WriteBytes(dir / "in.dabp", korvo::input::MakeSuperFrameFile(stream, 12, true, damage, 9));
    const std::string in = (dir / "in.dabp").string();
    const std::string out = (dir / "out.m4a").string();
    // Super frames 3, 7 and 11 are lost: M4A keeps the time of the first two (the last leaves
    // no gap before a sample), raw holds only what was delivered.
    struct Case {
        std::vector<std::string> options;
        std::string summary;
        double seconds;
    };
    const Case cases[] = {
        {{"--fast"},
         in + ": 1.3 s to " + out + ", 12 super frames, 3 lost (RS), 0 rejected",
         11 * 0.12},
        {{}, in + ": 1.3 s to " + out + ", 12 super frames, 3 lost (RS), 0 rejected", 11 * 0.12},
        {{"--fast", "--no-fec"},
         in + ": 1.3 s to " + out + ", 12 super frames, 3 rejected",
         11 * 0.12},
        {{"--container", "raw"},
         in + ": 1.1 s to " + out + ", 12 super frames, 3 lost (RS), 0 rejected",
         9 * 0.12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-o", out, "--stats", "-", in});
        const auto r = Split(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Lines(r.err), std::vector<std::string>{c.summary});
        const auto stats = nlohmann::json::parse(r.out);
        EXPECT_EQ(stats["super_frames"]["rejected"], 3);
        EXPECT_EQ(stats["super_frames"]["accepted"], 9);
        EXPECT_DOUBLE_EQ(stats["output"]["duration_seconds"].get<double>(), c.seconds);
        EXPECT_DOUBLE_EQ(stats["output"]["lost_seconds"].get<double>(), 2 * 0.12);
        EXPECT_EQ(stats.contains("service"), false);  // a super-frame file names none
    }
}

// The number of LOAS frames (AudioMuxElements) in `loas`, -1 when it is no run of whole frames.
int CountLoasFrames(const Bytes& loas) {
    std::size_t at = 0;
    int frames = 0;
    while (at + 3 <= loas.size() && loas[at] == 0x56 && (loas[at + 1] & 0xE0) == 0xE0) {
        at += 3 + ((loas[at + 1] & 0x1F) << 8 | loas[at + 2]);
        ++frames;
    }
    return at == loas.size() ? frames : -1;
}

// --stats counts what the output holds: WAV, written by the decoder, leaves out the units it
// cannot read (here the second half of the stream, random bytes with correct CRCs), and says so
// in a warning that -q does not hide; raw and LOAS hold every delivered unit.
TEST_F(KorvoSplit, StatsCountTheUnitsAndSecondsTheOutputHolds) {
    korvo::input::StreamSettings silent, noise;
    silent.auCount = noise.auCount = 6;
    silent.stereo = noise.stereo = true;
    silent.s = noise.s = 8;
    silent.payload = korvo::input::AuPayload::kSilentAac;
    noise.payload = korvo::input::AuPayload::kRandom;
    Bytes file = korvo::input::MakeSuperFrameFile(silent, 5, true, {}, 1);
    const Bytes tail = korvo::input::MakeSuperFrameFile(noise, 5, true, {}, 2);
    file.insert(file.end(), tail.begin(), tail.end());
    WriteBytes(dir / "in.dabp", file);
    const std::string in = (dir / "in.dabp").string();

    auto run = [&](const std::string& name) {
        const auto r = Split({"--fast", "-q", "-o", (dir / name).string(), "--stats", "-", in});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return std::make_pair(nlohmann::json::parse(r.out, nullptr, false), r.err);
    };
    const auto [raw, rawErr] = run("out.raw");
    EXPECT_EQ(raw["output"]["access_units"], 60);
    EXPECT_DOUBLE_EQ(raw["output"]["duration_seconds"].get<double>(), 1.2);
    EXPECT_TRUE(rawErr.empty()) << rawErr;

    // LOAS splits by the AU table, not by decoding: it holds every unit, as raw does.
    const auto [loas, loasErr] = run("out.loas");
    EXPECT_EQ(CountLoasFrames(ReadBytes(dir / "out.loas")), 60);
    EXPECT_EQ(loas["output"]["access_units"], 60);
    EXPECT_DOUBLE_EQ(loas["output"]["duration_seconds"].get<double>(), 1.2);
    EXPECT_EQ(loas["output"]["samples"], 10);  // what the splitter delivered
    EXPECT_TRUE(loasErr.empty()) << loasErr;

    const auto [wav, wavErr] = run("out.wav");
    const Bytes pcm = ReadBytes(dir / "out.wav");
    ASSERT_GT(pcm.size(), 80u);
    EXPECT_DOUBLE_EQ(wav["output"]["duration_seconds"].get<double>(),
                     static_cast<double>(pcm.size() - 80) / 4 / 48000);
    EXPECT_LT(wav["output"]["access_units"], 60);
    EXPECT_NE(wavErr.find("korvo-split: warning: in "), std::string::npos) << wavErr;
}

struct ErrorCase {
    const char* name;
    std::vector<std::string> args;  // {in} is the input's path, {out} the output's
    const char* message;            // part of the one line on stderr
    bool outputMayExist;
};

TEST_F(KorvoSplit, ReportsEachErrorAsOneLineAndAFailingStatus) {
    korvo::input::StreamSettings stream;
    WriteBytes(dir / "in.eti",
               korvo::input::MakeEtiEnsemble(korvo::input::DefaultEnsemble({stream}), 3, {}, 1));
    WriteBytes(dir / "empty.eti", {});
    WriteBytes(dir / "random.dabp", korvo::input::MakeSuperFrameFile(stream, 4, true, {}, 2));
    Bytes noise(30000);
    for (std::size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    }
    WriteBytes(dir / "noise.bin", noise);
    fs::create_directories(dir / "locked");
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);

    const ErrorCase cases[] = {
        {"missing input", {"nothere.eti"}, "no such file", false},
        {"empty input", {"empty.eti"}, "empty", false},
        {"unknown format", {"noise.bin"}, "neither ETI-NI nor", false},
        {"unknown sub-channel", {"-s", "40", "in.eti"}, "sub-channel 40", false},
        {"unknown service", {"--service", "Nowhere FM", "in.eti"}, "Nowhere FM", false},
        {"output not creatable",
         {"-o", "nodir/x.raw", "in.eti"},
         "cannot create nodir/x.raw",
         false},
        {"full disk", {"-o", "/dev/full", "in.eti"}, "No space left on device", true},
        {"no decoder configuration",
         {"--output-format", "0", "-o", "x.wav", "in.eti"},
         "AudioSpecificConfig",
         false},
        {"bad option", {"--bogus", "in.eti"}, "bogus", false},
        {"nothing decodes",
         {"-o", "/dev/null", "--container", "wav", "random.dabp"},
         "could not read any access unit",
         false},
    };
    korvo_test::SpawnOptions here;
    here.workDir = dir;
    for (const auto& c : cases) {
        for (const std::string mode : {"--fast", "--quiet"}) {  // --quiet alone: the graph
            SCOPED_TRACE(std::string(c.name) + " " + mode);
            std::vector<std::string> args = {mode, "-q"};
            bool hasOutput = false;
            for (const auto& a : c.args) {
                hasOutput = hasOutput || a == "-o";
            }
            if (!hasOutput) {
                args.insert(args.end(), {"-o", "out.raw"});
            }
            args.insert(args.end(), c.args.begin(), c.args.end());
            const auto r = Split(args, here);
            EXPECT_NE(r.exitCode, 0);
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_EQ(r.err.rfind("korvo-split: ", 0), 0u) << r.err;
            if (!c.outputMayExist) {
                EXPECT_FALSE(fs::exists(dir / "out.raw"));
                EXPECT_FALSE(fs::exists(dir / "x.wav"));
            }
        }
    }
}

TEST_F(KorvoSplit, ReportsARecordingWithoutSuperFrameSync) {
    REQUIRE_FIXTURE();
    const auto r =
        Split({"--fast", "-q", "-s", "6", "-o", (dir / "out.raw").string(), kFixture.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("sub-channel 6"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.raw"));
}

}  // namespace

namespace {

// True once the pipe behind `writer` is empty and a thread of `pid` sleeps reading it, or polling
// for it (where the kernel hides the wait's name, sleeping at all), polled for up to `timeoutMs`.
bool WaitUntilWaitingForMoreInput(pid_t pid, int writer, int timeoutMs) {
    for (int elapsed = 0; elapsed < timeoutMs; ++elapsed) {
        int unread = -1;
        if (ioctl(writer, FIONREAD, &unread) == 0 && unread == 0) {
            const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
            std::error_code ec;
            for (const auto& task : fs::directory_iterator(tasks, ec)) {
                std::ifstream statFile(task.path() / "stat");
                std::ifstream wchanFile(task.path() / "wchan");
                std::string stat((std::istreambuf_iterator<char>(statFile)), {});
                std::string wchan((std::istreambuf_iterator<char>(wchanFile)), {});
                const std::size_t paren = stat.rfind(')');
                const bool sleeping =
                    paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
                // A read of the pipe, or the poll that waits for one in slices.
                if (sleeping && (wchan.find("pipe") != std::string::npos ||
                                 wchan.find("poll") != std::string::npos || wchan == "0")) {
                    return true;
                }
            }
        }
        usleep(1000);
    }
    return false;
}

// Feeds a generated recording through a pipe that stays open, interrupts korvo-split once it has
// read all of it and waits for more, and checks that the file it leaves is a complete WAV.
TEST_F(KorvoSplit, LeavesAPlayableWavWhenInterruptedWhileReadingAPipe) {
    korvo::input::StreamSettings stream;
    stream.auCount = 3;
    stream.stereo = true;
    stream.s = 9;
    stream.payload = korvo::input::AuPayload::kSilentAac;
    const Bytes eti =
        korvo::input::MakeEtiEnsemble(korvo::input::DefaultEnsemble({stream}), 40, {}, 2);
    // --fast reads on the main thread, the graph on its streaming thread: both must let the
    // signal end a read that waits for more input.
    for (const std::string mode : {"--fast", "--quiet"}) {
        SCOPED_TRACE(mode);
        int pipeFds[2];
        ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
        const fs::path wav = dir / "out.wav";
        fs::remove(wav);
        korvo_test::SpawnOptions options;
        options.stdinFd = pipeFds[0];
        const pid_t pid = korvo_test::StartProgram(kSplit, {mode, "-q", "-o", wav.string(), "-"},
                                                   dir / "sig", options);
        close(pipeFds[0]);
        ASSERT_GT(pid, 0);
        const int writer = pipeFds[1];
        // The pipe stays open after the stream: korvo-split waits for more until the signal.
        ASSERT_EQ(write(writer, eti.data(), eti.size()), static_cast<ssize_t>(eti.size()));
        for (int i = 0; i < 500 && (!fs::exists(wav) || fs::file_size(wav) < 100000); ++i) {
            usleep(10000);
        }
        EXPECT_TRUE(WaitUntilWaitingForMoreInput(pid, writer, 10000))
            << "korvo-split never waited for more input";
        kill(pid, SIGINT);
        const auto r = korvo_test::WaitProgram(pid, dir / "sig");
        close(writer);
        EXPECT_EQ(r.exitCode, 128 + SIGINT) << r.err;
        const Bytes b = ReadBytes(wav);
        ASSERT_GT(b.size(), 100000u);
        EXPECT_EQ(U32(b, 4), b.size() - 8);
        EXPECT_EQ(U32(b, 76), b.size() - 80);
        EXPECT_EQ(U32(b, 76) % 4, 0u);
        EXPECT_EQ(b[58], 2);
        EXPECT_EQ(U32(b, 60), 48000u);
    }
}

}  // namespace

namespace {

struct ModeCase {
    const char* name;
    std::string input;
    std::vector<std::string> options;
};

// The graph (the default) and --fast hand the sinks the same samples, so every container comes
// out byte for byte the same, and so do the counts.
TEST_F(KorvoSplit, GraphAndFastGiveTheSameBytes) {
    korvo::input::StreamSettings stereo6, mono2, hev2;
    stereo6.auCount = 6;
    stereo6.stereo = true;
    stereo6.s = 12;
    mono2.auCount = 2;
    mono2.s = 3;
    hev2.auCount = 3;
    hev2.ps = true;
    hev2.s = 6;
    for (auto* stream : {&stereo6, &mono2, &hev2}) {
        stream->payload = korvo::input::AuPayload::kSilentAac;
    }
    WriteBytes(dir / "ensemble.eti",
               korvo::input::MakeEtiEnsemble(korvo::input::DefaultEnsemble({stereo6, mono2, hev2}),
                                             6, {}, 11));
    korvo::input::Damage damage;
    damage.uncorrectableBurstEvery = 3;
    WriteBytes(dir / "damaged.dabp", korvo::input::MakeSuperFrameFile(mono2, 9, true, damage, 12));
    korvo::input::Damage drops;
    drops.dropEtiFrames = {12, 26, 27};
    WriteBytes(dir / "gaps.eti", korvo::input::MakeEtiEnsemble(
                                     korvo::input::DefaultEnsemble({stereo6}), 9, drops, 13));

    std::vector<ModeCase> cases = {
        {"6 AUs stereo", (dir / "ensemble.eti").string(), {"-s", "1"}},
        {"2 AUs mono", (dir / "ensemble.eti").string(), {"-s", "2"}},
        {"3 AUs with PS", (dir / "ensemble.eti").string(), {"--service", "Korvo 3"}},
        {"rejections", (dir / "damaged.dabp").string(), {"--no-fec"}},
        {"missing super frames", (dir / "gaps.eti").string(), {}},
        {"output format 2", (dir / "ensemble.eti").string(), {"--output-format", "2"}},
    };
    if (fs::exists(kFixture)) {
        cases.push_back({"recording, 3 AUs mono SBR", kFixture.string(), {"-s", "4"}});
        cases.push_back({"recording, no FEC", kFixture.string(), {"-s", "9", "--no-fec"}});
    }
    for (const auto& c : cases) {
        for (const char* container : {"raw", "wav", "loas", "m4a"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + container);
            std::vector<std::string> args = {"-q", "--container", container, "--stats"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            auto graphArgs = args, fastArgs = args;
            graphArgs.insert(graphArgs.begin() + 4, (dir / "graph.json").string());
            fastArgs.insert(fastArgs.begin() + 4, (dir / "fast.json").string());
            graphArgs.insert(graphArgs.end(), {"-o", (dir / "graph.out").string(), c.input});
            fastArgs.insert(fastArgs.end(), {"--fast", "-o", (dir / "fast.out").string(), c.input});
            const auto g = Split(graphArgs);
            const auto f = Split(fastArgs);
            ASSERT_EQ(g.exitCode, 0) << g.err;
            ASSERT_EQ(f.exitCode, 0) << f.err;
            const Bytes graphOut = ReadBytes(dir / "graph.out");
            EXPECT_FALSE(graphOut.empty());
            EXPECT_TRUE(graphOut == ReadBytes(dir / "fast.out"));
            EXPECT_EQ(nlohmann::json::parse(korvo_test::ReadText(dir / "graph.json")),
                      nlohmann::json::parse(korvo_test::ReadText(dir / "fast.json")));
        }
    }
}

TEST_F(KorvoSplit, GraphDumpHoldsTheDeliveredUnits) {
    korvo::input::StreamSettings stream;
    stream.auCount = 3;
    stream.s = 4;
    korvo::input::Damage damage;
    damage.uncorrectableBurstEvery = 4;
    WriteBytes(dir / "in.dabp", korvo::input::MakeSuperFrameFile(stream, 10, true, damage, 4));
    korvo_test::SpawnOptions here;
    here.workDir = dir;
    const auto r =
        Split({"-q", "--no-fec", "--dump", "-o", "out.raw", "--stats", "-", "in.dabp"}, here);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_GT(nlohmann::json::parse(r.out)["super_frames"]["rejected"], 0);
    EXPECT_FALSE(ReadBytes(dir / "out.raw").empty());
    EXPECT_EQ(ReadBytes(dir / "AudioStream.aac"), ReadBytes(dir / "out.raw"));
}

// The graph runs at the splitter's pace (2 ms per super frame), so a signal lands mid-stream.
TEST_F(KorvoSplit, GraphLeavesAPlayableWavWhenInterrupted) {
    korvo::input::StreamSettings stream;
    stream.auCount = 3;
    stream.stereo = true;
    stream.s = 9;
    stream.payload = korvo::input::AuPayload::kSilentAac;
    WriteBytes(dir / "long.dabp", korvo::input::MakeSuperFrameFile(stream, 2000, true, {}, 6));
    const fs::path wav = dir / "out.wav";
    const pid_t pid = korvo_test::StartProgram(
        kSplit, {"-o", wav.string(), (dir / "long.dabp").string()}, dir / "sig");
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 500 && (!fs::exists(wav) || fs::file_size(wav) < 300000); ++i) {
        usleep(10000);
    }
    kill(pid, SIGINT);
    const auto r = korvo_test::WaitProgram(pid, dir / "sig");
    EXPECT_EQ(r.exitCode, 128 + SIGINT) << r.err;
    const Bytes b = ReadBytes(wav);
    const std::uint64_t perSuperFrame = 3 * 1920 * 2 * 2;
    ASSERT_GE(b.size(), 300000u);
    EXPECT_LT(b.size(), 80 + 2000 * perSuperFrame);  // stopped in the middle
    EXPECT_EQ(U32(b, 4), b.size() - 8);
    EXPECT_EQ(U32(b, 76), b.size() - 80);
    EXPECT_EQ(U32(b, 76) % perSuperFrame, 0u);  // whole super frames
    // The summary, the one line on stderr, says that the run was cut short.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(" to " + wav.string() + ", "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(", interrupted\n"), std::string::npos) << r.err;
}

// A copy of the program without a module beside it finds the splitter only through the registry.
TEST_F(KorvoSplit, CreatesTheSplitterByClassIdentifier) {
    const fs::path module = fs::path(KORVO_BINARY_DIR) / "module" / "libkorvo_splitter.so";
    const std::string regsvr = KORVO_BINARY_DIR "/apps/korvo-regsvr/korvo-regsvr";
    if (!fs::exists(module) || !fs::exists(regsvr)) {
        GTEST_SKIP() << "the module or korvo-regsvr is not built";
    }
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "lib-elsewhere");
    fs::copy_file(kSplit, dir / "bin" / "korvo-split");
    fs::copy_file(module, dir / "lib-elsewhere" / "libkorvo_splitter.so");
    const std::string lonely = (dir / "bin" / "korvo-split").string();
    korvo::input::StreamSettings stream;
    WriteBytes(dir / "in.dabp", korvo::input::MakeSuperFrameFile(stream, 3, true, {}, 8));
    const std::string registry = (dir / "registry").string();
    setenv("KORVO_REGISTRY", registry.c_str(), 1);
    const std::vector<std::string> args = {"-q", "-o", (dir / "out.raw").string(),
                                           (dir / "in.dabp").string()};

    const auto unregistered = RunProgram(lonely, args, dir / "unregistered");
    EXPECT_EQ(unregistered.exitCode, 1);
    EXPECT_NE(unregistered.err.find("korvo-regsvr"), std::string::npos) << unregistered.err;

    const auto reg = RunProgram(regsvr, {(dir / "lib-elsewhere" / "libkorvo_splitter.so").string()},
                                dir / "reg");
    ASSERT_EQ(reg.exitCode, 0) << reg.err;
    const auto registered = RunProgram(lonely, args, dir / "registered");
    EXPECT_EQ(registered.exitCode, 0) << registered.err;
    EXPECT_FALSE(ReadBytes(dir / "out.raw").empty());

    const auto direct = RunProgram(lonely,
                                   {"-q", "--module", module.string(), "-o",
                                    (dir / "direct.raw").string(), (dir / "in.dabp").string()},
                                   dir / "direct");
    EXPECT_EQ(direct.exitCode, 0) << direct.err;
    EXPECT_EQ(ReadBytes(dir / "direct.raw"), ReadBytes(dir / "out.raw"));
    unsetenv("KORVO_REGISTRY");
}

}  // namespace

namespace {

// A write that fails part-way (here at a file-size limit, as on a disk that fills up) ends the
// run with one line, and the WAV describes exactly the whole frames that reached the disk.
TEST_F(KorvoSplit, KeepsTheWavValidWhenTheDiskFillsUp) {
    korvo::input::StreamSettings stream;
    stream.auCount = 6;
    stream.stereo = true;
    stream.s = 12;
    stream.payload = korvo::input::AuPayload::kSilentAac;
    WriteBytes(dir / "in.dabp", korvo::input::MakeSuperFrameFile(stream, 40, true, {}, 9));
    constexpr rlim_t kLimit = 300001;  // not a whole number of frames
    for (const char* mode : {"--fast", "--quiet"}) {
        SCOPED_TRACE(mode);
        const fs::path wav = dir / (std::string(mode + 2) + ".wav");
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limited = saved;
        limited.rlim_cur = kLimit;
        setrlimit(RLIMIT_FSIZE, &limited);
        const auto r = Split({mode, "-q", "-o", wav.string(), (dir / "in.dabp").string()});
        setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
        const Bytes b = ReadBytes(wav);
        ASSERT_EQ(b.size(), kLimit);
        EXPECT_EQ(U32(b, 76), (kLimit - 80) / 4 * 4);
        EXPECT_EQ(U32(b, 4), U32(b, 76) + 72);
    }
}

}  // namespace
