#include "rf/frame/fic_decoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/rf/support/channel_encoder.h"

namespace korvo::rf {
namespace {

std::vector<std::uint8_t> ThreeFibs() {
    std::vector<std::uint8_t> fic;
    const Subchannel subs[] = {test::EepSubchannel(1, 0, EepOption::kA, 3, 48),
                               test::UepSubchannel(2, 48, 35)};
    const auto fig = test::Fig01(subs);
    for (int i = 0; i < kFibsPerCif; ++i) {
        std::vector<std::uint8_t> figs = fig;
        figs.push_back(static_cast<std::uint8_t>(0x20 | 2));  // a FIG of type 1, 2 bytes
        figs.push_back(static_cast<std::uint8_t>(i));
        figs.push_back(0x55);
        const auto fib = test::MakeFib(figs);
        fic.insert(fic.end(), fib.begin(), fib.end());
    }
    return fic;
}

std::vector<SoftBit> Send(const std::vector<std::uint8_t>& fic, double sigma) {
    const auto coded = test::EncodeBlock(fic, FicProfile());
    test::SoftBitChannel channel(64, sigma, 5);
    std::vector<SoftBit> soft;
    for (const std::uint8_t bit : coded) {
        soft.push_back(channel(bit));
    }
    return soft;
}

TEST(FicDecoderTest, DecodesThreeFibsThroughNoiseAndChecksEachCrc) {
    auto fic = ThreeFibs();
    fic[kFibBytes + 3] ^= 0x10;  // the second FIB's CRC no longer fits
    for (const double sigma : {0.0, 26.0}) {
        const auto soft = Send(fic, sigma);
        ASSERT_EQ(soft.size(), static_cast<std::size_t>(kFicBitsPerCif));
        FicDecoder decoder;
        FicBlock block;
        decoder.Decode(soft.data(), &block);
        EXPECT_TRUE(std::equal(fic.begin(), fic.end(), block.bytes.begin())) << sigma;
        EXPECT_TRUE(block.fibOk[0]);
        EXPECT_FALSE(block.fibOk[1]);
        EXPECT_TRUE(block.fibOk[2]);
        EXPECT_EQ(block.channel.compared, static_cast<std::uint64_t>(kFicBitsPerCif));
        if (sigma == 0) {
            EXPECT_EQ(block.channel.errors, 0u);
        } else {
            // About Q(64/26) = 0.7 % of the hard decisions are wrong.
            EXPECT_GT(block.channel.errors, 2u);
            EXPECT_LT(block.channel.errors, 60u);
        }
    }
}

TEST(FicDecoderTest, FibCrcIsTheComplementedCcittCrcOfThirtyBytes) {
    std::uint8_t fib[kFibBytes] = {};
    fib[0] = 0xFF;
    SetFibCrc(fib);
    EXPECT_TRUE(FibCrcOk(fib));
    fib[29] ^= 1;
    EXPECT_FALSE(FibCrcOk(fib));
}

}  // namespace
}  // namespace korvo::rf
