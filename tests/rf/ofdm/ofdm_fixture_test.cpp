// The demodulator on recordings of a real modulator's output (u8 I/Q as a dongle writes it):
// sync time, every frame in sequence, SNR and offsets, and the TII of the second ensemble, alone
// and as one of two transmitters of a single-frequency network.
// KORVO_FIXTURES_DIR in the environment overrides where the fixtures are looked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "rf/ofdm/ofdm_demodulator.h"
#include "tests/rf/support/channel.h"

namespace korvo::rf {
namespace {

std::string FixturePath(const char* name) {
    const char* root = std::getenv("KORVO_FIXTURES_DIR");
    return std::string(root ? root : KORVO_FIXTURES_DIR) + "/rf/" + name;
}

struct FileRun {
    bool present = false;
    std::vector<std::uint64_t> indices;
    std::vector<OfdmStats> statsAfterFrame;
    OfdmStats stats;
};

// The whole file, in the chunks a file source would read, u8 mapped as (byte - 127.5) / 128.
FileRun DemodulateFile(const std::string& path) {
    FileRun run;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return run;
    }
    run.present = true;
    OfdmDemodulator demodulator(OfdmDemodulator::Options{});
    std::vector<std::uint8_t> bytes(2 * 65536);
    std::vector<Sample> samples;
    for (;;) {
        const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
        samples.resize(got / 2);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = Sample((bytes[2 * i] - 127.5f) / 128, (bytes[2 * i + 1] - 127.5f) / 128);
        }
        demodulator.Push(samples, [&](const DemodulatedFrame& frame) {
            run.indices.push_back(frame.index);
            run.statsAfterFrame.push_back(demodulator.Stats());
        });
        if (got < bytes.size()) {
            break;
        }
    }
    std::fclose(file);
    run.stats = demodulator.Stats();
    return run;
}

// The whole file as samples, empty when it is absent.
std::vector<Sample> ReadSamples(const std::string& path) {
    std::vector<Sample> samples;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return samples;
    }
    std::vector<std::uint8_t> bytes(2 * 65536);
    std::size_t got;
    while ((got = std::fread(bytes.data(), 1, bytes.size(), file)) > 0) {
        for (std::size_t i = 0; i + 1 < got; i += 2) {
            samples.emplace_back((bytes[i] - 127.5f) / 128, (bytes[i + 1] - 127.5f) / 128);
        }
    }
    std::fclose(file);
    return samples;
}

TEST(OfdmFixture, MuxSyncsAtOnceAndDeliversEveryFrameInSequence) {
    const FileRun run = DemodulateFile(FixturePath("mux.u8.iq"));
    if (!run.present) {
        GTEST_SKIP() << FixturePath("mux.u8.iq") << " is absent";
    }
    // 134 frames; the last waits for a phase reference that never comes.
    ASSERT_FALSE(run.indices.empty());
    std::printf("mux: frames %zu first %llu SNR %.1f dB carrier %.2f Hz clock %.2f ppm\n",
                run.indices.size(), static_cast<unsigned long long>(run.indices.front()),
                run.stats.snrDb, run.stats.carrierOffsetHz, run.stats.clockOffsetPpm);
    // Frame 4 is out 0.48 s into the file.
    EXPECT_LE(run.indices.front(), 4u);
    EXPECT_GE(run.indices.size(), 132u);
    for (std::size_t f = 1; f < run.indices.size(); ++f) {
        EXPECT_EQ(run.indices[f], run.indices[f - 1] + 1);
    }
    EXPECT_EQ(run.stats.framesLost, 0u);
    EXPECT_EQ(run.stats.syncLosses, 0u);
    EXPECT_GT(run.stats.snrDb, 25);
    EXPECT_NEAR(run.stats.carrierOffsetHz, 0, 20);
    EXPECT_NEAR(run.stats.clockOffsetPpm, 0, 2);
    EXPECT_TRUE(run.stats.tii.empty());
}

TEST(OfdmFixture, LabTwoCarriesTiiMain12Sub5) {
    const FileRun run = DemodulateFile(FixturePath("lab2.u8.iq"));
    if (!run.present) {
        GTEST_SKIP() << FixturePath("lab2.u8.iq") << " is absent";
    }
    ASSERT_GE(run.indices.size(), 150u);
    for (const TiiTransmitter& t : run.stats.tii) {
        std::printf("lab2 TII main %d sub %d level %.1f dB delay %.2f us\n", t.main, t.sub,
                    t.levelDb, t.delayUs);
    }
    ASSERT_EQ(run.stats.tii.size(), 1u);
    EXPECT_EQ(run.stats.tii[0].main, 12);
    EXPECT_EQ(run.stats.tii[0].sub, 5);
    EXPECT_EQ(run.stats.tii[0].levelDb, 0);
    EXPECT_EQ(run.stats.tii[0].delayUs, 0);
    // Heard within the first second.
    ASSERT_GE(run.statsAfterFrame.size(), 10u);
    EXPECT_EQ(run.statsAfterFrame[9].tii.size(), 1u);
}

// The recording's transmitter and a second one made from it with another identifier (both
// carriers of each pair in the lower one's phase, as the recording has them), 6 dB down and
// 40 us later: both named with their level and delay, and nothing else.
TEST(OfdmFixture, LabTwoInASingleFrequencyNetworkNamesBothTransmitters) {
    const std::vector<Sample> first = ReadSamples(FixturePath("lab2.u8.iq"));
    if (first.empty()) {
        GTEST_SKIP() << FixturePath("lab2.u8.iq") << " is absent";
    }
    const std::vector<Sample> second = test::RecodeTii(first, 12, 5, 41, 2);
    const std::vector<Sample> network = test::Superpose(first, second, -6, 82);
    for (const double snrDb : {20.0, 15.0}) {
        test::ChannelOptions channel;
        channel.snrDb = snrDb;
        const std::vector<Sample> received = test::ApplyChannel(network, channel);
        OfdmDemodulator demodulator(OfdmDemodulator::Options{});
        for (std::size_t at = 0; at < received.size(); at += 65536) {
            demodulator.Push(std::span<const Sample>(received).subspan(
                                 at, std::min<std::size_t>(65536, received.size() - at)),
                             nullptr);
        }
        const OfdmStats stats = demodulator.Stats();
        ASSERT_EQ(stats.tii.size(), 2u) << snrDb << " dB";
        EXPECT_EQ(stats.tii[0].main, 12);
        EXPECT_EQ(stats.tii[0].sub, 5);
        EXPECT_EQ(stats.tii[1].main, 41);
        EXPECT_EQ(stats.tii[1].sub, 2);
        EXPECT_NEAR(stats.tii[1].levelDb, -6, 1) << snrDb << " dB";
        EXPECT_NEAR(stats.tii[1].delayUs, 82 / 2.048, 0.5) << snrDb << " dB";
    }
}

}  // namespace
}  // namespace korvo::rf
