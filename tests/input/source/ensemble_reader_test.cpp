// One read of an ensemble for several services: the choice resolved against the FIC, the probe,
// and the sub-channel assemblers fed from the one reader giving exactly what a single-service
// source gives for each service, damaged input included.
#include "input/source/ensemble_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apps/korvo-gen/mp2_encoder.h"
#include "input/eti/subchannel_assembler.h"
#include "input/gen/stream_generator.h"
#include "tests/input/edi_builders.h"

namespace korvo::input {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Frames = std::vector<Bytes>;

const char* const kFixture = KORVO_FIXTURES_DIR "/broadcast.eti";
constexpr int kSuperFrames = 8;

Frames Tone(int kbps, Mp2Mode mode, int count) {
    Mp2ToneSettings settings;
    settings.bitrateKbps = kbps;
    settings.mode = mode;
    Mp2Encoding encoding;
    std::string error;
    EXPECT_TRUE(EncodeMp2Tone(settings, count, &encoding, &error)) << error;
    return encoding.frames;
}

// "Korvo 1" (DAB+, 2 AUs, s = 3), "Korvo 2" (DAB+, 6 AUs stereo, s = 12), "Korvo 3" (DAB at
// 128 kbit/s), on sub-channels 1, 2, 3.
EnsembleSettings MixedEnsemble() {
    StreamSettings small, large;
    small.auCount = 2;
    small.s = 3;
    large.auCount = 6;
    large.stereo = true;
    large.s = 12;
    EnsembleSettings ensemble = DefaultEnsemble({small, large});
    AppendMpegService(&ensemble, {});
    ensemble.services[2].mpegFrames =
        Tone(128, Mp2Mode::kStereo, EtiFramesOfEnsemble(ensemble, kSuperFrames));
    return ensemble;
}

// What the single-service sources give for a sub-channel.
Frames SingleSuperFrames(const Bytes& eti, int subchannel) {
    SourceOptions options;
    options.subchannelId = subchannel;
    OpenResult opened = OpenSuperFrameSource(eti, options);
    EXPECT_EQ(opened.error, OpenError::kOk) << opened.message;
    Frames frames;
    std::span<const std::uint8_t> frame;
    SuperFrameStats stats;
    while (opened.source && opened.source->Next(&frame, &stats) == ReadResult::kFrame) {
        frames.emplace_back(frame.begin(), frame.end());
    }
    return frames;
}

Frames SingleMpegFrames(const Bytes& eti, int subchannel) {
    SourceOptions options;
    options.subchannelId = subchannel;
    MpegOpenResult opened = OpenMpegAudioSource(eti, options);
    EXPECT_EQ(opened.error, OpenError::kOk) << opened.message;
    Frames frames;
    std::span<const std::uint8_t> frame;
    MpegFrameStats stats;
    while (opened.source && opened.source->Next(&frame, &stats) == ReadResult::kFrame) {
        frames.emplace_back(frame.begin(), frame.end());
    }
    return frames;
}

// Every stream of `opened`, assembled from one pass over its reader.
std::vector<Frames> ReadStreams(EnsembleOpenResult& opened) {
    std::vector<SuperFrameAssembler> superFrames(opened.streams.size());
    std::vector<MpegFrameAssembler> mpeg(opened.streams.size());
    for (std::size_t i = 0; i < opened.streams.size(); ++i) {
        superFrames[i].Configure(opened.streams[i].superFrames.s, true);
    }
    std::vector<Frames> out(opened.streams.size());
    EtiFrame frame;
    while (opened.reader->Next(&frame) == EtiResult::kFrame) {
        for (std::size_t i = 0; i < opened.streams.size(); ++i) {
            const EnsembleStream& stream = opened.streams[i];
            const EtiStream* carried =
                frame.headerOk ? frame.FindStream(stream.service.subchannelId) : nullptr;
            const auto share = carried != nullptr ? carried->data : std::span<const std::uint8_t>();
            if (stream.kind == ServiceKind::kDabPlus) {
                SyncedSuperFrame out_;
                if (superFrames[i].Push(share, frame.continuous, &out_)) {
                    out[i].emplace_back(out_.bytes.begin(), out_.bytes.end());
                }
            } else {
                mpeg[i].Push(share, frame.continuous);
                SyncedMpegFrame mpegFrame;
                while (mpeg[i].Next(&mpegFrame)) {
                    out[i].emplace_back(mpegFrame.bytes.begin(), mpegFrame.bytes.end());
                }
            }
        }
    }
    return out;
}

TEST(EnsembleReaderTest, OneReadGivesEveryServiceWhatItsOwnSourceGives) {
    const EnsembleSettings ensemble = MixedEnsemble();
    struct Case {
        const char* name;
        Damage damage;
    };
    Damage dropped;
    dropped.dropEtiFrames = {7, 8, 21};  // breaks every stream's assembly; the sync finds it again
    Damage noisy;
    noisy.bitErrorRate = 2e-4;
    noisy.correctableBurstEvery = 3;
    const Case cases[] = {{"clean", {}}, {"lost ETI frames", dropped}, {"bit errors", noisy}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes eti = MakeEtiEnsemble(ensemble, kSuperFrames, c.damage, 21);
        ASSERT_FALSE(eti.empty());
        EnsembleOpenResult opened = OpenEnsemble(eti, {});
        ASSERT_EQ(opened.error, OpenError::kOk) << opened.message;
        EXPECT_TRUE(opened.skipped.empty());
        ASSERT_EQ(opened.streams.size(), 3u);
        EXPECT_EQ(opened.streams[0].superFrames.layout.auCount, 2);
        EXPECT_EQ(opened.streams[1].superFrames.s, 12);
        EXPECT_EQ(opened.streams[1].superFrames.serviceLabel, "Korvo 2");
        EXPECT_EQ(opened.streams[2].kind, ServiceKind::kDabMpegAudio);
        EXPECT_EQ(opened.streams[2].mpeg.firstHeader.bitrateKbps, 128);
        EXPECT_EQ(opened.streams[2].mpeg.serviceId, 0xF003u);

        const std::vector<Frames> read = ReadStreams(opened);
        EXPECT_EQ(read[0], SingleSuperFrames(eti, 1));
        EXPECT_EQ(read[1], SingleSuperFrames(eti, 2));
        EXPECT_EQ(read[2], SingleMpegFrames(eti, 3));
        EXPECT_GE(read[1].size(), static_cast<std::size_t>(kSuperFrames - 3));
        EXPECT_GT(read[2].size(), 30u);
    }
}

TEST(EnsembleReaderTest, TheLayoutComesFromFramesThatAgreeNotFromTheFirst) {
    // EDI whose first AF packet (CRC sound) gives sub-channel 1 a short est item: 24 bytes short
    // (another DAB+ size) or 8 (no DAB+ size). The layout is that of the frames after it, and
    // every DAB+ service is read as its own source reads it.
    const EnsembleSettings ensemble = MixedEnsemble();
    const Bytes eti = MakeEtiEnsemble(ensemble, kSuperFrames, {}, 21);
    for (const long shorter : {24L, 8L}) {
        SCOPED_TRACE(shorter);
        std::vector<Bytes> units = edi_test::EdiUnitsFromEti(eti, false);
        Bytes payload(units[0].begin() + kAfHeaderBytes, units[0].end() - kAfCrcBytes);
        const Bytes name = {'e', 's', 't', 1};
        const auto item = std::search(payload.begin(), payload.end(), name.begin(), name.end());
        ASSERT_NE(item, payload.end());
        const std::size_t at = static_cast<std::size_t>(item - payload.begin()) + 4;
        const std::uint32_t bits = (std::uint32_t{payload[at]} << 24) |
                                   (std::uint32_t{payload[at + 1]} << 16) |
                                   (std::uint32_t{payload[at + 2]} << 8) | payload[at + 3];
        const std::uint32_t cut = bits - static_cast<std::uint32_t>(8 * shorter);
        for (int i = 0; i < 4; ++i) {
            payload[at + i] = static_cast<std::uint8_t>(cut >> (24 - 8 * i));
        }
        units[0] = MakeAfPacket(0, payload);
        const Bytes edi = edi_test::Concat(units);
        EnsembleOpenResult opened = OpenEnsemble(edi, {});
        ASSERT_EQ(opened.error, OpenError::kOk) << opened.message;
        EXPECT_TRUE(opened.skipped.empty()) << opened.skipped.front().reason;
        ASSERT_EQ(opened.streams.size(), 3u);
        EXPECT_EQ(opened.streams[0].superFrames.s, 3);
        const std::vector<Frames> read = ReadStreams(opened);
        EXPECT_EQ(read[0], SingleSuperFrames(edi, 1));
        EXPECT_EQ(read[1], SingleSuperFrames(edi, 2));
        EXPECT_GE(read[0].size(), static_cast<std::size_t>(kSuperFrames - 1));
        EXPECT_GT(read[2].size(), 30u);  // the single-service MPEG source reads ETI-NI only
    }
}

TEST(EnsembleReaderTest, ResolvesTheChoiceBySubchannelSidLabelAndList) {
    EnsembleSettings ensemble = MixedEnsemble();
    ensemble.services[1].label = "Two, Too";  // a label with a comma in it
    const Bytes eti = MakeEtiEnsemble(ensemble, 3, {}, 5);
    struct Case {
        const char* name;
        std::vector<int> subchannels;
        std::vector<std::string> services;
        std::vector<int> expected;  // the sub-channels followed, in order
        OpenError error = OpenError::kOk;
        const char* message = "";
    };
    const Case cases[] = {
        {"nothing chosen: every service", {}, {}, {1, 2, 3}},
        {"sub-channels in the order given", {3, 1}, {}, {3, 1}},
        {"SId with and without 0x", {}, {"F003", "0xF001"}, {3, 1}},
        {"a label with a comma, whole", {}, {"Two, Too"}, {2}},
        {"a list of SId and label", {}, {"0xF003,Korvo 1"}, {3, 1}},
        {"a list with spaces and a repeat", {}, {"Korvo 1 , 0xF001", "Korvo 1"}, {1}},
        {"unknown sub-channel", {9}, {}, {}, OpenError::kUnknownSubchannel, "sub-channel 9"},
        {"unknown label", {}, {"Nowhere FM"}, {}, OpenError::kUnknownService, "\"Nowhere FM\""},
        {"unknown part of a list",
         {},
         {"Korvo 1,0xBEEF"},
         {},
         OpenError::kUnknownService,
         "SId 0xBEEF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnsembleSelection selection;
        selection.subchannelIds = c.subchannels;
        selection.services = c.services;
        const EnsembleOpenResult opened = OpenEnsemble(eti, selection, "in.eti");
        ASSERT_EQ(opened.error, c.error) << opened.message;
        if (c.error != OpenError::kOk) {
            EXPECT_NE(opened.message.find(c.message), std::string::npos) << opened.message;
            EXPECT_EQ(opened.message.rfind("in.eti: ", 0), 0u) << opened.message;
            EXPECT_EQ(opened.reader, nullptr);
            continue;
        }
        std::vector<int> followed;
        for (const EnsembleStream& stream : opened.streams) {
            followed.push_back(stream.service.subchannelId);
            EXPECT_TRUE(stream.named);
        }
        EXPECT_EQ(followed, c.expected);
    }
}

TEST(EnsembleReaderTest, SetsAsideWhatHasNoAudioAndRefusesWhatIsNoEnsemble) {
    // Sub-channel 2 carries a DAB+ service's size of bytes, but random ones: no firecode passes.
    EnsembleSettings ensemble = MixedEnsemble();
    ensemble.services[1].settings.s = 4;
    Bytes eti = MakeEtiEnsemble(ensemble, 4, {}, 9);
    EtiFrame frame;
    for (std::size_t at = 0; at + kEtiFrameBytes <= eti.size(); at += kEtiFrameBytes) {
        ASSERT_TRUE(EtiReader::ParseFrame({eti.data() + at, kEtiFrameBytes}, &frame));
        const EtiStream* stream = frame.FindStream(2);
        auto* data = const_cast<std::uint8_t*>(stream->data.data());
        for (std::size_t i = 0; i < stream->data.size(); ++i) {
            data[i] = static_cast<std::uint8_t>((at + i) * 2654435761u >> 11);
        }
        // The MST CRC no longer matches; the ETI reader counts it and delivers the frame.
    }
    EnsembleOpenResult opened = OpenEnsemble(eti, {});
    ASSERT_EQ(opened.error, OpenError::kOk) << opened.message;
    ASSERT_EQ(opened.skipped.size(), 1u);
    EXPECT_EQ(opened.skipped[0].service.serviceId, 0xF002u);
    EXPECT_EQ(opened.skipped[0].position, 1u);
    EXPECT_NE(opened.skipped[0].reason.find("\"Korvo 2\""), std::string::npos);
    EXPECT_NE(opened.skipped[0].reason.find("no DAB+ super frame passes the firecode"),
              std::string::npos)
        << opened.skipped[0].reason;
    ASSERT_EQ(opened.streams.size(), 2u);
    EXPECT_EQ(opened.streams[1].position, 2u);

    StreamSettings stream;
    const Bytes superFrames = MakeSuperFrameFile(stream, 4, true, {}, 3);
    EXPECT_EQ(OpenEnsemble(superFrames, {}).error, OpenError::kUnknownFormat);
    EnsembleSelection forced;
    forced.format = InputFormat::kRsSuperFrames;
    EXPECT_EQ(OpenEnsemble(eti, forced).error, OpenError::kInvalidOptions);
    EXPECT_EQ(OpenEnsemble(Bytes{}, {}).error, OpenError::kEmptyInput);
    EXPECT_EQ(OpenEnsemble("/nonexistent/in.eti", {}).error, OpenError::kMissingInput);
}

// The time of the first frame, by the first FIG 0/10 less 24 ms a frame before it, as the
// ensemble reader, the single-service source and the listing give it; none without a time.
TEST(EnsembleReaderTest, TheStartTimeIsTheFirstSentLessTheFramesBeforeIt) {
    EnsembleSettings ensemble = MixedEnsemble();
    const Bytes untimed = MakeEtiEnsemble(ensemble, kSuperFrames, {}, 4);
    ensemble.startUtcMs = 1798761599500;
    const Bytes timed = MakeEtiEnsemble(ensemble, kSuperFrames, {}, 4);
    for (const bool sendsTime : {true, false}) {
        SCOPED_TRACE(sendsTime ? "timed" : "untimed");
        const Bytes& eti = sendsTime ? timed : untimed;
        const std::optional<std::int64_t> expected = ensemble.startUtcMs;
        EnsembleOpenResult opened = OpenEnsemble(eti, {});
        ASSERT_EQ(opened.error, OpenError::kOk) << opened.message;
        OpenResult single = OpenSuperFrameSource(eti, {});
        ASSERT_EQ(single.error, OpenError::kOk) << single.message;
        EnsembleListing listing;
        std::string message;
        ASSERT_EQ(ListServices(eti, &listing, &message), OpenError::kOk) << message;
        if (sendsTime) {
            EXPECT_EQ(opened.reader->Listing().startUtcMs, expected);
            EXPECT_EQ(single.source->Info().startUtcMs, expected);
            EXPECT_EQ(listing.startUtcMs, expected);
        } else {
            EXPECT_FALSE(opened.reader->Listing().startUtcMs);
            EXPECT_FALSE(single.source->Info().startUtcMs);
            EXPECT_FALSE(listing.startUtcMs);
        }
    }
    if (!std::filesystem::exists(kFixture)) {
        GTEST_SKIP() << "the recording " << kFixture << " is not present in this checkout";
    }
    // FIG 0/10 2017-03-05T09:24:29Z, within its 58 frames.
    EnsembleOpenResult aired = OpenEnsemble(kFixture, {});
    ASSERT_EQ(aired.error, OpenError::kOk) << aired.message;
    ASSERT_TRUE(aired.reader->Listing().startUtcMs);
    const std::int64_t sent = 1488705869000;
    EXPECT_LE(*aired.reader->Listing().startUtcMs, sent + 999);
    EXPECT_GE(*aired.reader->Listing().startUtcMs, sent - 58 * 24);
}

TEST(EnsembleReaderTest, TheRecordingHasTwelveDabPlusServicesAndOneWithoutAudio) {
    if (!std::filesystem::exists(kFixture)) {
        GTEST_SKIP() << "the recording " << kFixture << " is not present in this checkout";
    }
    EnsembleOpenResult opened = OpenEnsemble(kFixture, {});
    ASSERT_EQ(opened.error, OpenError::kOk) << opened.message;
    ASSERT_EQ(opened.streams.size(), 12u);
    ASSERT_EQ(opened.skipped.size(), 1u);
    EXPECT_EQ(opened.skipped[0].service.label, "A-Radio");
    EXPECT_EQ(opened.skipped[0].service.subchannelId, 12);
    for (const EnsembleStream& stream : opened.streams) {
        EXPECT_EQ(stream.kind, ServiceKind::kDabPlus);
    }
    // Every stream, from the one read, as its own source gives it.
    const std::vector<Frames> read = ReadStreams(opened);
    for (std::size_t i = 0; i < opened.streams.size(); ++i) {
        SCOPED_TRACE("sub-channel " + std::to_string(opened.streams[i].service.subchannelId));
        SourceOptions options;
        options.subchannelId = opened.streams[i].service.subchannelId;
        OpenResult single = OpenSuperFrameSource(kFixture, options);
        ASSERT_EQ(single.error, OpenError::kOk) << single.message;
        Frames frames;
        std::span<const std::uint8_t> frame;
        SuperFrameStats stats;
        while (single.source->Next(&frame, &stats) == ReadResult::kFrame) {
            frames.emplace_back(frame.begin(), frame.end());
        }
        EXPECT_EQ(read[i], frames);
        EXPECT_EQ(frames.size(), 10u);
    }
}

}  // namespace
}  // namespace korvo::input
