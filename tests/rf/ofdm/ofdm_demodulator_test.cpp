// The demodulator against the test modulator and channel: bits back to hard decisions under
// each impairment, sync range, clock estimate, re-sync after gaps, TII.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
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
std::size_t BitErrors(const Transmission& t, std::uint64_t index,
                      const std::vector<SoftBit>& bits) {
    std::size_t errors = 0;
    const std::uint8_t* sent = t.bits.data() + index * kFrameBits;
    for (std::size_t i = 0; i < kFrameBits; ++i) {
        errors += (bits[i] < 0 ? 1 : 0) != sent[i];
    }
    return errors;
}

double BitErrorRate(const Transmission& t, const Received& r) {
    std::size_t errors = 0;
    for (std::size_t f = 0; f < r.indices.size(); ++f) {
        errors += BitErrors(t, r.indices[f], r.bits[f]);
    }
    return r.indices.empty()
               ? 1.0
               : static_cast<double>(errors) / static_cast<double>(r.indices.size() * kFrameBits);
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
            const auto weakest =
                std::min_element(r.bits[f].begin(), r.bits[f].end(),
                                 [](SoftBit a, SoftBit b) { return std::abs(a) < std::abs(b); });
            EXPECT_GE(std::abs(*weakest), kSoftBitMeanMagnitude / 2);
        }
        EXPECT_TRUE(r.stats.synced);
        EXPECT_GT(r.stats.snrDb, 40);
        EXPECT_EQ(r.stats.framesLost, 0u);
        EXPECT_NEAR(r.stats.carrierOffsetHz, 0, 1);
        EXPECT_NEAR(r.stats.clockOffsetPpm, 0, 1);
    }
}

// Raw bit error rates before any decoding, for each impairment alone and in a few mixes. Over
// AWGN the demodulator meets differential detection's own rate (simulated: 8.6e-3 at 10 dB,
// 7.2e-2 at 6 dB); elsewhere the bounds are about 1.5 to 2 times what it measured.
struct Impairment {
    const char* name;
    ChannelOptions channel;
    double maxBitErrorRate;
    std::size_t chunk = 65536;  // as a source delivers them
};

ChannelOptions Awgn(double snrDb) {
    ChannelOptions o;
    o.snrDb = snrDb;
    return o;
}

std::vector<Impairment> Impairments() {
    std::vector<Impairment> list;
    list.push_back({"awgn 20 dB", Awgn(20), 1e-5});
    // On a still channel detection is coherent: differential detection gives 7.6e-3 and
    // 6.8e-2 here, and 6e-4 at 200 ppm.
    list.push_back({"awgn 10 dB", Awgn(10), 3.0e-3});
    list.push_back({"awgn 6 dB", Awgn(6), 5.5e-2});
    ChannelOptions o = Awgn(20);
    o.carrierOffsetHz = 57321;
    list.push_back({"carrier +57.3 kHz", o, 3e-5});
    o.carrierOffsetHz = -99700;
    list.push_back({"carrier -99.7 kHz", o, 3e-5});
    o = Awgn(20);
    o.clockOffsetPpm = 200;
    list.push_back({"clock +200 ppm", o, 1e-4});
    o.clockOffsetPpm = -200;
    list.push_back({"clock -200 ppm", o, 1e-4});
    o.clockOffsetPpm = 40;
    list.push_back({"clock +40 ppm", o, 1e-5});
    // A DC offset that the carrier offset moves onto the carriers, and an image 14 dB down.
    o = Awgn(20);
    o.carrierOffsetHz = 23456;
    o.dcOffset = Sample(0.1f, -0.05f);
    o.iqGainDb = 2;
    o.iqPhaseDeg = 10;
    list.push_back({"dc and i/q imbalance", o, 1e-5});
    list.push_back({"dc and i/q, 700-sample chunks", o, 1e-5, 700});
    o = Awgn(25);
    o.fading = true;
    o.dopplerHz = 10;
    o.secondPathDelayUs = 20;
    o.secondPathDb = -3;
    list.push_back({"two-path rayleigh 10 Hz", o, 1.5e-2});
    o.dopplerHz = 50;
    list.push_back({"two-path rayleigh 50 Hz", o, 6e-2});
    o = Awgn(15);
    o.carrierOffsetHz = 23456;
    o.clockOffsetPpm = -60;
    o.dcOffset = Sample(0.05f, 0.05f);
    o.iqGainDb = -0.5;
    o.iqPhaseDeg = -3;
    list.push_back({"tuner mix at 15 dB", o, 1e-3});
    return list;
}

TEST(OfdmDemodulator, BitErrorRateUnderEachImpairmentStaysUnderItsBound) {
    const Transmission t = Transmit(8, 2);
    for (const Impairment& impairment : Impairments()) {
        const std::vector<Sample> received = test::ApplyChannel(t.samples, impairment.channel);
        const Received r = Demodulate(received, impairment.chunk);
        const double ber = BitErrorRate(t, r);
        std::printf("%-28s frames %zu  BER %.2e  SNR %.1f dB  carrier %.1f Hz  clock %.2f ppm\n",
                    impairment.name, r.indices.size(), ber, r.stats.snrDb, r.stats.carrierOffsetHz,
                    r.stats.clockOffsetPpm);
        EXPECT_GE(r.indices.size(), 6u) << impairment.name;
        EXPECT_LT(ber, impairment.maxBitErrorRate) << impairment.name;
        for (std::size_t f = 1; f < r.indices.size(); ++f) {
            EXPECT_EQ(r.indices[f], r.indices[f - 1] + 1) << impairment.name;
        }
    }
}

// Sync from the first frames at the edges of the carrier range and with the clock far off; the
// estimates land close to what the channel did.
TEST(OfdmDemodulator, SyncsWithinASecondAcrossTheCarrierAndClockRange) {
    struct Case {
        double carrierHz;
        double clockPpm;
    };
    const Transmission t = Transmit(8, 3);
    for (const Case c :
         {Case{100000, 0}, Case{-100000, 0}, Case{-31234, 200}, Case{76543, -200}, Case{0, 120}}) {
        ChannelOptions o = Awgn(12);
        o.carrierOffsetHz = c.carrierHz;
        o.clockOffsetPpm = c.clockPpm;
        o.seed = 7;
        const Received r = Demodulate(test::ApplyChannel(t.samples, o));
        const std::string label =
            std::to_string(c.carrierHz) + " Hz, " + std::to_string(c.clockPpm) + " ppm";
        ASSERT_FALSE(r.indices.empty()) << label;
        // Frame 0 needs frame 1's phase reference: out 0.2 s into the signal; 1 s is frame 9.
        EXPECT_LE(r.indices.front(), 1u) << label;
        EXPECT_NEAR(r.stats.carrierOffsetHz, c.carrierHz, 5) << label;
        EXPECT_NEAR(r.stats.clockOffsetPpm, c.clockPpm, 2) << label;
        EXPECT_LT(BitErrorRate(t, r), 1e-2) << label;
    }
}

TEST(OfdmDemodulator, ResyncsAfterGapsAndCountsTheFramesLost) {
    const Transmission t = Transmit(12, 4);
    const std::size_t frame3 = kFrameLength / 4 + 3 * kFrameLength;
    struct Case {
        const char* name;
        std::size_t dropAt;
        std::size_t dropCount;
        bool announced;            // through SkipSamples
        std::uint64_t firstAfter;  // the first frame that must be delivered after the gap
        bool losesSync;            // a short announced gap keeps the timing
    };
    for (const Case c : {
             Case{"announced, inside frame 3", frame3 + 90000, 50000, true, 4, false},
             Case{"announced, frames 3 to 8", frame3 + 1000, 5 * kFrameLength + 1234, true, 9,
                  true},
             Case{"silent, inside frame 3", frame3 + 90000, 70000, false, 5, true},
         }) {
        OfdmDemodulator demodulator(OfdmDemodulator::Options{});
        Received before = Demodulate(std::span(t.samples).first(c.dropAt), 65536, &demodulator);
        if (c.announced) {
            demodulator.SkipSamples(c.dropCount);
        }
        Received after =
            Demodulate(std::span(t.samples).subspan(c.dropAt + c.dropCount), 65536, &demodulator);
        std::vector<std::uint64_t> indices = before.indices;
        indices.insert(indices.end(), after.indices.begin(), after.indices.end());
        before.bits.insert(before.bits.end(), after.bits.begin(), after.bits.end());
        ASSERT_FALSE(after.indices.empty()) << c.name;
        EXPECT_EQ(after.indices.front(), c.firstAfter) << c.name;
        for (std::size_t f = 0; f < indices.size(); ++f) {
            // No frame over the gap, and every frame delivered the one its index names.
            if (f > 0) {
                EXPECT_GT(indices[f], indices[f - 1]) << c.name;
            }
            EXPECT_EQ(BitErrors(t, indices[f], before.bits[f]), 0u)
                << c.name << ", frame " << indices[f];
        }
        EXPECT_EQ(indices.back(), 10u) << c.name;
        EXPECT_EQ(after.stats.framesLost, 11 - indices.size()) << c.name;
        EXPECT_EQ(after.stats.syncLosses, c.losesSync ? 1u : 0u) << c.name;
    }
}

// TII: one transmitter, two of a single-frequency network at once (the second 6 dB down and
// 100 samples, 48.8 us, later), two sharing a sub-identifier, and none from a signal whose null
// symbols are empty, at an SNR where TII carriers would still stand well above the noise.
TEST(OfdmDemodulator, TiiFindsEveryTransmitterOnTheAirAndNoOther) {
    OfdmModulator::Options a;
    a.tii = test::TiiCode{37, 9};
    const Transmission one = Transmit(12, 5, a);
    Received r = Demodulate(test::ApplyChannel(one.samples, Awgn(10)));
    ASSERT_EQ(r.stats.tii.size(), 1u);
    EXPECT_EQ(r.stats.tii[0].main, 37);
    EXPECT_EQ(r.stats.tii[0].sub, 9);

    OfdmModulator::Options b;
    b.tii = test::TiiCode{41, 2};
    a.tii = test::TiiCode{3, 17};
    const Transmission first = Transmit(12, 6, a);
    const Transmission second = Transmit(12, 6, b);
    const std::vector<Sample> network = test::Superpose(first.samples, second.samples, -6, 100);
    r = Demodulate(test::ApplyChannel(network, Awgn(15)));
    ASSERT_EQ(r.stats.tii.size(), 2u);
    EXPECT_EQ(r.stats.tii[0].main, 3);
    EXPECT_EQ(r.stats.tii[0].sub, 17);
    EXPECT_EQ(r.stats.tii[0].levelDb, 0);
    EXPECT_EQ(r.stats.tii[1].main, 41);
    EXPECT_EQ(r.stats.tii[1].sub, 2);
    EXPECT_NEAR(r.stats.tii[1].levelDb, -6, 1);
    EXPECT_NEAR(r.stats.tii[1].delayUs, 100 / 2.048, 0.5);
    EXPECT_LT(BitErrorRate(first, r), 1e-2);

    // Two at one level with one sub-identifier: whatever is named must be on the air.
    b.tii = test::TiiCode{66, 17};  // groups 0, 1, 2, 6 against 3, 4, 5, 7
    const Transmission shared = Transmit(12, 6, b);
    r = Demodulate(
        test::ApplyChannel(test::Superpose(first.samples, shared.samples, 0, 60), Awgn(15)));
    for (const TiiTransmitter& heard : r.stats.tii) {
        EXPECT_EQ(heard.sub, 17);
        EXPECT_TRUE(heard.main == 3 || heard.main == 66) << heard.main;
    }

    const Transmission silent = Transmit(20, 7);
    r = Demodulate(test::ApplyChannel(silent.samples, Awgn(3)));
    EXPECT_GE(r.indices.size(), 15u);
    EXPECT_TRUE(r.stats.tii.empty())
        << r.stats.tii.size() << " heard, the first main " << r.stats.tii[0].main;
}

// Stats is read from another thread while Push runs (a receiver's display thread does).
TEST(OfdmDemodulator, StatsCanBeReadWhilePushing) {
    const Transmission t = Transmit(6, 9);
    OfdmDemodulator demodulator(OfdmDemodulator::Options{});
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::uint64_t seen = 0;
        while (!done.load()) {
            const OfdmStats stats = demodulator.Stats();
            EXPECT_GE(stats.framesDelivered, seen);  // never goes back
            seen = stats.framesDelivered;
        }
    });
    const Received r = Demodulate(t.samples, 8192, &demodulator);
    done.store(true);
    reader.join();
    EXPECT_EQ(demodulator.Stats().framesDelivered, r.indices.size());
    EXPECT_GE(r.indices.size(), 5u);
}

TEST(OfdmDemodulator, NoiseAloneNeverSyncs) {
    const std::vector<Sample> noise = test::Noise(10 * kFrameLength, 0.05, 8);
    const Received r = Demodulate(noise);
    EXPECT_TRUE(r.indices.empty());
    EXPECT_FALSE(r.stats.synced);
    EXPECT_TRUE(r.stats.tii.empty());
}

// The last frame has no phase reference after it: Finish delivers it, once, when its symbols
// all came, and not when the stream stops inside its last symbol.
TEST(OfdmDemodulator, FinishDeliversTheLastFrameWhenItsSymbolsAllCame) {
    const Transmission t = Transmit(4, 11);
    struct Case {
        const char* name;
        std::size_t cut;  // samples cut from the end
        std::size_t frames;
    };
    for (const Case c : {Case{"whole", 0, 4}, Case{"cut inside the last symbol", 200, 3}}) {
        OfdmDemodulator demodulator(OfdmDemodulator::Options{});
        Received r = Demodulate(std::span<const Sample>(t.samples).first(t.samples.size() - c.cut),
                                65536, &demodulator);
        EXPECT_EQ(r.indices.size(), 3u) << c.name;
        for (int call = 0; call < 2; ++call) {
            demodulator.Finish([&](const DemodulatedFrame& frame) {
                r.indices.push_back(frame.index);
                r.bits.emplace_back(frame.bits.begin(), frame.bits.end());
            });
        }
        ASSERT_EQ(r.indices.size(), c.frames) << c.name;
        for (std::size_t f = 0; f < r.indices.size(); ++f) {
            EXPECT_EQ(r.indices[f], f) << c.name;
            EXPECT_EQ(BitErrors(t, r.indices[f], r.bits[f]), 0u) << c.name << ", frame " << f;
        }
        EXPECT_EQ(demodulator.Stats().framesDelivered, c.frames) << c.name;
    }
}

}  // namespace
}  // namespace korvo::rf
