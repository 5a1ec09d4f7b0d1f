// The AU CRC: CRC-16, polynomial 0x1021, preset 0xFFFF, MSB first, stored complemented, high
// byte first. Every computation path is held against the bit-by-bit definition.
#include "core/au_crc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/detail/au_crc_paths.h"

// Test names and parameters print the path's name, not its byte.
void PrintTo(AuCrcPath path, std::ostream* out) {
    *out << AuCrcPathName(path);
}

namespace {

// The definition, bit by bit: feedback = bit XOR register bit 15; shift left; XOR 0x1021 on 1.
std::uint16_t BitwiseRegister(const std::uint8_t* bytes, std::int32_t length,
                              std::uint16_t reg = 0xFFFF) {
    for (std::int32_t i = 0; i < length; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const int feedback = ((bytes[i] >> bit) & 1) ^ (reg >> 15);
            reg = static_cast<std::uint16_t>(reg << 1);
            if (feedback) {
                reg ^= 0x1021;
            }
        }
    }
    return reg;
}

std::vector<std::uint8_t> RandomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) {
        b = static_cast<std::uint8_t>(gen());
    }
    return v;
}

const std::uint8_t kDigits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST(CheckAuCrc, CheckValueOfTheNineDigits) {
    struct Case {
        std::uint8_t crc[2];
        std::uint8_t expected;
    };
    const Case cases[] = {
        {{0xD6, 0x4E}, 1}, {{0x4E, 0xD6}, 0}, {{0xD6, 0x4F}, 0}, {{0x00, 0x00}, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(CheckAuCrc(kDigits, c.crc, 9), c.expected)
            << int{c.crc[0]} << " " << int{c.crc[1]};
    }
    EXPECT_EQ(AuCrcRegister(kDigits, 9), 0xFFFF ^ 0xD64E);
}

TEST(CheckAuCrc, EmptyAndNegativeLengthsReadNoUnitByte) {
    struct Case {
        std::int32_t length;
        std::uint8_t crc[2];
        std::uint8_t expected;
    };
    const Case cases[] = {
        {0, {0x00, 0x00}, 1},     {0, {0x00, 0x01}, 0},         {0, {0x80, 0x00}, 0},
        {0, {0xFF, 0xFF}, 0},     {-1, {0x00, 0x00}, 1},        {-1, {0xFF, 0xFF}, 0},
        {-1000, {0x00, 0x00}, 1}, {INT32_MIN, {0x00, 0x00}, 1}, {INT32_MIN, {0x00, 0x10}, 0},
    };
    for (const Case& c : cases) {
        // A null unit pointer proves that no unit byte is touched.
        EXPECT_EQ(CheckAuCrc(nullptr, c.crc, c.length), c.expected) << c.length;
    }
    for (int p = 0; p <= static_cast<int>(AuCrcPath::kVpclmul512); ++p) {
        if (AuCrcRegisterFn fn = AuCrcRegisterFunction(static_cast<AuCrcPath>(p))) {
            EXPECT_EQ(fn(nullptr, -5, 0x1234), 0x1234);
            EXPECT_EQ(fn(nullptr, 0, 0xBEEF), 0xBEEF);
        }
    }
}

TEST(CheckAuCrc, EverySingleBitFlipFails) {
    // A 53-byte AU (the first AU of the smallest 2-AU super frame) with its stored CRC behind it.
    std::vector<std::uint8_t> unit = RandomBytes(55, 7);
    const std::uint16_t crc = static_cast<std::uint16_t>(~BitwiseRegister(unit.data(), 53));
    unit[53] = static_cast<std::uint8_t>(crc >> 8);
    unit[54] = static_cast<std::uint8_t>(crc);
    ASSERT_EQ(CheckAuCrc(unit.data(), unit.data() + 53, 53), 1);
    for (std::size_t i = 0; i < unit.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            unit[i] ^= static_cast<std::uint8_t>(1 << bit);
            EXPECT_EQ(CheckAuCrc(unit.data(), unit.data() + 53, 53), 0) << i << ":" << bit;
            unit[i] ^= static_cast<std::uint8_t>(1 << bit);
        }
    }
}

class AuCrcPathTest : public testing::TestWithParam<AuCrcPath> {
  protected:
    void SetUp() override {
        fn = AuCrcRegisterFunction(GetParam());
        if (fn == nullptr) {
            GTEST_SKIP() << AuCrcPathName(GetParam()) << " is not available on this CPU or build";
        }
    }
    AuCrcRegisterFn fn = nullptr;
};

TEST_P(AuCrcPathTest, MatchesTheDefinitionForEveryShortLengthAlignmentAndInit) {
    const std::vector<std::uint8_t> pool = RandomBytes(320 + 16, 1);
    const std::uint16_t inits[] = {0xFFFF, 0x0000, 0x0001, 0x8000, 0x1D0F, 0xA5C3};
    for (std::int32_t length = 0; length <= 320; ++length) {
        for (std::size_t offset = 0; offset < 16; ++offset) {
            // Exactly sized, so that a sanitizer sees any read past either end.
            const std::vector<std::uint8_t> bytes(pool.begin() + offset,
                                                  pool.begin() + offset + length);
            for (std::uint16_t init : inits) {
                ASSERT_EQ(fn(bytes.data(), length, init),
                          BitwiseRegister(bytes.data(), length, init))
                    << "length " << length << " offset " << offset << " init " << init;
            }
        }
    }
}

TEST_P(AuCrcPathTest, MatchesTheDefinitionOnLongBuffers) {
    for (std::size_t length : {1023u, 4096u, 65537u, (1u << 20) + 13u}) {
        const std::vector<std::uint8_t> bytes =
            RandomBytes(length, static_cast<std::uint32_t>(length));
        for (std::uint16_t init : {0xFFFF, 0x4321}) {
            EXPECT_EQ(fn(bytes.data(), static_cast<std::int32_t>(length), init),
                      BitwiseRegister(bytes.data(), static_cast<std::int32_t>(length), init))
                << length;
        }
    }
}

TEST_P(AuCrcPathTest, MatchesTheDefinitionOverTheFoldingLoopsAtEveryAlignment) {
    // The folding paths run their wide loops only past 512 bytes (after a head of 1-16 bytes),
    // in rows of 128 or 256 bytes: lengths at those edges, and random ones up to an ETI frame's
    // 6144 bytes, each from all 64 byte alignments of a cache line.
    std::vector<std::int32_t> lengths = {528, 529, 530, 544, 545, 656, 657, 784, 785, 1040, 1041};
    std::mt19937 gen(11);
    std::uniform_int_distribution<std::int32_t> pick(513, 6144);
    for (int i = 0; i < 24; ++i) {
        lengths.push_back(pick(gen));
    }
    const std::vector<std::uint8_t> pool = RandomBytes(6144 + 64, 5);
    for (const std::int32_t length : lengths) {
        for (std::size_t offset = 0; offset < 64; ++offset) {
            const std::vector<std::uint8_t> bytes(pool.begin() + offset,
                                                  pool.begin() + offset + length);
            const auto init = static_cast<std::uint16_t>(gen());
            ASSERT_EQ(fn(bytes.data(), length, init), BitwiseRegister(bytes.data(), length, init))
                << "length " << length << " offset " << offset << " init " << init;
        }
    }
}

TEST_P(AuCrcPathTest, SplitComputationsChainThroughInit) {
    const std::vector<std::uint8_t> bytes = RandomBytes(1000, 3);
    const std::uint16_t whole = fn(bytes.data(), 1000, 0xFFFF);
    for (std::int32_t cut : {0, 1, 15, 16, 17, 127, 128, 129, 500, 999, 1000}) {
        EXPECT_EQ(fn(bytes.data() + cut, 1000 - cut, fn(bytes.data(), cut, 0xFFFF)), whole) << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, AuCrcPathTest,
                         testing::Values(AuCrcPath::kPortable, AuCrcPath::kPclmul,
                                         AuCrcPath::kVpclmul, AuCrcPath::kVpclmul512),
                         [](const testing::TestParamInfo<AuCrcPath>& info) {
                             return std::string(AuCrcPathName(info.param));
                         });

TEST(AuCrcRegister, UsesAnAvailablePathAndPresetsAllOnes) {
    EXPECT_NE(AuCrcRegisterFunction(ChosenAuCrcPath()), nullptr);
    const std::vector<std::uint8_t> bytes = RandomBytes(300, 9);
    EXPECT_EQ(AuCrcRegister(bytes.data(), 300), BitwiseRegister(bytes.data(), 300));
    EXPECT_EQ(AuCrcRegister(bytes.data(), 300, 0x0F0F), BitwiseRegister(bytes.data(), 300, 0x0F0F));
}

}  // namespace
