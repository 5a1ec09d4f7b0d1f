#include "input/dabplus/firecode.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace korvo::input {
namespace {

// Bit-serial division by x^16+x^14+x^13+x^12+x^11+x^5+x^3+x^2+x+1, written apart from the
// table-driven code it checks.
std::uint16_t SerialFirecode(const std::uint8_t* bytes, int count) {
    std::uint16_t reg = 0;
    for (int i = 0; i < count; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool feedback = (((reg >> 15) ^ (bytes[i] >> bit)) & 1) != 0;
            reg = static_cast<std::uint16_t>(reg << 1);
            if (feedback) {
                reg ^= 0x782F;
            }
        }
    }
    return reg;
}

TEST(FirecodeTest, RegisterMatchesSerialDivision) {
    const std::array<std::array<std::uint8_t, 9>, 4> cases = {{
        {0x20, 0x03, 0xC0, 0, 0, 0, 0, 0, 0},
        {0x50, 0x01, 0x20, 0x40, 0x12, 0x34, 0x56, 0x78, 0x9A},
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
    }};
    for (const auto& bytes : cases) {
        EXPECT_EQ(FirecodeRegister(bytes), SerialFirecode(bytes.data(), 9));
    }
    // The single-bit message: the register is the generator itself.
    const std::uint8_t one[2] = {0x00, 0x01};
    EXPECT_EQ(FirecodeRegister(std::span<const std::uint8_t>(one, 2)), SerialFirecode(one, 2));
}

TEST(FirecodeTest, WrittenCodePassesAndEveryBitFlipFails) {
    std::array<std::uint8_t, 20> frame = {0, 0, 0x20, 0x03, 0xC0, 7, 8, 9, 10, 11, 12, 99};
    WriteFirecode(frame);
    ASSERT_TRUE(CheckFirecode(frame));
    for (int bit = 0; bit < 8 * kFirecodeHeaderBytes; ++bit) {
        auto damaged = frame;
        damaged[bit / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
        EXPECT_FALSE(CheckFirecode(damaged)) << "bit " << bit;
    }
    // Bytes after the header are not covered.
    frame[15] ^= 0xFF;
    EXPECT_TRUE(CheckFirecode(frame));
}

TEST(FirecodeTest, AllZeroHeaderAndShortInputAreNoSync) {
    std::array<std::uint8_t, 11> zero{};
    EXPECT_EQ(FirecodeRegister(std::span<const std::uint8_t>(zero).subspan(2)), 0);
    EXPECT_FALSE(CheckFirecode(zero));
    std::array<std::uint8_t, 11> frame = {0, 0, 0x20, 1, 2, 3, 4, 5, 6, 7, 8};
    WriteFirecode(frame);
    EXPECT_FALSE(CheckFirecode(std::span<const std::uint8_t>(frame).first(10)));
}

}  // namespace
}  // namespace korvo::input
