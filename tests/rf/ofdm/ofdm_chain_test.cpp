// The demodulator in front of the channel decoder on the mux recording: every FIB of every
// frame delivered passes its CRC, and the channel bits need no correction.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rf/frame/ensemble_decoder.h"
#include "rf/ofdm/ofdm_demodulator.h"

namespace korvo::rf {
namespace {

TEST(OfdmChain, EveryFibOfTheMuxRecordingPassesItsCrc) {
    const char* root = std::getenv("KORVO_FIXTURES");
    const std::string path = std::string(root ? root : KORVO_FIXTURES_DIR) + "/rf/mux.u8.iq";
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        GTEST_SKIP() << path << " is absent";
    }
    OfdmDemodulator demodulator(OfdmDemodulator::Options{});
    EnsembleDecoder decoder;
    std::vector<std::array<std::uint8_t, 6144>> eti;
    std::uint64_t frames = 0;
    double worstBitErrorRate = 0;
    std::vector<std::uint8_t> bytes(2 * 65536);
    std::vector<Sample> samples;
    for (;;) {
        const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
        samples.resize(got / 2);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = Sample((bytes[2 * i] - 127.5f) / 128, (bytes[2 * i + 1] - 127.5f) / 128);
        }
        demodulator.Push(samples, [&](const DemodulatedFrame& frame) {
            decoder.Decode(frame, eti);
            ++frames;
            worstBitErrorRate = std::max(worstBitErrorRate, decoder.Stats().bitErrorRate);
        });
        if (got < bytes.size()) {
            break;
        }
    }
    std::fclose(file);
    const ChannelStats stats = decoder.Stats();
    std::printf("chain: %llu frames, %llu FIBs, %llu CRC failures, worst raw BER %.2e, %zu ETI\n",
                static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(stats.fibs),
                static_cast<unsigned long long>(stats.fibCrcFailures), worstBitErrorRate, eti.size());
    EXPECT_GE(frames, 132u);
    EXPECT_EQ(stats.fibs, frames * 12);
    EXPECT_EQ(stats.fibCrcFailures, 0u);
    EXPECT_EQ(stats.cifsLost, 0u);
    EXPECT_LT(worstBitErrorRate, 1e-3);
}

}  // namespace
}  // namespace korvo::rf
