#include "input/gen/stream_generator.h"

#include <gtest/gtest.h>
#include <neaacdec.h>

#include <algorithm>
#include <vector>

#include "core/super_frame_parser.h"
#include "input/dabplus/firecode.h"
#include "input/dabplus/rs_decoder.h"
#include "input/eti/eti_reader.h"
#include "input/eti/fic_decoder.h"

namespace korvo::input {
namespace {

TEST(StreamGeneratorTest, SilentRawDataBlocksBitExact) {
    // SCE: id 000, tag 0000, global_gain 100, ics_info (0, 00, 0, max_sfb 000000, 0),
    // pulse/tns/gain 000, END 111: 32 bits.
    std::vector<std::uint8_t> mono(4);
    ASSERT_TRUE(WriteSilentRawDataBlock(false, mono));
    EXPECT_EQ(mono, (std::vector<std::uint8_t>{0x00, 0xC8, 0x00, 0x07}));
    // CPE: id 001, tag, common_window 1, ics_info, ms_mask 00, two channels of gain + 000,
    // END, then 2 zero bits: 46 bits in 6 bytes.
    std::vector<std::uint8_t> stereo(6);
    ASSERT_TRUE(WriteSilentRawDataBlock(true, stereo));
    EXPECT_EQ(stereo, (std::vector<std::uint8_t>{0x21, 0x00, 0x03, 0x20, 0x64, 0x1C}));
    std::vector<std::uint8_t> tooSmall(5);
    EXPECT_FALSE(WriteSilentRawDataBlock(true, tooSmall));
    EXPECT_FALSE(WriteSilentRawDataBlock(false, std::span<std::uint8_t>(tooSmall).first(3)));
}

// AAC-LC AudioSpecificConfig with 960-sample frames: AOT 2, rate index, channels,
// frameLengthFlag 1.
std::vector<unsigned char> LcConfig(int rateIndex, int channels) {
    const unsigned value = (2u << 11) | (static_cast<unsigned>(rateIndex) << 7) |
                           (static_cast<unsigned>(channels) << 3) | 0x4;
    return {static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value & 0xFF)};
}

TEST(StreamGeneratorTest, SilentAusDecodeInEveryLayout) {
    struct Case {
        int aus;
        bool stereo;
        int s;
        int rateIndex;  // of the AAC core: SBR layouts decode at half the output rate here
    };
    const Case cases[] = {{2, false, 3, 8}, {3, true, 9, 6}, {4, true, 4, 5}, {6, false, 2, 3}};
    for (const Case& c : cases) {
        StreamSettings settings;
        settings.auCount = c.aus;
        settings.stereo = c.stereo;
        settings.s = c.s;
        settings.payload = AuPayload::kSilentAac;
        SuperFrameGenerator generator(settings, 1);
        std::vector<std::uint8_t> frame(generator.Bytes());
        NeAACDecHandle decoder = NeAACDecOpen();
        auto config = LcConfig(c.rateIndex, c.stereo ? 2 : 1);
        unsigned long rate = 0;
        unsigned char channels = 0;
        ASSERT_EQ(NeAACDecInit2(decoder, config.data(), 2, &rate, &channels), 0);
        SuperFrameParser parser;
        int decoded = 0;
        unsigned long total = 0;
        for (int k = 0; k < 3; ++k) {
            generator.Next(frame);
            frame[0] = 0x00;
            frame[1] = 0xFF;
            std::int32_t length = 0;
            ASSERT_EQ(parser.ParseSuperFrame(frame.data(), static_cast<std::int32_t>(frame.size()),
                                             &length),
                      1);
            // The units are back to back in the parser's buffer; their sizes come from the table.
            const int n = c.aus;
            const int share = (static_cast<int>(frame.size()) - (n == 2   ? 5
                                                                 : n == 3 ? 6
                                                                 : n == 4 ? 8
                                                                          : 11)) /
                              n;
            const std::uint8_t* unit = parser.GetUnitBuffer();
            for (int i = 0; i < n; ++i) {
                const int bytes = i + 1 < n ? share - 2 : length - (n - 1) * (share - 2);
                NeAACDecFrameInfo info{};
                const auto* samples = static_cast<const short*>(
                    NeAACDecDecode(decoder, &info, const_cast<unsigned char*>(unit),
                                   static_cast<unsigned long>(bytes)));
                ASSERT_EQ(info.error, 0) << NeAACDecGetErrorMessage(info.error);
                ASSERT_NE(samples, nullptr);
                EXPECT_EQ(info.bytesconsumed, static_cast<unsigned long>(bytes));
                // 960 samples per channel, or twice that where the decoder assumes SBR at the
                // lower core rates (after a first frame of delay); mono may come out as stereo.
                EXPECT_EQ(info.samples % 960, 0u);
                EXPECT_LE(info.samples, 2u * 960 * info.channels);
                total += info.samples;
                for (unsigned long q = 0; q < info.samples; ++q) {
                    ASSERT_EQ(samples[q], 0);
                }
                unit += bytes;
                ++decoded;
            }
        }
        EXPECT_EQ(decoded, 3 * c.aus);
        EXPECT_GE(total, (3u * c.aus - 1) * 960);
        NeAACDecClose(decoder);
    }
}

TEST(StreamGeneratorTest, SuperFramesAreValidAndReproducible) {
    for (int aus : {2, 3, 4, 6}) {
        StreamSettings settings;
        settings.auCount = aus;
        settings.s = 5;
        const auto a = MakeSuperFrameFile(settings, 3, true, {}, 99);
        const auto b = MakeSuperFrameFile(settings, 3, true, {}, 99);
        EXPECT_EQ(a, b);
        EXPECT_NE(a, MakeSuperFrameFile(settings, 3, true, {}, 100));
        ASSERT_EQ(a.size(), 3u * 600);
        for (int k = 0; k < 3; ++k) {
            std::vector<std::uint8_t> frame(a.begin() + 600 * k, a.begin() + 600 * (k + 1));
            EXPECT_TRUE(CheckFirecode(frame));
            RsDecoder rs;
            const RsResult result = rs.Decode(frame);
            EXPECT_EQ(result.correctedSymbols + result.uncorrectableCodewords, 0);
            std::uint8_t dac = 0;
            std::uint8_t sbr = 0;
            ASSERT_TRUE(LayoutForAuCount(aus, &dac, &sbr));
            EXPECT_EQ(frame[2], (dac << 6) | (sbr << 5));
            SuperFrameParser parser;
            std::int32_t length = 0;
            EXPECT_EQ(parser.ParseSuperFrame(frame.data(), 550, &length), 1);
        }
    }
    StreamSettings bad;
    bad.auCount = 5;
    EXPECT_TRUE(MakeSuperFrameFile(bad, 3, true, {}, 1).empty());
}

TEST(StreamGeneratorTest, DamageHitsAsAsked) {
    StreamSettings settings;
    settings.s = 2;
    const auto clean = MakeSuperFrameFile(settings, 4, true, {}, 3);
    Damage damage;
    damage.correctableBurstEvery = 2;
    damage.garbagePrefix = 17;
    const auto damaged = MakeSuperFrameFile(settings, 4, true, damage, 3);
    ASSERT_EQ(damaged.size(), clean.size() + 17);
    for (int k = 0; k < 4; ++k) {
        int differing = 0;
        for (int i = 0; i < 240; ++i) {
            differing += clean[240 * k + i] != damaged[17 + 240 * k + i];
        }
        EXPECT_EQ(differing, k % 2 == 1 ? 6 : 0) << k;
    }
    Damage ber;
    ber.bitErrorRate = 0.01;
    const auto noisy = MakeSuperFrameFile(settings, 40, true, ber, 3);
    const auto reference = MakeSuperFrameFile(settings, 40, true, {}, 3);
    int flipped = 0;
    for (std::size_t i = 0; i < noisy.size(); ++i) {
        flipped += __builtin_popcount(noisy[i] ^ reference[i]);
    }
    EXPECT_NEAR(flipped, 0.01 * 8 * 240 * 40, 100);  // 768 expected; 3.6 sigma either way
}

TEST(StreamGeneratorTest, LabelsToEbuLatin) {
    const auto label = LabelToEbuLatin("Zürich \xE2\x82\xAC \xE4\xB8\x80");  // € and a CJK char
    const std::vector<std::uint8_t> expected = {'Z', 0x99, 'r', 'i', 'c', 'h', ' ', 0xA9,
                                                ' ', '?',  ' ', ' ', ' ', ' ', ' ', ' '};
    EXPECT_EQ(label, expected);
    EXPECT_EQ(LabelToEbuLatin("0123456789abcdefXYZ").size(), 16u);
}

// An MPEG service's sub-channel: 3 bytes per kbit/s of the first frame's header in each ETI frame,
// the frames back to back from its phase on, from the first again when they run out.
TEST(StreamGeneratorTest, MpegServiceCarriesItsFramesInALoop) {
    auto frame = [](std::uint8_t fill) {
        std::vector<std::uint8_t> f(384, fill);  // 128 kbit/s at 48 kHz, no CRC
        f[0] = 0xFF, f[1] = 0xFD, f[2] = 0x84, f[3] = 0x00;
        return f;
    };
    const std::vector<std::vector<std::uint8_t>> frames = {frame(1), frame(2), frame(3)};
    EnsembleSettings ensemble = DefaultEnsemble({StreamSettings{}});
    AppendMpegService(&ensemble, frames);
    ensemble.services[1].phase = 2;
    const std::vector<std::uint8_t> bytes = MakeEtiEnsemble(ensemble, 2, {}, 1);
    ASSERT_EQ(bytes.size(),
              static_cast<std::size_t>(EtiFramesOfEnsemble(ensemble, 2)) * kEtiFrameBytes);
    FicDecoder fic;
    for (int f = 0; f < EtiFramesOfEnsemble(ensemble, 2); ++f) {
        EtiFrame eti;
        ASSERT_TRUE(EtiReader::ParseFrame(
            std::span(bytes).subspan(static_cast<std::size_t>(f) * kEtiFrameBytes, kEtiFrameBytes),
            &eti));
        fic.DecodeFic(eti.fic);
        const EtiStream* stream = eti.FindStream(2);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->stl, 48);
        if (f >= 2) {
            EXPECT_TRUE(std::equal(stream->data.begin(), stream->data.end(),
                                   frames[static_cast<std::size_t>(f - 2) % 3].begin()))
                << "ETI frame " << f;
        }
    }
    const EnsembleListing listing = fic.Listing();
    ASSERT_EQ(listing.services.size(), 2u);
    EXPECT_EQ(listing.services[1].kind, ServiceKind::kDabMpegAudio);
    EXPECT_EQ(listing.services[1].bitrateKbps, 128);

    for (auto broken : {std::vector<std::uint8_t>(384, 0), std::vector<std::uint8_t>{}}) {
        EnsembleSettings bad = DefaultEnsemble({});
        AppendMpegService(&bad, {frame(1), broken});
        if (!broken.empty()) {
            bad.services[0].mpegFrames = {broken};  // no Layer II header
        }
        EXPECT_TRUE(MakeEtiEnsemble(bad, 1, {}, 1).empty());
    }
}

}  // namespace
}  // namespace korvo::input
