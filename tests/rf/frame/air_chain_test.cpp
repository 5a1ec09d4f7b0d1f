// The recordings of a real modulator's output, through the demodulator and the ensemble decoder:
// from the first frame with all its CIFs on the air, every ETI-NI frame's FIC and sub-channels
// equal those of the ETI-NI the modulator was fed, in order, each frame passing input/'s reader.
// KORVO_FIXTURES overrides where the fixtures are looked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "input/eti/eti_reader.h"
#include "rf/frame/ensemble_decoder.h"
#include "rf/ofdm/ofdm_demodulator.h"

namespace korvo::rf {
namespace {

std::string FixturePath(const char* name) {
    const char* root = std::getenv("KORVO_FIXTURES");
    return std::string(root ? root : KORVO_FIXTURES_DIR) + "/rf/" + name;
}

// The parts of an ETI-NI frame that carry the ensemble: the FIC and each stream's header and bytes.
std::vector<std::uint8_t> Content(std::span<const std::uint8_t> eti) {
    input::EtiFrame frame;
    if (!input::EtiReader::ParseFrame(eti, &frame) || !frame.mstCrcOk) {
        return {};
    }
    std::vector<std::uint8_t> content(frame.fic.begin(), frame.fic.end());
    for (int i = 0; i < frame.streamCount; ++i) {
        const auto& s = frame.streams[static_cast<std::size_t>(i)];
        content.push_back(s.subchannelId);
        content.push_back(static_cast<std::uint8_t>(s.startAddress >> 8));
        content.push_back(static_cast<std::uint8_t>(s.startAddress));
        content.push_back(s.tpl);
        content.insert(content.end(), s.data.begin(), s.data.end());
    }
    return content;
}

void CheckRecording(const char* iq, const char* eti) {
    std::FILE* file = std::fopen(FixturePath(iq).c_str(), "rb");
    std::ifstream sent(FixturePath(eti), std::ios::binary);
    if (file == nullptr || !sent) {
        if (file != nullptr) {
            std::fclose(file);
        }
        GTEST_SKIP() << FixturePath(iq) << " or " << FixturePath(eti) << " is absent";
    }
    const std::vector<std::uint8_t> sentBytes{std::istreambuf_iterator<char>(sent), {}};
    std::vector<std::vector<std::uint8_t>> expected;
    for (std::size_t offset = 0; offset + 6144 <= sentBytes.size(); offset += 6144) {
        expected.push_back(Content(std::span<const std::uint8_t>(sentBytes).subspan(offset, 6144)));
    }

    OfdmDemodulator demodulator(OfdmDemodulator::Options{});
    EnsembleDecoder decoder;
    std::vector<std::array<std::uint8_t, 6144>> out;
    std::vector<std::uint8_t> bytes(2 * 65536);
    std::vector<Sample> samples;
    std::uint64_t samplesRead = 0;
    for (;;) {
        const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
        samplesRead += got / 2;
        samples.resize(got / 2);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = Sample((bytes[2 * i] - 127.5f) / 128, (bytes[2 * i + 1] - 127.5f) / 128);
        }
        demodulator.Push(samples,
                         [&](const DemodulatedFrame& frame) { decoder.Decode(frame, out); });
        if (got < bytes.size()) {
            break;
        }
    }
    std::fclose(file);
    demodulator.Finish([&](const DemodulatedFrame& frame) { decoder.Decode(frame, out); });

    // The lead-in frames (begun before the signal) carry no FIC; after them, one offset into the
    // frames sent must fit every frame. The sent file repeats, so try each place the first fits.
    std::size_t first = 0;
    while (first < out.size()) {
        input::EtiFrame frame;
        input::EtiReader::ParseFrame(out[first], &frame);
        if (std::any_of(frame.fic.begin(), frame.fic.end(),
                        [](std::uint8_t b) { return b != 0; })) {
            break;
        }
        ++first;
    }
    ASSERT_LT(first, out.size());
    EXPECT_LE(first, static_cast<std::size_t>(EnsembleDecoder::kLeadInFrames));
    std::optional<std::size_t> offset;
    std::size_t bestMatched = 0;
    for (std::size_t d = 0; d + (out.size() - first) <= expected.size() && !offset; ++d) {
        std::size_t matched = 0;
        while (first + matched < out.size() &&
               Content(out[first + matched]) == expected[d + matched]) {
            ++matched;
        }
        bestMatched = std::max(bestMatched, matched);
        if (first + matched == out.size()) {
            offset = d;
        }
    }
    const ChannelStats stats = decoder.Stats();
    std::printf(
        "%s: %zu ETI-NI frames, %zu from the first complete one, %llu FIBs, %llu CRC failures, "
        "BER %.2e\n",
        iq, out.size(), out.size() - first, static_cast<unsigned long long>(stats.fibs),
        static_cast<unsigned long long>(stats.fibCrcFailures), stats.bitErrorRate);
    EXPECT_TRUE(offset) << "the longest run of equal frames is " << bestMatched << " of "
                        << out.size() - first;
    EXPECT_EQ(stats.fibCrcFailures, 0u);
    EXPECT_EQ(stats.cifsLost, 0u);
    // Every transmission frame of the recording, the first (its null may carry TII) and the
    // last (no phase reference follows it) too; all but the 15 CIFs still in the
    // de-interleaver at the end go out.
    EXPECT_EQ(stats.cifs, samplesRead / kFrameLength * kCifsPerFrame);
    EXPECT_EQ(out.size() - first, stats.cifs - 15);
}

TEST(AirChainTest, MuxRecordingGivesTheEtiItWasMadeFrom) {
    CheckRecording("mux.u8.iq", "transmitted.eti");
}
// Every protection profile, a DAB service and packet data, with TII on.
TEST(AirChainTest, LabTwoRecordingGivesTheEtiItWasMadeFrom) {
    CheckRecording("lab2.u8.iq", "lab2.eti");
}

}  // namespace
}  // namespace korvo::rf
