// DAB (MPEG Layer II) services read from ETI-NI: generated ensembles with one DAB+ and one DAB
// service carrying frames that libavcodec encodes at test time, damaged on purpose, and the
// recorded broadcast.
#include "input/source/mpeg_audio_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "input/eti/eti_reader.h"
#include "input/gen/stream_generator.h"
#include "tests/input/allocation_count.h"
#include "tests/input/mp2_tone.h"

namespace korvo::input {
namespace {

using test::EncodeTone;
using test::Frames;

const char* const kFixture = KORVO_FIXTURES_DIR "/broadcast.eti";
constexpr int kSuperFrames = 6;  // 31 ETI frames; the DAB service (phase 1) has 30 of them

// "Korvo 1": DAB+ at 48 kbit/s on sub-channel 1; "Korvo 2": DAB carrying `frames` on
// sub-channel 2, one ETI frame later.
EnsembleSettings MixedEnsemble(Frames frames) {
    StreamSettings dabPlus;
    dabPlus.s = 6;
    EnsembleSettings ensemble = DefaultEnsemble({dabPlus});
    AppendMpegService(&ensemble, std::move(frames));
    return ensemble;
}

Frames ReadAll(MpegAudioSource* source, std::vector<MpegCrcStatus>* crc = nullptr) {
    Frames frames;
    std::span<const std::uint8_t> frame;
    MpegFrameStats stats;
    while (source->Next(&frame, &stats) == ReadResult::kFrame) {
        EXPECT_EQ(stats.index, static_cast<std::int64_t>(frames.size()));
        EXPECT_EQ(stats.header.frameBytes, static_cast<int>(frame.size()));
        frames.emplace_back(frame.begin(), frame.end());
        if (crc != nullptr) {
            crc->push_back(stats.crc);
        }
    }
    return frames;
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

TEST(MpegAudioSourceTest, EveryFrameOfTheDabServiceComesOutAndReadsInFfprobe) {
    struct Case {
        const char* name;
        int kbps;
        Mp2Mode mode;
        int hz;
        bool crc;
        // The joint-stereo encoder marks as joint only the frames that use intensity stereo: here
        // the first frame but not the next ones. ffprobe's demuxer takes a first frame whose
        // channel mode differs from the frames after it for junk and counts one frame less.
        bool probe = true;
    };
    const Case cases[] = {
        {"48 kHz 128 stereo", 128, Mp2Mode::kStereo, 48000, true},
        {"48 kHz 64 mono", 64, Mp2Mode::kMono, 48000, true},
        {"48 kHz 192 joint stereo", 192, Mp2Mode::kJointStereo, 48000, true, false},
        {"48 kHz 128 stereo, no CRC", 128, Mp2Mode::kStereo, 48000, false},
        {"24 kHz 64 stereo: a frame per two ETI frames", 64, Mp2Mode::kStereo, 24000, true},
    };
    const bool haveFfprobe = !Shell("command -v ffprobe").empty();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnsembleSettings ensemble = MixedEnsemble({});
        const int etiFrames = EtiFramesOfEnsemble(ensemble, kSuperFrames);
        const Frames encoded = EncodeTone(c.kbps, c.mode, c.hz, c.crc, etiFrames);
        ASSERT_FALSE(encoded.empty());
        const bool protectedFrames = (encoded[0][1] & 1) == 0;
        ensemble.services[1].mpegFrames = encoded;
        const std::vector<std::uint8_t> bytes = MakeEtiEnsemble(ensemble, kSuperFrames, {}, 7);
        ASSERT_FALSE(bytes.empty());

        EnsembleListing listing;
        std::string message;
        ASSERT_EQ(ListServices(bytes, &listing, &message), OpenError::kOk) << message;
        ASSERT_EQ(listing.services.size(), 2u);
        EXPECT_EQ(listing.services[0].kind, ServiceKind::kDabPlus);
        EXPECT_EQ(listing.services[1].kind, ServiceKind::kDabMpegAudio);
        EXPECT_FALSE(listing.services[1].dabPlus);
        EXPECT_EQ(listing.services[1].bitrateKbps, c.kbps);

        MpegOpenResult opened = OpenMpegAudioSource(bytes, {});
        ASSERT_EQ(opened.error, OpenError::kOk) << opened.message;
        const MpegStreamInfo& info = opened.source->Info();
        EXPECT_EQ(info.format, InputFormat::kEti);
        EXPECT_EQ(info.subchannelId, 2);
        EXPECT_EQ(info.subchannelKbps, c.kbps);
        EXPECT_EQ(info.serviceId, 0xF002u);
        EXPECT_EQ(info.serviceLabel, "Korvo 2");
        EXPECT_EQ(info.ensembleLabel, "Korvo Test");
        EXPECT_EQ(info.firstHeader.sampleRateHz, c.hz);
        EXPECT_EQ(info.firstHeader.bitrateKbps, c.kbps);

        // The sub-channel runs for 30 ETI frames of 3 bytes per kbit/s each.
        const std::size_t carried = 30 * 3 * static_cast<std::size_t>(c.kbps) / encoded[0].size();
        const Frames expected(encoded.begin(),
                              encoded.begin() + static_cast<std::ptrdiff_t>(carried));
        std::vector<MpegCrcStatus> crc;
        const Frames frames = ReadAll(opened.source.get(), &crc);
        EXPECT_EQ(frames, expected);
        const MpegCrcStatus want =
            protectedFrames ? MpegCrcStatus::kOk : MpegCrcStatus::kUnprotected;
        EXPECT_EQ(std::count(crc.begin(), crc.end(), want), static_cast<std::ptrdiff_t>(carried));
        const MpegSourceTotals& totals = opened.source->Totals();
        EXPECT_EQ(totals.frames, static_cast<std::int64_t>(carried));
        EXPECT_EQ(totals.unprotectedFrames, protectedFrames ? 0 : totals.frames);
        EXPECT_EQ(totals.crcFailures, 0);
        EXPECT_EQ(totals.syncLosses, 0);
        EXPECT_EQ(totals.etiFrames, etiFrames);
        EXPECT_EQ(totals.etiLostFrames, 0);
        EXPECT_EQ(totals.skippedBytes, 3 * c.kbps);  // the random bytes before the first frame

        ASSERT_TRUE(opened.source->Rewind());
        EXPECT_EQ(ReadAll(opened.source.get()), expected);

        if (!haveFfprobe || !c.probe) {
            continue;
        }
        const std::string path =
            "/tmp/korvo_mpeg_" + std::to_string(::getpid()) + "_" + std::to_string(c.kbps) + ".mp2";
        {
            std::ofstream out(path, std::ios::binary);
            for (const auto& frame : frames) {
                out.write(reinterpret_cast<const char*>(frame.data()),
                          static_cast<std::streamsize>(frame.size()));
            }
        }
        const std::string probe = Shell(
            "ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames,"
            "sample_rate -of default=noprint_wrappers=1 " +
            path);
        std::filesystem::remove(path);
        EXPECT_NE(probe.find("codec_name=mp2\n"), std::string::npos) << probe;
        EXPECT_NE(probe.find("sample_rate=" + std::to_string(c.hz) + "\n"), std::string::npos)
            << probe;
        EXPECT_NE(probe.find("nb_read_frames=" + std::to_string(carried) + "\n"), std::string::npos)
            << probe;
    }
    if (!haveFfprobe) {
        GTEST_SKIP() << "ffprobe is not installed: the frames were checked, not probed";
    }
}

// Input as it comes: a garbage prefix, a cut in the last ETI frame, read from a file; then a lost
// ETI frame, a damaged header and a bit error under the CRC.
TEST(MpegAudioSourceTest, RoughInputLosesOnlyWhatIsDamaged) {
    EnsembleSettings ensemble = MixedEnsemble({});
    const Frames encoded =
        EncodeTone(128, Mp2Mode::kStereo, 48000, true, EtiFramesOfEnsemble(ensemble, kSuperFrames));
    ensemble.services[1].mpegFrames = encoded;
    const Frames all(encoded.begin(), encoded.begin() + 30);
    const std::vector<std::uint8_t> clean = MakeEtiEnsemble(ensemble, kSuperFrames, {}, 7);

    Damage garbage;
    garbage.garbagePrefix = 5000;
    std::vector<std::uint8_t> cut = clean;
    cut.resize(cut.size() - 100);
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("korvo_mpeg_" + std::to_string(::getpid()));
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(clean.data()),
                  static_cast<std::streamsize>(clean.size()));
    }
    struct Case {
        const char* name;
        MpegOpenResult opened;
        Frames expected;
    };
    Case cases[] = {
        {"garbage prefix",
         OpenMpegAudioSource(MakeEtiEnsemble(ensemble, kSuperFrames, garbage, 7), {}), all},
        {"cut in the last ETI frame", OpenMpegAudioSource(cut, {}),
         Frames(all.begin(), all.end() - 1)},
        {"from a file", OpenMpegAudioSource(path.string(), {}), all},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.opened.error, OpenError::kOk) << c.opened.message;
        EXPECT_EQ(ReadAll(c.opened.source.get()), c.expected);
    }
    std::filesystem::remove(path);

    // ETI frame 12 (MPEG frame 11) is lost; MPEG frame 5 gets an allocation bit flipped, frame 20
    // a broken sync.
    Damage drop;
    drop.dropEtiFrames = {12};
    std::vector<std::uint8_t> bytes = MakeEtiEnsemble(ensemble, kSuperFrames, drop, 7);
    auto frameStart = [&](int mpegFrame) -> std::size_t {
        const int written = mpegFrame + 1 - (mpegFrame + 1 > 12 ? 1 : 0);
        const std::span<const std::uint8_t> eti(
            bytes.data() + static_cast<std::size_t>(written) * kEtiFrameBytes, kEtiFrameBytes);
        EtiFrame parsed;
        EXPECT_TRUE(EtiReader::ParseFrame(eti, &parsed));
        const EtiStream* stream = parsed.FindStream(2);
        return stream == nullptr ? 0 : static_cast<std::size_t>(stream->data.data() - bytes.data());
    };
    bytes[frameStart(5) + 6] ^= 0x40;
    bytes[frameStart(20) + 1] = 0x00;
    MpegOpenResult opened = OpenMpegAudioSource(bytes, {});
    ASSERT_EQ(opened.error, OpenError::kOk) << opened.message;
    std::vector<MpegCrcStatus> crc;
    const Frames frames = ReadAll(opened.source.get(), &crc);
    Frames expected;
    for (int k = 0; k < 30; ++k) {
        if (k != 11 && k != 20) {
            expected.push_back(all[k]);
        }
    }
    expected[5][6] ^= 0x40;
    EXPECT_EQ(frames, expected);
    ASSERT_EQ(crc.size(), expected.size());
    EXPECT_EQ(crc[5], MpegCrcStatus::kMismatch);
    const MpegSourceTotals& totals = opened.source->Totals();
    EXPECT_EQ(totals.frames, 28);
    EXPECT_EQ(totals.crcFailures, 1);
    EXPECT_EQ(totals.syncLosses, 1);
    EXPECT_EQ(totals.etiLostFrames, 1);
    EXPECT_EQ(totals.etiGaps, 1);
    EXPECT_EQ(totals.etiMstCrcErrors, 2);  // the damage is to the bytes as sent
}

TEST(MpegAudioSourceTest, ChoosingTheWrongKindOfServiceSaysWhatItIs) {
    EnsembleSettings ensemble = MixedEnsemble({});
    ensemble.services[1].mpegFrames =
        EncodeTone(128, Mp2Mode::kStereo, 48000, true, EtiFramesOfEnsemble(ensemble, kSuperFrames));
    const std::vector<std::uint8_t> mixed = MakeEtiEnsemble(ensemble, kSuperFrames, {}, 7);
    EnsembleSettings withoutFic = ensemble;
    withoutFic.ficPresent = false;
    const std::vector<std::uint8_t> noFic = MakeEtiEnsemble(withoutFic, kSuperFrames, {}, 7);
    StreamSettings dabPlus;
    const std::vector<std::uint8_t> dabPlusOnly =
        MakeEtiEnsemble(DefaultEnsemble({dabPlus}), kSuperFrames, {}, 7);
    const std::vector<std::uint8_t> dabp = MakeSuperFrameFile(dabPlus, 3, true, {}, 1);

    auto with = [](auto set) {
        SourceOptions options;
        set(&options);
        return options;
    };
    const SourceOptions korvo2 = with([](SourceOptions* o) { o->serviceLabel = "Korvo 2"; });
    const SourceOptions sid2 = with([](SourceOptions* o) { o->serviceId = 0xF002; });
    const SourceOptions sub2 = with([](SourceOptions* o) { o->subchannelId = 2; });
    const SourceOptions korvo1 = with([](SourceOptions* o) { o->serviceLabel = "Korvo 1"; });
    const SourceOptions sub1 = with([](SourceOptions* o) { o->subchannelId = 1; });
    const std::string mpegText =
        "service \"Korvo 2\" (SId 0xF002, sub-channel 2) is a DAB (MPEG Layer II) service";
    const std::string dabPlusText =
        "service \"Korvo 1\" (SId 0xF001, sub-channel 1) is a DAB+ service";

    // Opening super frames on the DAB service.
    for (const SourceOptions& options : {korvo2, sid2, sub2}) {
        const OpenResult opened = OpenSuperFrameSource(mixed, options);
        EXPECT_EQ(opened.error, OpenError::kMpegAudioService);
        EXPECT_NE(opened.message.find(mpegText), std::string::npos) << opened.message;
    }
    const OpenResult firstDabPlus = OpenSuperFrameSource(mixed, {});
    ASSERT_EQ(firstDabPlus.error, OpenError::kOk) << firstDabPlus.message;
    EXPECT_EQ(firstDabPlus.source->Info().subchannelId, 1);

    // Opening MPEG audio on anything else.
    struct Case {
        const char* name;
        const std::vector<std::uint8_t>* bytes;
        SourceOptions options;
        OpenError error;
        std::string text;
    };
    const Case cases[] = {
        {"DAB+ by label", &mixed, korvo1, OpenError::kDabPlusService, dabPlusText},
        {"DAB+ by sub-channel", &mixed, sub1, OpenError::kDabPlusService, dabPlusText},
        {"no DAB service listed",
         &dabPlusOnly,
         {},
         OpenError::kNoMpegAudioSync,
         "lists no DAB (MPEG Layer II) service"},
        {"no FIC, a DAB+ sub-channel", &noFic, sub1, OpenError::kNoMpegAudioSync,
         "sub-channel 1: no MPEG Layer II frame"},
        {"unknown sub-channel", &mixed, with([](SourceOptions* o) { o->subchannelId = 9; }),
         OpenError::kUnknownSubchannel, "sub-channel 9 is not in the ensemble"},
        {"unknown service", &mixed, with([](SourceOptions* o) { o->serviceLabel = "Nope"; }),
         OpenError::kUnknownService, "no service \"Nope\""},
        {"super-frame file", &dabp, {}, OpenError::kUnknownFormat, "not ETI-NI"},
        {"forced super-frame format", &mixed,
         with([](SourceOptions* o) { o->format = InputFormat::kRsSuperFrames; }),
         OpenError::kInvalidOptions, "from ETI-NI only"},
        {"a bitrate", &mixed, with([](SourceOptions* o) { o->bitrateKbps = 64; }),
         OpenError::kInvalidOptions, "bitrate"},
        {"empty", nullptr, {}, OpenError::kEmptyInput, "empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MpegOpenResult opened = OpenMpegAudioSource(
            c.bytes == nullptr ? std::vector<std::uint8_t>{} : *c.bytes, c.options, "in.eti");
        EXPECT_EQ(opened.error, c.error);
        EXPECT_EQ(opened.source, nullptr);
        EXPECT_EQ(opened.message.rfind("in.eti: ", 0), 0u) << opened.message;
        EXPECT_NE(opened.message.find(c.text), std::string::npos) << opened.message;
    }
    EXPECT_EQ(OpenMpegAudioSource("/nonexistent/korvo.eti", {}).error, OpenError::kMissingInput);

    // Without a FIC every sub-channel is tried: the DAB one is found by its frames.
    const MpegOpenResult probed = OpenMpegAudioSource(noFic, {});
    ASSERT_EQ(probed.error, OpenError::kOk) << probed.message;
    EXPECT_EQ(probed.source->Info().subchannelId, 2);
    EXPECT_FALSE(probed.source->Info().serviceId.has_value());
}

// A DAB service is found by label as a DAB+ one is: in any case, with spaces around it; a short
// label that two DAB services share is refused, naming both.
TEST(MpegAudioSourceTest, LabelsChooseAsForSuperFrames) {
    EnsembleSettings ensemble = MixedEnsemble({});
    const Frames encoded =
        EncodeTone(128, Mp2Mode::kStereo, 48000, true, EtiFramesOfEnsemble(ensemble, kSuperFrames));
    ensemble.services[1].mpegFrames = encoded;
    AppendMpegService(&ensemble, encoded);
    ensemble.services[1].label = "Korvo Jazz";
    ensemble.services[2].label = "Korvo Rock";
    ensemble.services[1].shortLabelFlags = ensemble.services[2].shortLabelFlags = 0xF800;
    const std::vector<std::uint8_t> bytes = MakeEtiEnsemble(ensemble, kSuperFrames, {}, 7);
    struct Case {
        const char* wanted;
        OpenError error;
        int subchannel;
        std::vector<const char*> words;
    };
    const Case cases[] = {
        {"  korvo rock ", OpenError::kOk, 3, {}},
        {"KORVO jazz", OpenError::kOk, 2, {}},
        {" korvo",
         OpenError::kAmbiguousService,
         0,
         {"\" korvo\" names 2 services", "Korvo Jazz (SId 0xF002, sub-channel 2)",
          "Korvo Rock (SId 0xF003, sub-channel 3)", "SId or sub-channel"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wanted);
        SourceOptions options;
        options.serviceLabel = c.wanted;
        const MpegOpenResult opened = OpenMpegAudioSource(bytes, options, "in.eti");
        ASSERT_EQ(opened.error, c.error) << opened.message;
        for (const char* word : c.words) {
            EXPECT_NE(opened.message.find(word), std::string::npos) << opened.message;
        }
        if (c.error == OpenError::kOk) {
            EXPECT_EQ(opened.source->Info().subchannelId, c.subchannel);
            EXPECT_EQ(opened.source->Info().serviceLabel,
                      c.subchannel == 3 ? "Korvo Rock" : "Korvo Jazz");
            EXPECT_FALSE(ReadAll(opened.source.get()).empty());
        }
    }
}

TEST(MpegAudioSourceTest, StreamingAllocatesNothing) {
    if (!KORVO_COUNT_ALLOCATIONS) {
        GTEST_SKIP() << "allocations are not counted under sanitizers";
    }
    for (int hz : {48000, 24000}) {
        EnsembleSettings ensemble = MixedEnsemble({});
        ensemble.services[1].mpegFrames =
            EncodeTone(hz == 48000 ? 128 : 64, Mp2Mode::kStereo, hz, true, 5 * 20 + 1);
        Damage damage;
        damage.dropEtiFrames = {40};
        damage.bitErrorRate = 1e-4;
        const std::vector<std::uint8_t> bytes = MakeEtiEnsemble(ensemble, 20, damage, 1);
        const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                           ("korvo_mpeg_alloc_" + std::to_string(::getpid()));
        {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        }
        for (bool fromFile : {false, true}) {
            MpegOpenResult opened =
                fromFile ? OpenMpegAudioSource(path.string(), {}) : OpenMpegAudioSource(bytes, {});
            ASSERT_EQ(opened.error, OpenError::kOk) << opened.message;
            std::span<const std::uint8_t> frame;
            MpegFrameStats stats;
            ASSERT_EQ(opened.source->Next(&frame, &stats), ReadResult::kFrame);
            const long before = test::AllocationCount();
            int count = 1;
            while (opened.source->Next(&frame, &stats) == ReadResult::kFrame) {
                ++count;
            }
            EXPECT_EQ(test::AllocationCount() - before, 0) << hz << " Hz, file " << fromFile;
            EXPECT_GE(count, hz == 48000 ? 90 : 45) << hz << " Hz, file " << fromFile;
        }
        std::filesystem::remove(path);
    }
}

// The recording lists only DAB+ services; its sub-channels 6, 12 and 13, which carry no super
// frames, carry no Layer II frames either.
TEST(MpegAudioSourceTest, BroadcastRecordingHasNoDabService) {
    if (!std::filesystem::exists(kFixture)) {
        GTEST_SKIP() << kFixture << " is absent: the recorded-broadcast tests need ../shared";
    }
    EnsembleListing listing;
    std::string message;
    ASSERT_EQ(ListServices(kFixture, &listing, &message), OpenError::kOk) << message;
    for (const ServiceEntry& entry : listing.services) {
        EXPECT_EQ(entry.kind, ServiceKind::kDabPlus) << entry.label;
    }
    EXPECT_EQ(OpenMpegAudioSource(kFixture, {}).error, OpenError::kNoMpegAudioSync);
    for (int subchannel : {6, 13}) {
        SourceOptions options;
        options.subchannelId = subchannel;
        const MpegOpenResult opened = OpenMpegAudioSource(kFixture, options);
        EXPECT_EQ(opened.error, OpenError::kNoMpegAudioSync) << opened.message;
    }
    SourceOptions listedAsDabPlus;
    listedAsDabPlus.subchannelId = 12;  // "A-Radio" in the FIC, though it carries only zeros
    EXPECT_EQ(OpenMpegAudioSource(kFixture, listedAsDabPlus).error, OpenError::kDabPlusService);
}

}  // namespace
}  // namespace korvo::input
