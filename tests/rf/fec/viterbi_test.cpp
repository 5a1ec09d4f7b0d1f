#include "rf/fec/viterbi.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "rf/fec/convolutional_code.h"

namespace korvo::rf {
namespace {

// A textbook Viterbi decoder: every state keeps its survivor's bits, branch outputs come from
// the generators directly, and a state takes its odd predecessor only when strictly better.
std::vector<std::uint8_t> ReferenceDecode(const std::vector<SoftBit>& soft, int bits) {
    const int steps = bits + 6;
    std::vector<long> metric(64, -1000000);
    metric[0] = 0;
    std::vector<std::vector<std::uint8_t>> path(64);
    for (int t = 0; t < steps; ++t) {
        std::vector<long> nextMetric(64);
        std::vector<std::vector<std::uint8_t>> nextPath(64);
        for (int state = 0; state < 64; ++state) {
            const int input = state >> 5;
            long best = 0;
            int bestFrom = -1;
            for (int oldest = 0; oldest < 2; ++oldest) {
                const int from = ((state & 31) << 1) | oldest;
                const int reg = (input << 6) | from;
                long m = metric[static_cast<std::size_t>(from)];
                for (int k = 0; k < 4; ++k) {
                    const int out = __builtin_popcount(static_cast<unsigned>(
                                        reg & kGenerators[static_cast<std::size_t>(k)])) &
                                    1;
                    m += out ? -soft[static_cast<std::size_t>(4 * t + k)]
                             : soft[static_cast<std::size_t>(4 * t + k)];
                }
                if (bestFrom < 0 || m > best) {
                    best = m;
                    bestFrom = from;
                }
            }
            nextMetric[static_cast<std::size_t>(state)] = best;
            nextPath[static_cast<std::size_t>(state)] = path[static_cast<std::size_t>(bestFrom)];
            nextPath[static_cast<std::size_t>(state)].push_back(static_cast<std::uint8_t>(input));
        }
        metric = nextMetric;
        path = nextPath;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(bits / 8), 0);
    for (int i = 0; i < bits; ++i) {
        bytes[static_cast<std::size_t>(i / 8)] |=
            static_cast<std::uint8_t>(path[0][static_cast<std::size_t>(i)] << (7 - i % 8));
    }
    return bytes;
}

std::vector<ViterbiPath> AvailablePaths() {
    std::vector<ViterbiPath> paths;
    for (const ViterbiPath path : {ViterbiPath::kPortable, ViterbiPath::kAvx2}) {
        if (ViterbiPathAvailable(path)) {
            paths.push_back(path);
        }
    }
    return paths;
}

struct NoisyBlock {
    std::vector<std::uint8_t> data;
    std::vector<SoftBit> soft;
};

// Random data, encoded, sent as +/-magnitude with Gaussian noise; every `eraseEvery`th soft bit
// erased (0: none).
NoisyBlock MakeBlock(int bits, int magnitude, double sigma, int eraseEvery, std::uint32_t seed) {
    std::mt19937 random(seed);
    NoisyBlock block;
    block.data.resize(static_cast<std::size_t>(bits / 8));
    for (auto& byte : block.data) {
        byte = static_cast<std::uint8_t>(random());
    }
    std::vector<std::uint8_t> mother(static_cast<std::size_t>(4 * (bits + 6)));
    ConvolutionalEncode(block.data.data(), bits, mother.data());
    std::normal_distribution<double> noise(0, sigma);
    for (std::size_t i = 0; i < mother.size(); ++i) {
        double value = (mother[i] ? -magnitude : magnitude) + (sigma > 0 ? noise(random) : 0.0);
        value = std::clamp(value, -128.0, 127.0);
        const bool erased = eraseEvery > 0 && i % static_cast<std::size_t>(eraseEvery) == 0;
        block.soft.push_back(erased ? SoftBit{0} : static_cast<SoftBit>(std::lround(value)));
    }
    return block;
}

TEST(ConvolutionalEncodeTest, ImpulseResponseIsTheGenerators) {
    // A single 1: step d emits tap d of each generator (delay 0 in the generator's top bit).
    const std::uint8_t one[1] = {0x80};
    std::vector<std::uint8_t> mother(4 * 14);
    ConvolutionalEncode(one, 8, mother.data());
    for (int d = 0; d < 7; ++d) {
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(mother[static_cast<std::size_t>(4 * d + k)],
                      (kGenerators[static_cast<std::size_t>(k)] >> (6 - d)) & 1)
                << "delay " << d << " output " << k;
        }
    }
    for (std::size_t i = 28; i < mother.size(); ++i) {
        EXPECT_EQ(mother[i], 0) << i;
    }
}

TEST(ViterbiTest, EveryPathMatchesTheReference) {
    // Clean, noisy beyond correction in places, erased, and with saturated values.
    struct Case {
        int bits, magnitude;
        double sigma;
        int eraseEvery;
    };
    const Case cases[] = {
        {64, 40, 0, 0}, {256, 40, 30, 0}, {256, 20, 40, 3}, {512, 127, 90, 0}, {128, 5, 6, 2}};
    std::uint32_t seed = 7;
    for (const Case& c : cases) {
        const NoisyBlock block = MakeBlock(c.bits, c.magnitude, c.sigma, c.eraseEvery, seed++);
        const auto expected = ReferenceDecode(block.soft, c.bits);
        for (const ViterbiPath path : AvailablePaths()) {
            ViterbiDecoder decoder(1024, path);
            std::vector<std::uint8_t> out(static_cast<std::size_t>(c.bits / 8));
            ASSERT_TRUE(decoder.Decode(block.soft.data(), c.bits, out.data()));
            EXPECT_EQ(out, expected)
                << ViterbiPathName(path) << " bits " << c.bits << " sigma " << c.sigma;
        }
        if (c.sigma == 0) {
            EXPECT_EQ(expected, block.data);
        }
    }
}

TEST(ViterbiTest, PathsAgreeOnLongNoisyBlocks) {
    // A whole CIF's worth, at a noise level that leaves some errors for the decoder to get wrong.
    const int bits = 40000;
    const NoisyBlock block = MakeBlock(bits, 64, 80, 5, 99);
    std::vector<std::vector<std::uint8_t>> outputs;
    for (const ViterbiPath path : AvailablePaths()) {
        ViterbiDecoder decoder(bits, path);
        std::vector<std::uint8_t> out(bits / 8);
        ASSERT_TRUE(decoder.Decode(block.soft.data(), bits, out.data()));
        outputs.push_back(out);
    }
    for (std::size_t i = 1; i < outputs.size(); ++i) {
        EXPECT_EQ(outputs[i], outputs[0]);
    }
}

TEST(ViterbiTest, RefusesBlocksOutOfRange) {
    ViterbiDecoder decoder(64);
    std::vector<SoftBit> soft(4 * 80, 10);
    std::uint8_t out[16] = {};
    EXPECT_FALSE(decoder.Decode(soft.data(), 72, out));
    EXPECT_FALSE(decoder.Decode(soft.data(), 12, out));
    EXPECT_TRUE(decoder.Decode(soft.data(), 0, out));
}

TEST(ViterbiTest, ChannelBitErrorsCountOnlySentBits) {
    NoisyBlock block = MakeBlock(64, 50, 0, 0, 3);
    block.soft[0] = static_cast<SoftBit>(-block.soft[0]);  // one error
    block.soft[5] = static_cast<SoftBit>(-block.soft[5]);  // another
    block.soft[9] = 0;                                     // not sent
    const BitErrorCount count = CountChannelBitErrors(block.soft.data(), block.data.data(), 64);
    EXPECT_EQ(count.errors, 2u);
    EXPECT_EQ(count.compared, 4u * 70 - 1);
}

}  // namespace
}  // namespace korvo::rf
