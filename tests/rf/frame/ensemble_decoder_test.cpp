#include "rf/frame/ensemble_decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "input/eti/eti_reader.h"
#include "input/transport/byte_reader.h"
#include "tests/input/allocation_count.h"
#include "tests/rf/support/channel_encoder.h"

namespace korvo::rf {
namespace {

using EtiFrames = std::vector<std::array<std::uint8_t, 6144>>;

std::string FixturePath(const char* name) {
    const char* dir = std::getenv("KORVO_FIXTURES");
    return std::string(dir != nullptr ? dir : KORVO_FIXTURES_DIR) + "/rf/" + name;
}

std::optional<std::vector<std::uint8_t>> ReadFixture(const char* name) {
    std::ifstream file(FixturePath(name), std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {});
}

std::vector<test::CifContent> CifsOfEti(const std::vector<std::uint8_t>& eti) {
    std::vector<test::CifContent> cifs;
    for (std::size_t offset = 0; offset + 6144 <= eti.size(); offset += 6144) {
        auto cif = test::CifFromEti(std::span<const std::uint8_t>(eti).subspan(offset, 6144));
        EXPECT_TRUE(cif) << "frame " << offset / 6144;
        if (cif) {
            cifs.push_back(std::move(*cif));
        }
    }
    return cifs;
}

// What came out, read back by input/'s ETI reader.
struct Received {
    std::size_t frames = 0;
    std::vector<std::int64_t> logical;  // CIF numbers from FCT, the first CIF sent being 0
    input::EtiCounters counters;
    std::vector<std::uint8_t> bytes;
};

std::unique_ptr<Received> ReadBack(const EtiFrames& out) {
    auto received = std::make_unique<Received>();
    for (const auto& frame : out) {
        received->bytes.insert(received->bytes.end(), frame.begin(), frame.end());
    }
    input::ByteReader bytes(received->bytes);
    input::EtiReader reader(&bytes);
    input::EtiFrame frame;
    std::int64_t logical = 0;
    int previousFct = -1;
    while (reader.Next(&frame) == input::EtiResult::kFrame) {
        if (previousFct < 0) {
            logical = frame.fct > 200 ? frame.fct - 250 : frame.fct;  // the lead-in runs up to 0
        } else {
            logical += (frame.fct - previousFct + 250) % 250;
        }
        previousFct = frame.fct;
        received->logical.push_back(logical);
        ++received->frames;
    }
    received->counters = reader.Counters();
    return received;
}

std::vector<std::unique_ptr<DemodulatedFrame>> Encode(const std::vector<test::CifContent>& cifs,
                                                      double sigma) {
    test::ChannelEncoder encoder(64, sigma, 11);
    std::vector<std::unique_ptr<DemodulatedFrame>> frames;
    for (const auto& cif : cifs) {
        if (auto frame = encoder.PushCif(cif)) {
            frames.push_back(std::move(frame));
        }
    }
    return frames;
}

struct ReceivedFrameView {
    std::vector<std::uint8_t> fic;
    std::map<int, std::vector<std::uint8_t>> streams;
    std::map<int, std::array<int, 3>> headers;  // SAD, TPL, STL
};

ReceivedFrameView View(const std::array<std::uint8_t, 6144>& eti) {
    input::EtiFrame frame;
    ReceivedFrameView view;
    if (!input::EtiReader::ParseFrame(eti, &frame)) {
        return view;
    }
    view.fic.assign(frame.fic.begin(), frame.fic.end());
    for (int i = 0; i < frame.streamCount; ++i) {
        const auto& s = frame.streams[static_cast<std::size_t>(i)];
        view.streams[s.subchannelId].assign(s.data.begin(), s.data.end());
        view.headers[s.subchannelId] = {s.startAddress, s.tpl, s.stl};
    }
    return view;
}

// Compares what came out for logical frame j with CIF j as sent; empty when equal.
std::string Difference(const ReceivedFrameView& got, const test::CifContent& sent) {
    if (got.fic != sent.fic) {
        return "FIC";
    }
    if (got.streams.size() != sent.streams.size()) {
        return "stream count " + std::to_string(got.streams.size());
    }
    for (const auto& stream : sent.streams) {
        const auto it = got.streams.find(stream.sub.id);
        if (it == got.streams.end()) {
            return "no sub-channel " + std::to_string(stream.sub.id);
        }
        if (it->second != stream.bytes) {
            return "bytes of sub-channel " + std::to_string(stream.sub.id);
        }
        const std::array<int, 3> header{stream.sub.startCu, stream.sub.Tpl(),
                                        stream.sub.BytesPerCif() / 8};
        if (got.headers.at(stream.sub.id) != header) {
            return "header of sub-channel " + std::to_string(stream.sub.id);
        }
    }
    return {};
}

// Sends the ETI-NI file's CIFs through the test encoder and the decoder and checks every frame.
void RoundTrip(const char* name, double sigma) {
    const auto eti = ReadFixture(name);
    if (!eti) {
        GTEST_SKIP() << FixturePath(name) << " is absent (set KORVO_FIXTURES)";
    }
    const auto cifs = CifsOfEti(*eti);
    const auto frames = Encode(cifs, sigma);
    EnsembleDecoder decoder;
    EtiFrames out;
    for (const auto& frame : frames) {
        decoder.Decode(*frame, out);
    }
    const auto received = ReadBack(out);
    EXPECT_EQ(received->frames, out.size()) << "every frame read";
    EXPECT_EQ(received->counters.headerCrcErrors, 0);
    EXPECT_EQ(received->counters.mstCrcErrors, 0);
    EXPECT_EQ(received->counters.gaps, 0);
    // 15 CIFs of the sent ones are still in the de-interleaver; the lead-in comes before.
    const std::int64_t complete = static_cast<std::int64_t>(cifs.size()) - 15;
    ASSERT_EQ(received->logical.back(), complete - 1);
    ASSERT_LE(received->logical.front(), 0);
    EXPECT_GE(received->logical.front(), -EnsembleDecoder::kLeadInFrames);
    int compared = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::int64_t j = received->logical[i];
        if (j < 0) {
            continue;
        }
        const std::string difference = Difference(View(out[i]), cifs[static_cast<std::size_t>(j)]);
        EXPECT_EQ(difference, "") << "CIF " << j;
        ++compared;
    }
    EXPECT_EQ(compared, complete);
    const ChannelStats stats = decoder.Stats();
    EXPECT_EQ(stats.cifs, cifs.size() / 4 * 4);
    EXPECT_EQ(stats.cifsLost, 0u);
    EXPECT_EQ(stats.fibs, stats.cifs * 3);
    EXPECT_EQ(stats.fibCrcFailures, 0u);
    if (sigma == 0) {
        EXPECT_EQ(stats.bitErrorRate, 0);
    } else {
        EXPECT_GT(stats.bitErrorRate, 0.001);
        EXPECT_LT(stats.bitErrorRate, 0.03);
    }
}

TEST(EnsembleDecoderTest, TransmittedEtiRoundTripsClean) {
    RoundTrip("transmitted.eti", 0);
}
TEST(EnsembleDecoderTest, TransmittedEtiRoundTripsThroughNoise) {
    RoundTrip("transmitted.eti", 26);
}
// EEP 1-A, 2-A, 4-A, 2-B, 3-A, UEP and packet data.
TEST(EnsembleDecoderTest, EveryProfileOfLab2RoundTripsThroughNoise) {
    RoundTrip("lab2.eti", 24);
}

// A small ensemble of the test's own: two sub-channels of random bytes.
std::vector<test::CifContent> SyntheticCifs(int count) {
    const std::vector<Subchannel> subs = {test::EepSubchannel(5, 10, EepOption::kA, 3, 12),
                                          test::UepSubchannel(6, 30, 0)};
    const auto fib = test::MakeFib(test::Fig01(subs));
    std::mt19937 random(3);
    std::vector<test::CifContent> cifs(static_cast<std::size_t>(count));
    for (auto& cif : cifs) {
        for (int i = 0; i < 3; ++i) {
            cif.fic.insert(cif.fic.end(), fib.begin(), fib.end());
        }
        for (const Subchannel& sub : subs) {
            test::CifContent::Stream stream{
                sub, std::vector<std::uint8_t>(static_cast<std::size_t>(sub.BytesPerCif()))};
            for (auto& byte : stream.bytes) {
                byte = static_cast<std::uint8_t>(random());
            }
            cif.streams.push_back(std::move(stream));
        }
    }
    return cifs;
}

TEST(EnsembleDecoderTest, ALostFrameMovesTheFrameCounterOnAndTheRestDecodes) {
    const auto cifs = SyntheticCifs(30 * 4);
    const auto frames = Encode(cifs, 10);
    EnsembleDecoder decoder;
    EtiFrames out;
    std::size_t before = 0;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        if (f == 10) {
            before = out.size();
            continue;  // lost: CIFs 40..43
        }
        decoder.Decode(*frames[f], out);
        if (f == 11) {
            // The frames under way when the CIFs went missing, and this frame's four.
            EXPECT_EQ(out.size() - before, 8u);
        }
    }
    const auto received = ReadBack(out);
    EXPECT_EQ(received->counters.gaps, 1);
    EXPECT_EQ(received->counters.lostFrames, 4);
    EXPECT_EQ(received->counters.headerCrcErrors + received->counters.mstCrcErrors, 0);
    EXPECT_EQ(decoder.Stats().cifsLost, 4u);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::int64_t j = received->logical[i];
        EXPECT_FALSE(j >= 40 && j < 44) << "a frame of a lost CIF";
        // Complete again from the first logical frame after the gap.
        if (j >= 44 || (j >= 0 && j < 25)) {
            EXPECT_EQ(Difference(View(out[i]), cifs[static_cast<std::size_t>(j)]), "")
                << "CIF " << j;
        }
    }
    EXPECT_EQ(received->logical.back(), static_cast<std::int64_t>(cifs.size()) - 16);
}

TEST(EnsembleDecoderTest, StartsWithLeadInFramesWhoseFicFailsItsCrcs) {
    const auto cifs = SyntheticCifs(8 * 4);
    const auto frames = Encode(cifs, 0);
    EnsembleDecoder decoder;
    EtiFrames out;
    decoder.Decode(*frames[0], out);
    EXPECT_TRUE(out.empty()) << "nothing is complete yet, nor known";
    for (std::size_t f = 1; f < frames.size(); ++f) {
        decoder.Decode(*frames[f], out);
    }
    const auto received = ReadBack(out);
    ASSERT_EQ(received->logical.front(), -EnsembleDecoder::kLeadInFrames);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (received->logical[i] < 0) {
            const auto view = View(out[i]);
            EXPECT_EQ(view.fic, std::vector<std::uint8_t>(96, 0));
            EXPECT_EQ(view.streams.size(), 2u);
        }
    }
    EXPECT_EQ(decoder.Organisation().count, 2);
}

TEST(EnsembleDecoderTest, AReconfigurationTakesEffectFromTheCifThatSignalsIt) {
    // From CIF 40 on, sub-channel 5 lies elsewhere with another protection, and 7 is new.
    auto cifs = SyntheticCifs(20 * 4);
    const std::vector<Subchannel> after = {test::EepSubchannel(5, 100, EepOption::kB, 2, 21),
                                           test::UepSubchannel(6, 30, 0),
                                           test::EepSubchannel(7, 10, EepOption::kA, 1, 12)};
    const auto fib = test::MakeFib(test::Fig01(after));
    std::mt19937 random(8);
    for (std::size_t j = 40; j < cifs.size(); ++j) {
        cifs[j].fic.clear();
        cifs[j].streams.clear();
        for (int i = 0; i < 3; ++i) {
            cifs[j].fic.insert(cifs[j].fic.end(), fib.begin(), fib.end());
        }
        for (const Subchannel& sub : after) {
            test::CifContent::Stream stream{
                sub, std::vector<std::uint8_t>(static_cast<std::size_t>(sub.BytesPerCif()))};
            for (auto& byte : stream.bytes) {
                byte = static_cast<std::uint8_t>(random());
            }
            cifs[j].streams.push_back(std::move(stream));
        }
    }
    const auto frames = Encode(cifs, 10);
    EnsembleDecoder decoder;
    EtiFrames out;
    for (const auto& frame : frames) {
        decoder.Decode(*frame, out);
    }
    const auto received = ReadBack(out);
    int compared = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::int64_t j = received->logical[i];
        if (j >= 0) {
            EXPECT_EQ(Difference(View(out[i]), cifs[static_cast<std::size_t>(j)]), "")
                << "CIF " << j;
            ++compared;
        }
    }
    EXPECT_EQ(compared, static_cast<int>(cifs.size()) - 15);
    // Sub-channel 5 is known by its new place only.
    EXPECT_EQ(decoder.Organisation().count, 3);
}

TEST(EnsembleDecoderTest, AllocatesNothingOnceRunning) {
    if (!KORVO_COUNT_ALLOCATIONS) {
        GTEST_SKIP() << "sanitizers bring their own operator new";
    }
    const auto cifs = SyntheticCifs(12 * 4);
    const auto frames = Encode(cifs, 10);
    EnsembleDecoder decoder;
    EtiFrames out;
    out.reserve(64);
    for (std::size_t f = 0; f < 6; ++f) {
        decoder.Decode(*frames[f], out);
    }
    const long before = input::test::AllocationCount();
    for (std::size_t f = 6; f < frames.size(); ++f) {
        if (f == 8) {
            continue;  // a lost frame too
        }
        out.clear();
        decoder.Decode(*frames[f], out);
    }
    EXPECT_EQ(input::test::AllocationCount() - before, 0);
    EXPECT_FALSE(out.empty());
}

}  // namespace
}  // namespace korvo::rf
