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
#include "tests/rf/support/channel.h"
#include "tests/rf/support/channel_encoder.h"
#include "tests/rf/support/ofdm_modulator.h"

namespace korvo::rf {
namespace {

TEST(OfdmChain, EveryFibOfTheMuxRecordingPassesItsCrc) {
    const char* root = std::getenv("KORVO_FIXTURES_DIR");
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
    std::printf(
        "chain: %llu frames, %llu FIBs, %llu CRC failures, worst raw BER %.2e, %zu ETI\n",
        static_cast<unsigned long long>(frames), static_cast<unsigned long long>(stats.fibs),
        static_cast<unsigned long long>(stats.fibCrcFailures), worstBitErrorRate, eti.size());
    EXPECT_GE(frames, 132u);
    EXPECT_EQ(stats.fibs, frames * 12);
    EXPECT_EQ(stats.fibCrcFailures, 0u);
    EXPECT_EQ(stats.cifsLost, 0u);
    EXPECT_LT(worstBitErrorRate, 1e-3);
}

// lab2's multiplex through the test encoder and modulator, then AWGN or fading, then back: the
// FIC's FIBs (rate 1/3) decode at the SNRs a receiver meets, and the channel bits' error rate
// before Viterbi is what the demodulator alone gives there.
TEST(OfdmChain, LabTwoFibsSurviveNoiseAndFading) {
    const char* root = std::getenv("KORVO_FIXTURES_DIR");
    const std::string path = std::string(root ? root : KORVO_FIXTURES_DIR) + "/rf/lab2.eti";
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        GTEST_SKIP() << path << " is absent";
    }
    constexpr int kEtiFrames = 4 * 14;
    std::vector<std::uint8_t> eti(6144 * kEtiFrames);
    const std::size_t got = std::fread(eti.data(), 1, eti.size(), file);
    std::fclose(file);
    ASSERT_EQ(got, eti.size());
    test::ChannelEncoder encoder;
    test::OfdmModulator modulator(test::OfdmModulator::Options{});
    std::vector<Sample> clean(kFrameLength / 3, Sample(0, 0));
    for (int f = 0; f < kEtiFrames; ++f) {
        const auto cif = test::CifFromEti(std::span(eti).subspan(6144 * f, 6144));
        ASSERT_TRUE(cif);
        if (const auto frame = encoder.PushCif(*cif)) {
            modulator.AppendFrame(*frame, clean);
        }
    }
    struct Case {
        const char* name;
        test::ChannelOptions channel;
        double maxFibFailures;  // fraction
    };
    const auto awgn = [](double snr) {
        test::ChannelOptions o;
        o.snrDb = snr;
        o.carrierOffsetHz = 3210;
        o.clockOffsetPpm = 15;
        return o;
    };
    test::ChannelOptions doppler = awgn(15);
    doppler.fading = true;
    doppler.dopplerHz = 50;
    doppler.secondPathDelayUs = 20;
    // Measured over 59 frames: 4 dB 6 %, 3.5 dB 18 %, 50 Hz 3 % (the FIC has no time
    // interleaving to ride out a fade); the bounds leave room for the shorter run here.
    for (const Case& c : {Case{"awgn 3 dB", awgn(3), 1.0}, Case{"awgn 4 dB", awgn(4), 0.15},
                          Case{"awgn 5 dB", awgn(5), 0.03}, Case{"awgn 6 dB", awgn(6), 0.01},
                          Case{"rayleigh 50 Hz, 15 dB", doppler, 0.08}}) {
        const std::vector<Sample> received = test::ApplyChannel(clean, c.channel);
        OfdmDemodulator demodulator(OfdmDemodulator::Options{});
        EnsembleDecoder decoder;
        std::vector<std::array<std::uint8_t, 6144>> out;
        std::uint64_t frames = 0;
        double rawErrors = 0;
        for (std::size_t at = 0; at < received.size(); at += 65536) {
            demodulator.Push(
                std::span(received).subspan(at, std::min<std::size_t>(65536, received.size() - at)),
                [&](const DemodulatedFrame& frame) {
                    decoder.Decode(frame, out);
                    ++frames;
                    rawErrors += decoder.Stats().bitErrorRate;
                });
        }
        const ChannelStats stats = decoder.Stats();
        const double failures =
            stats.fibs ? static_cast<double>(stats.fibCrcFailures) / static_cast<double>(stats.fibs)
                       : 1;
        std::printf("%-24s frames %llu  FIB failures %.3f  raw BER %.2e\n", c.name,
                    static_cast<unsigned long long>(frames), failures,
                    frames ? rawErrors / static_cast<double>(frames) : 0.0);
        EXPECT_GE(frames, 11u) << c.name;
        EXPECT_LE(failures, c.maxFibFailures) << c.name;
    }
}

}  // namespace
}  // namespace korvo::rf
