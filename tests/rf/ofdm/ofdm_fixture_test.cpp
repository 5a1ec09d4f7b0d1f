// The demodulator on recordings of a real modulator's output (u8 I/Q as a dongle writes it):
// sync time, every frame in sequence, SNR and offsets, and the TII of the second ensemble.
// KORVO_FIXTURES_DIR in the environment overrides where the fixtures are looked for.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rf/ofdm/ofdm_demodulator.h"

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

}  // namespace
}  // namespace korvo::rf
