#include "rf/fec/puncturing.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rf/fec/energy_dispersal.h"
#include "rf/fec/viterbi.h"
#include "tests/rf/support/channel_encoder.h"

namespace korvo::rf {
namespace {

TEST(PuncturingTest, VectorsKeepEightPlusIndexBitsAndGrowOneBitAtATime) {
    for (int pi = 1; pi <= kMaxPuncturingIndex; ++pi) {
        const std::uint32_t vector = kPuncturingVectors[static_cast<std::size_t>(pi)];
        EXPECT_EQ(__builtin_popcount(vector), 8 + pi) << pi;
        // x0 of every input bit is always sent, and each vector adds to the one before.
        EXPECT_EQ(vector & 0x88888888u, 0x88888888u) << pi;
        if (pi > 1) {
            const std::uint32_t before = kPuncturingVectors[static_cast<std::size_t>(pi - 1)];
            EXPECT_EQ(vector & before, before) << pi;
        }
    }
    EXPECT_EQ(__builtin_popcount(kTailPuncturing), 12);
}

TEST(PuncturingTest, FicCodesThreeFibsIntoAQuarterOfTheFicSymbols) {
    const PunctureProfile fic = FicProfile();
    EXPECT_EQ(fic.InputBits(), 768);
    EXPECT_EQ(fic.CodedBits(), kFicBitsPerCif);
}

struct EepCase {
    EepOption option;
    int level;
    int unitCu;
    int unitKbps;
    const char* name;
};
constexpr EepCase kEepCases[] = {
    {EepOption::kA, 1, 12, 8, "1-A"},  {EepOption::kA, 2, 8, 8, "2-A"},
    {EepOption::kA, 3, 6, 8, "3-A"},   {EepOption::kA, 4, 4, 8, "4-A"},
    {EepOption::kB, 1, 27, 32, "1-B"}, {EepOption::kB, 2, 21, 32, "2-B"},
    {EepOption::kB, 3, 18, 32, "3-B"}, {EepOption::kB, 4, 15, 32, "4-B"},
};

TEST(PuncturingTest, EveryEepProfileFillsItsSubchannelExactly) {
    for (const EepCase& c : kEepCases) {
        for (int n = 1; n * c.unitCu <= kCusPerCif; ++n) {
            const int size = n * c.unitCu;
            const auto profile = EepProfile(c.option, c.level, size);
            ASSERT_TRUE(profile) << c.name << " n " << n;
            EXPECT_EQ(profile->CodedBits(), size * kCuBits) << c.name << " n " << n;
            EXPECT_EQ(profile->InputBits(), n * c.unitKbps * 24) << c.name << " n " << n;
            EXPECT_EQ(EepBitrateKbps(c.option, c.level, size), n * c.unitKbps);
        }
        EXPECT_FALSE(EepProfile(c.option, c.level, c.unitCu + 1)) << c.name;
        EXPECT_FALSE(EepProfile(c.option, c.level, 0)) << c.name;
    }
    EXPECT_FALSE(EepProfile(EepOption::kA, 5, 12));
    EXPECT_FALSE(EepProfile(EepOption::kA, 0, 12));
    EXPECT_FALSE(EepProfile(EepOption::kA, 4, 868));
}

TEST(PuncturingTest, EveryUepEntryFillsItsSubchannelExactly) {
    for (int i = 0; i < kUepEntries; ++i) {
        const UepEntry& entry = kUepTable[static_cast<std::size_t>(i)];
        EXPECT_EQ(entry.profile.CodedBits(), entry.sizeCu * kCuBits) << "entry " << i;
        EXPECT_EQ(entry.profile.InputBits(), entry.bitrateKbps * 24) << "entry " << i;
        EXPECT_GE(entry.level, 1);
        EXPECT_LE(entry.level, 5);
        // One entry per bit rate and level, levels falling as the table runs.
        if (i > 0 && kUepTable[static_cast<std::size_t>(i - 1)].bitrateKbps == entry.bitrateKbps) {
            EXPECT_LT(entry.level, kUepTable[static_cast<std::size_t>(i - 1)].level)
                << "entry " << i;
            EXPECT_GT(entry.sizeCu, kUepTable[static_cast<std::size_t>(i - 1)].sizeCu)
                << "entry " << i;
        }
    }
}

TEST(PuncturingTest, DepuncturePutsSentBitsBackAndErasesTheRest) {
    const PunctureProfile profile = *EepProfile(EepOption::kA, 3, 6);
    std::vector<std::uint8_t> mother(static_cast<std::size_t>(profile.MotherBits()));
    for (std::size_t i = 0; i < mother.size(); ++i) {
        mother[i] = static_cast<std::uint8_t>((i * 7 + i / 5) & 1);
    }
    std::vector<std::uint8_t> coded(static_cast<std::size_t>(profile.CodedBits()));
    ASSERT_EQ(Puncture(mother.data(), profile, coded.data()), profile.CodedBits());
    std::vector<SoftBit> soft(coded.size());
    for (std::size_t i = 0; i < coded.size(); ++i) {
        soft[i] = coded[i] ? -9 : 9;
    }
    std::vector<SoftBit> back(mother.size(), 99);
    Depuncture(soft.data(), profile, back.data());
    int erased = 0;
    for (std::size_t i = 0; i < mother.size(); ++i) {
        if (back[i] == 0) {
            ++erased;
        } else {
            EXPECT_EQ(back[i], mother[i] ? -9 : 9) << i;
        }
    }
    EXPECT_EQ(erased, profile.MotherBits() - profile.CodedBits());
}

// Encoded, sent and decoded; returns the number of bytes that differ.
int RoundTripErrors(const PunctureProfile& profile, double sigma, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(profile.InputBits() / 8));
    for (auto& byte : data) {
        byte = static_cast<std::uint8_t>(random());
    }
    const auto coded = test::EncodeBlock(data, profile);
    test::SoftBitChannel channel(64, sigma, seed);
    std::vector<SoftBit> soft(coded.size());
    for (std::size_t i = 0; i < coded.size(); ++i) {
        soft[i] = channel(coded[i]);
    }
    std::vector<SoftBit> mother(static_cast<std::size_t>(profile.MotherBits()));
    Depuncture(soft.data(), profile, mother.data());
    ViterbiDecoder decoder(profile.InputBits());
    std::vector<std::uint8_t> out(data.size());
    if (!decoder.Decode(mother.data(), profile.InputBits(), out.data())) {
        return -1;
    }
    ApplyEnergyDispersal(out);
    int errors = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        errors += out[i] != data[i];
    }
    return errors;
}

// Noise the weakest protection (level 4 / 5, code rate up to 8/9 in places) still corrects in
// every block here: per soft bit, magnitude 64 against a standard deviation of 26 (7.8 dB).
constexpr double kCorrectableSigma = 26;

TEST(PuncturingTest, EveryEepProfileRoundTripsCleanAndThroughNoise) {
    for (const EepCase& c : kEepCases) {
        for (const int n : {1, 2, 5}) {
            const auto profile = EepProfile(c.option, c.level, n * c.unitCu);
            ASSERT_TRUE(profile);
            EXPECT_EQ(RoundTripErrors(*profile, 0, 1), 0) << c.name << " n " << n;
            EXPECT_EQ(
                RoundTripErrors(*profile, kCorrectableSigma, 2 + static_cast<std::uint32_t>(n)), 0)
                << c.name << " n " << n;
        }
    }
}

TEST(PuncturingTest, EveryUepEntryRoundTripsCleanAndThroughNoise) {
    for (int i = 0; i < kUepEntries; ++i) {
        const PunctureProfile& profile = kUepTable[static_cast<std::size_t>(i)].profile;
        EXPECT_EQ(RoundTripErrors(profile, 0, 1), 0) << "entry " << i;
        EXPECT_EQ(RoundTripErrors(profile, kCorrectableSigma, 100 + static_cast<std::uint32_t>(i)),
                  0)
            << "entry " << i;
    }
}

}  // namespace
}  // namespace korvo::rf
