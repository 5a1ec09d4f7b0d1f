#include "input/dabplus/rs_syndromes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "input/dabplus/rs_decoder.h"

namespace korvo::input {

// Test names and parameters print the path's name, not its byte.
void PrintTo(RsSyndromePath path, std::ostream* out) {
    *out << RsSyndromePathName(path);
}

namespace {

// GF(2^8) by the definition: shift and add, reduced by 0x11D.
std::uint8_t Mul(std::uint8_t a, std::uint8_t b) {
    unsigned x = a;
    unsigned product = 0;
    for (int bit = 0; bit < 8; ++bit) {
        if (b & (1 << bit)) {
            product ^= x;
        }
        x <<= 1;
        if (x & 0x100) {
            x ^= 0x11D;
        }
    }
    return static_cast<std::uint8_t>(product);
}

// S_i of codeword j: the received word evaluated at alpha^i, symbol 0 the highest power.
std::uint8_t DefinitionSyndrome(const std::vector<std::uint8_t>& frame, std::size_t s,
                                std::size_t j, int i) {
    std::uint8_t root = 1;
    for (int e = 0; e < i; ++e) {
        root = Mul(root, 2);
    }
    std::uint8_t value = 0;
    for (std::size_t k = 0; k < kRsCodewordSymbols; ++k) {
        value = static_cast<std::uint8_t>(Mul(value, root) ^ frame[k * s + j]);
    }
    return value;
}

std::vector<std::uint8_t> RandomFrame(std::size_t s, std::uint32_t seed, bool encoded) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> frame(kRsCodewordSymbols * s);  // exactly sized: no slack to read
    for (auto& b : frame) {
        b = static_cast<std::uint8_t>(random());
    }
    if (encoded) {
        RsDecoder rs;
        rs.Encode(frame);
    }
    return frame;
}

class RsSyndromePathTest : public testing::TestWithParam<RsSyndromePath> {
  protected:
    void SetUp() override {
        fn = RsSyndromeFunction(GetParam());
        if (fn == nullptr) {
            GTEST_SKIP() << RsSyndromePathName(GetParam()) << " is not available on this CPU";
        }
    }
    RsSyndromeFn fn = nullptr;
};

// Every batch shape the dispatch takes (up to 16 codewords in two halves, up to 32 in one run),
// at every s of DAB+ and beyond, at the start, the middle and the end of the super frame.
TEST_P(RsSyndromePathTest, MatchesTheDefinitionForEveryBatchShape) {
    for (std::size_t s = 1; s <= 32; ++s) {
        const std::vector<std::uint8_t> frame =
            RandomFrame(s, static_cast<std::uint32_t>(s), false);
        struct Batch {
            std::size_t first;
            std::size_t count;
        };
        const Batch batches[] = {{0, s}, {s / 3, s - s / 3}, {s - 1, 1}, {0, (s + 1) / 2}};
        for (const Batch& batch : batches) {
            RsSyndromes out;
            const std::uint32_t damaged = fn(frame.data(), s, batch.first, batch.count, &out);
            std::uint32_t expected = 0;
            for (std::size_t j = 0; j < batch.count; ++j) {
                for (int i = 0; i < kRsParitySymbols; ++i) {
                    const std::uint8_t want = DefinitionSyndrome(frame, s, batch.first + j, i);
                    ASSERT_EQ(out.value[i][j], want)
                        << "s " << s << " first " << batch.first << " codeword " << j << " S" << i;
                    expected |= want != 0 ? std::uint32_t{1} << j : 0;
                }
            }
            EXPECT_EQ(damaged, expected) << "s " << s << " first " << batch.first;
        }
    }
}

// Fewer than 11 wrong symbols never make another codeword (the code's distance is 11), so a
// codeword shows as damaged exactly when it holds 1 to 10 errors.
TEST_P(RsSyndromePathTest, FindsExactlyTheDamagedCodewords) {
    std::mt19937 random(5);
    for (std::size_t s : {1u, 3u, 11u, 16u, 17u, 24u, 32u}) {
        for (int round = 0; round < 20; ++round) {
            std::vector<std::uint8_t> frame =
                RandomFrame(s, static_cast<std::uint32_t>(100 * s + round), true);
            RsSyndromes out;
            ASSERT_EQ(fn(frame.data(), s, 0, s, &out), 0u) << "s " << s;
            std::uint32_t damaged = 0;
            for (std::size_t j = 0; j < s; ++j) {
                if (random() % 3 != 0) {
                    continue;
                }
                damaged |= std::uint32_t{1} << j;
                const int errors = 1 + static_cast<int>(random() % 10);
                // Distinct rows; now and then the first and the last, where a batch's loads run
                // into the next codeword or out of the super frame.
                std::vector<std::size_t> rows(kRsCodewordSymbols);
                std::iota(rows.begin(), rows.end(), std::size_t{0});
                std::shuffle(rows.begin(), rows.end(), random);
                if (random() % 2 == 0) {
                    std::iter_swap(rows.begin(), std::find(rows.begin(), rows.end(), 0));
                }
                if (random() % 2 == 0) {
                    std::iter_swap(rows.begin() + errors - 1,
                                   std::find(rows.begin(), rows.end(), kRsCodewordSymbols - 1));
                }
                for (int e = 0; e < errors; ++e) {
                    frame[rows[e] * s + j] ^= static_cast<std::uint8_t>(1 + random() % 255);
                }
            }
            EXPECT_EQ(fn(frame.data(), s, 0, s, &out), damaged) << "s " << s << " round " << round;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, RsSyndromePathTest,
                         testing::Values(RsSyndromePath::kPortable, RsSyndromePath::kAvx2,
                                         RsSyndromePath::kGfni),
                         [](const testing::TestParamInfo<RsSyndromePath>& info) {
                             return std::string(RsSyndromePathName(info.param));
                         });

TEST(RsSyndromes, TheChosenPathIsAvailable) {
    EXPECT_NE(RsSyndromeFunction(ChosenRsSyndromePath()), nullptr);
    EXPECT_NE(RsSyndromeFunction(RsSyndromePath::kPortable), nullptr);
}

}  // namespace
}  // namespace korvo::input
