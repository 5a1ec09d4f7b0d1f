#include "rf/fec/puncturing.h"

#include <cstring>

namespace korvo::rf {

const std::array<std::uint32_t, kMaxPuncturingIndex + 1> kPuncturingVectors{
    0x00000000,  // no vector 0
    0xC8888888, 0xC888C888, 0xC8C8C888, 0xC8C8C8C8, 0xCCC8C8C8, 0xCCC8CCC8, 0xCCCCCCC8, 0xCCCCCCCC,
    0xECCCCCCC, 0xECCCECCC, 0xECECECCC, 0xECECECEC, 0xEEECECEC, 0xEEECEEEC, 0xEEEEEEEC, 0xEEEEEEEE,
    0xFEEEEEEE, 0xFEEEFEEE, 0xFEFEFEEE, 0xFEFEFEFE, 0xFFFEFEFE, 0xFFFEFFFE, 0xFFFFFFFE, 0xFFFFFFFF,
};

namespace {

constexpr PunctureProfile Uep(std::uint16_t l1, std::uint16_t l2, std::uint16_t l3,
                              std::uint16_t l4, std::uint8_t pi1, std::uint8_t pi2,
                              std::uint8_t pi3, std::uint8_t pi4, std::uint8_t padding) {
    return PunctureProfile{{l1, l2, l3, l4}, {pi1, pi2, pi3, pi4}, padding};
}

}  // namespace

// Size in CUs, bit rate, level, then L1..L4, PI1..PI4 and the padding bits.
const std::array<UepEntry, kUepEntries> kUepTable{{
    {16, 32, 5, Uep(3, 4, 17, 0, 5, 3, 2, 0, 0)},
    {21, 32, 4, Uep(3, 3, 18, 0, 11, 6, 5, 0, 0)},
    {24, 32, 3, Uep(3, 4, 14, 3, 15, 9, 6, 8, 0)},
    {29, 32, 2, Uep(3, 4, 14, 3, 22, 13, 8, 13, 0)},
    {35, 32, 1, Uep(3, 5, 13, 3, 24, 17, 12, 17, 4)},
    {24, 48, 5, Uep(4, 3, 26, 3, 5, 4, 2, 3, 0)},
    {29, 48, 4, Uep(3, 4, 26, 3, 9, 6, 4, 6, 0)},
    {35, 48, 3, Uep(3, 4, 26, 3, 15, 10, 6, 9, 4)},
    {42, 48, 2, Uep(3, 4, 26, 3, 24, 14, 8, 15, 0)},
    {52, 48, 1, Uep(3, 5, 25, 3, 24, 18, 13, 18, 0)},
    {29, 56, 5, Uep(6, 10, 23, 3, 5, 4, 2, 3, 0)},
    {35, 56, 4, Uep(6, 10, 23, 3, 9, 6, 4, 5, 0)},
    {42, 56, 3, Uep(6, 12, 21, 3, 16, 7, 6, 9, 0)},
    {52, 56, 2, Uep(6, 10, 23, 3, 23, 13, 8, 13, 8)},
    {32, 64, 5, Uep(6, 9, 31, 2, 5, 3, 2, 3, 0)},
    {42, 64, 4, Uep(6, 9, 33, 0, 11, 6, 5, 0, 0)},
    {48, 64, 3, Uep(6, 12, 27, 3, 16, 8, 6, 9, 0)},
    {58, 64, 2, Uep(6, 10, 29, 3, 23, 13, 8, 13, 8)},
    {70, 64, 1, Uep(6, 11, 28, 3, 24, 18, 12, 18, 4)},
    {40, 80, 5, Uep(6, 10, 41, 3, 6, 3, 2, 3, 0)},
    {52, 80, 4, Uep(6, 10, 41, 3, 11, 6, 5, 6, 0)},
    {58, 80, 3, Uep(6, 11, 40, 3, 16, 8, 6, 7, 0)},
    {70, 80, 2, Uep(6, 10, 41, 3, 23, 13, 8, 13, 8)},
    {84, 80, 1, Uep(6, 10, 41, 3, 24, 17, 12, 18, 4)},
    {48, 96, 5, Uep(7, 9, 53, 3, 5, 4, 2, 4, 0)},
    {58, 96, 4, Uep(7, 10, 52, 3, 9, 6, 4, 6, 0)},
    {70, 96, 3, Uep(6, 12, 51, 3, 16, 9, 6, 10, 4)},
    {84, 96, 2, Uep(6, 10, 53, 3, 22, 12, 9, 12, 0)},
    {104, 96, 1, Uep(6, 13, 50, 3, 24, 18, 13, 19, 0)},
    {58, 112, 5, Uep(14, 17, 50, 3, 5, 4, 2, 5, 0)},
    {70, 112, 4, Uep(11, 21, 49, 3, 9, 6, 4, 8, 0)},
    {84, 112, 3, Uep(11, 23, 47, 3, 16, 8, 6, 9, 0)},
    {104, 112, 2, Uep(11, 21, 49, 3, 23, 12, 9, 14, 4)},
    {64, 128, 5, Uep(12, 19, 62, 3, 5, 3, 2, 4, 0)},
    {84, 128, 4, Uep(11, 21, 61, 3, 11, 6, 5, 7, 0)},
    {96, 128, 3, Uep(11, 22, 60, 3, 16, 9, 6, 10, 4)},
    {116, 128, 2, Uep(11, 21, 61, 3, 22, 12, 9, 14, 0)},
    {140, 128, 1, Uep(11, 20, 62, 3, 24, 17, 13, 19, 8)},
    {80, 160, 5, Uep(11, 19, 87, 3, 5, 4, 2, 4, 0)},
    {104, 160, 4, Uep(11, 23, 83, 3, 11, 6, 5, 9, 0)},
    {116, 160, 3, Uep(11, 24, 82, 3, 16, 8, 6, 11, 0)},
    {140, 160, 2, Uep(11, 21, 85, 3, 22, 11, 9, 13, 0)},
    {168, 160, 1, Uep(11, 22, 84, 3, 24, 18, 12, 19, 0)},
    {96, 192, 5, Uep(11, 20, 110, 3, 6, 4, 2, 5, 0)},
    {116, 192, 4, Uep(11, 22, 108, 3, 10, 6, 4, 9, 0)},
    {140, 192, 3, Uep(11, 24, 106, 3, 16, 10, 6, 11, 0)},
    {168, 192, 2, Uep(11, 20, 110, 3, 22, 13, 9, 13, 8)},
    {208, 192, 1, Uep(11, 21, 109, 3, 24, 20, 13, 24, 0)},
    {116, 224, 5, Uep(12, 22, 131, 3, 8, 6, 2, 6, 4)},
    {140, 224, 4, Uep(12, 26, 127, 3, 12, 8, 4, 11, 0)},
    {168, 224, 3, Uep(11, 20, 134, 3, 16, 10, 7, 9, 0)},
    {208, 224, 2, Uep(11, 22, 132, 3, 24, 16, 10, 15, 0)},
    {232, 224, 1, Uep(11, 24, 130, 3, 24, 20, 12, 20, 4)},
    {128, 256, 5, Uep(11, 24, 154, 3, 6, 5, 2, 5, 0)},
    {168, 256, 4, Uep(11, 24, 154, 3, 12, 9, 5, 10, 4)},
    {192, 256, 3, Uep(11, 27, 151, 3, 16, 10, 7, 10, 0)},
    {232, 256, 2, Uep(11, 22, 156, 3, 24, 14, 10, 13, 8)},
    {280, 256, 1, Uep(11, 26, 152, 3, 24, 19, 14, 18, 4)},
    {160, 320, 5, Uep(11, 26, 200, 3, 8, 5, 2, 6, 4)},
    {208, 320, 4, Uep(11, 25, 201, 3, 13, 9, 5, 10, 8)},
    {280, 320, 2, Uep(11, 26, 200, 3, 24, 17, 9, 17, 0)},
    {192, 384, 5, Uep(11, 27, 247, 3, 8, 6, 2, 7, 0)},
    {280, 384, 3, Uep(11, 24, 250, 3, 16, 9, 7, 10, 4)},
    {416, 384, 1, Uep(12, 28, 245, 3, 24, 20, 14, 23, 8)},
}};

int PunctureProfile::InputBits() const {
    int total = 0;
    for (const std::uint16_t l : blocks) {
        total += l;
    }
    return total * 32;
}

int PunctureProfile::CodedBits() const {
    int total = 12 + paddingBits;  // the tail's 12 sent bits
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        total += blocks[i] * 4 * (8 + vectors[i]);
    }
    return total;
}

PunctureProfile FicProfile() {
    return PunctureProfile{{21, 3, 0, 0}, {16, 15, 0, 0}, 0};
}

namespace {

struct EepRule {
    int unitCu;       // the size is n times this
    int bitrateUnit;  // the bit rate is n times this
    int l1Factor, l1Offset, l2Factor, l2Offset;
    std::uint8_t pi1, pi2;
};

// Options A (levels 1..4), then B.
constexpr std::array<std::array<EepRule, 4>, 2> kEepRules{{
    {{{12, 8, 6, -3, 0, 3, 24, 23},
      {8, 8, 2, -3, 4, 3, 14, 13},
      {6, 8, 6, -3, 0, 3, 8, 7},
      {4, 8, 4, -3, 2, 3, 3, 2}}},
    {{{27, 32, 24, -3, 0, 3, 10, 9},
      {21, 32, 24, -3, 0, 3, 6, 5},
      {18, 32, 24, -3, 0, 3, 4, 3},
      {15, 32, 24, -3, 0, 3, 2, 1}}},
}};

const EepRule* FindRule(EepOption option, int level, int sizeCu) {
    if (level < 1 || level > 4 || sizeCu <= 0 || sizeCu > kCusPerCif) {
        return nullptr;
    }
    const EepRule& rule =
        kEepRules[static_cast<std::size_t>(option)][static_cast<std::size_t>(level - 1)];
    return sizeCu % rule.unitCu == 0 ? &rule : nullptr;
}

}  // namespace

std::optional<PunctureProfile> EepProfile(EepOption option, int level, int sizeCu) {
    const EepRule* rule = FindRule(option, level, sizeCu);
    if (rule == nullptr) {
        return std::nullopt;
    }
    const int n = sizeCu / rule->unitCu;
    if (option == EepOption::kA && level == 2 && n == 1) {
        // The one exception to the rule: 2n - 3 would be negative.
        return PunctureProfile{{5, 1, 0, 0}, {13, 12, 0, 0}, 0};
    }
    return PunctureProfile{{static_cast<std::uint16_t>(rule->l1Factor * n + rule->l1Offset),
                            static_cast<std::uint16_t>(rule->l2Factor * n + rule->l2Offset), 0, 0},
                           {rule->pi1, rule->pi2, 0, 0},
                           0};
}

int EepBitrateKbps(EepOption option, int level, int sizeCu) {
    const EepRule* rule = FindRule(option, level, sizeCu);
    return rule == nullptr ? 0 : sizeCu / rule->unitCu * rule->bitrateUnit;
}

namespace {

// The sent positions of each vector, so that de-puncturing moves only the bits that exist.
struct SentPositions {
    std::array<std::array<std::uint8_t, 32>, kMaxPuncturingIndex + 1> position{};
    std::array<std::uint8_t, kMaxPuncturingIndex + 1> count{};
};

SentPositions MakeSentPositions() {
    SentPositions sent;
    for (int pi = 1; pi <= kMaxPuncturingIndex; ++pi) {
        int n = 0;
        for (int k = 0; k < 32; ++k) {
            if ((kPuncturingVectors[static_cast<std::size_t>(pi)] >> (31 - k)) & 1) {
                sent.position[static_cast<std::size_t>(pi)][static_cast<std::size_t>(n++)] =
                    static_cast<std::uint8_t>(k);
            }
        }
        sent.count[static_cast<std::size_t>(pi)] = static_cast<std::uint8_t>(n);
    }
    return sent;
}

const SentPositions& Sent() {
    static const SentPositions sent = MakeSentPositions();
    return sent;
}

}  // namespace

void Depuncture(const SoftBit* coded, const PunctureProfile& profile, SoftBit* mother) {
    const SentPositions& sent = Sent();
    for (std::size_t i = 0; i < profile.blocks.size(); ++i) {
        const int groups = profile.blocks[i] * 4;
        const int pi = profile.vectors[i];
        if (groups == 0 || pi < 1 || pi > kMaxPuncturingIndex) {
            continue;
        }
        const std::uint8_t* position = sent.position[static_cast<std::size_t>(pi)].data();
        const int count = sent.count[static_cast<std::size_t>(pi)];
        std::memset(mother, 0, static_cast<std::size_t>(groups) * 32);
        for (int group = 0; group < groups; ++group, mother += 32, coded += count) {
            for (int k = 0; k < count; ++k) {
                mother[position[k]] = coded[k];
            }
        }
    }
    for (int bit = 23; bit >= 0; --bit) {
        *mother++ = ((kTailPuncturing >> bit) & 1) ? *coded++ : SoftBit{0};
    }
}

int Puncture(const std::uint8_t* motherBits, const PunctureProfile& profile, std::uint8_t* coded) {
    int written = 0;
    for (std::size_t i = 0; i < profile.blocks.size(); ++i) {
        const std::uint32_t vector = kPuncturingVectors[profile.vectors[i]];
        for (int group = 0; group < profile.blocks[i] * 4; ++group) {
            for (int bit = 31; bit >= 0; --bit) {
                if ((vector >> bit) & 1) {
                    coded[written++] = *motherBits;
                }
                ++motherBits;
            }
        }
    }
    for (int bit = 23; bit >= 0; --bit) {
        if ((kTailPuncturing >> bit) & 1) {
            coded[written++] = *motherBits;
        }
        ++motherBits;
    }
    return written;
}

}  // namespace korvo::rf
