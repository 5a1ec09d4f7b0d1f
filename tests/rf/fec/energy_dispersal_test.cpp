#include "rf/fec/energy_dispersal.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvo::rf {
namespace {

TEST(EnergyDispersalTest, SequenceStartsAsSpecifiedAndRepeatsEvery511Bits) {
    const auto sequence = EnergyDispersalSequence();
    EXPECT_EQ(sequence[0], 0x07);  // 0000 0111
    EXPECT_EQ(sequence[1], 0xBE);  // 1011 1110
    auto bit = [&](int i) {
        return (sequence[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1;
    };
    int ones = 0;
    for (int i = 0; i < 511; ++i) {
        ones += bit(i);
        ASSERT_EQ(bit(i), bit(i + 511)) << i;
        ASSERT_EQ(bit(i + 9), bit(i + 4) ^ bit(i)) << i;
    }
    EXPECT_EQ(ones, 256);  // a maximal-length sequence
}

TEST(EnergyDispersalTest, TwiceIsNothing) {
    std::vector<std::uint8_t> bytes(100);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 37);
    }
    const auto original = bytes;
    ApplyEnergyDispersal(bytes);
    EXPECT_NE(bytes, original);
    ApplyEnergyDispersal(bytes);
    EXPECT_EQ(bytes, original);
}

}  // namespace
}  // namespace korvo::rf
