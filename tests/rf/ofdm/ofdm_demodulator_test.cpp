// The demodulator against the test modulator and channel: bits back to hard decisions under
// each impairment, sync range, clock estimate, re-sync after gaps, TII.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "rf/ofdm/ofdm_demodulator.h"
#include "tests/rf/support/channel.h"
#include "tests/rf/support/ofdm_modulator.h"

namespace korvo::rf {
namespace {

using test::ChannelOptions;
using test::OfdmModulator;

constexpr std::size_t kFrameBits = OfdmModulator::kFrameBits;

struct Transmission {
    std::vector<std::uint8_t> bits;  // frame f's bits at f * kFrameBits
    std::vector<Sample> samples;
};

// `frames` frames of random bits, with a quarter frame of silence before them.
Transmission Transmit(int frames, std::uint64_t seed, OfdmModulator::Options options = {}) {
    Transmission t;
    t.bits = test::RandomBits(kFrameBits * static_cast<std::size_t>(frames), seed);
    t.samples.assign(kFrameLength / 4, Sample(0, 0));
    OfdmModulator modulator(options);
    for (int f = 0; f < frames; ++f) {
        modulator.AppendFrame(
            std::span<const std::uint8_t>(t.bits.data() + f * kFrameBits, kFrameBits), t.samples);
    }
    return t;
}

struct Received {
    std::vector<std::uint64_t> indices;
    std::vector<std::vector<SoftBit>> bits;
    OfdmStats stats;
};

Received Demodulate(std::span<const Sample> samples, std::size_t chunk = 65536,
                    OfdmDemodulator* external = nullptr) {
    OfdmDemodulator own(OfdmDemodulator::Options{});
    OfdmDemodulator& demodulator = external ? *external : own;
    Received r;
    for (std::size_t at = 0; at < samples.size(); at += chunk) {
        demodulator.Push(samples.subspan(at, std::min(chunk, samples.size() - at)),
                         [&](const DemodulatedFrame& frame) {
                             r.indices.push_back(frame.index);
                             r.bits.emplace_back(frame.bits.begin(), frame.bits.end());
                         });
    }
    r.stats = demodulator.Stats();
    return r;
}

// Bit errors of a delivered frame against transmitted frame `index`; frames are counted from
// the signal's first frame, which begins a quarter frame into the stream (index 0).
std::size_t BitErrors(const Transmission& t, std::uint64_t index, const std::vector<SoftBit>& bits) {
    std::size_t errors = 0;
    const std::uint8_t* sent = t.bits.data() + index * kFrameBits;
    for (std::size_t i = 0; i < kFrameBits; ++i) {
        errors += (bits[i] < 0 ? 1 : 0) != sent[i];
    }
    return errors;
}

[[maybe_unused]] double BitErrorRate(const Transmission& t, const Received& r) {
    std::size_t errors = 0;
    for (std::size_t f = 0; f < r.indices.size(); ++f) {
        errors += BitErrors(t, r.indices[f], r.bits[f]);
    }
    return r.indices.empty() ? 1.0
                             : static_cast<double>(errors) /
                                   static_cast<double>(r.indices.size() * kFrameBits);
}

TEST(OfdmDemodulator, CleanSignalComesBackWithoutErrorsInAnyChunking) {
    const Transmission t = Transmit(5, 1);
    for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{4093}}) {
        const Received r = Demodulate(t.samples, chunk);
        ASSERT_GE(r.indices.size(), 4u) << "chunk " << chunk;
        for (std::size_t f = 0; f < r.indices.size(); ++f) {
            EXPECT_EQ(r.indices[f], f) << "chunk " << chunk;
            EXPECT_EQ(BitErrors(t, r.indices[f], r.bits[f]), 0u) << "frame " << f;
            // High confidence everywhere on a clean signal.
            const auto weakest = std::min_element(r.bits[f].begin(), r.bits[f].end(),
                                                  [](SoftBit a, SoftBit b) {
                                                      return std::abs(a) < std::abs(b);
                                                  });
            EXPECT_GE(std::abs(*weakest), kSoftBitMeanMagnitude / 2);
        }
        EXPECT_TRUE(r.stats.synced);
        EXPECT_GT(r.stats.snrDb, 40);
        EXPECT_EQ(r.stats.framesLost, 0u);
        EXPECT_NEAR(r.stats.carrierOffsetHz, 0, 1);
        EXPECT_NEAR(r.stats.clockOffsetPpm, 0, 1);
    }
}

}  // namespace
}  // namespace korvo::rf
