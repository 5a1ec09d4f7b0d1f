#include "rf/fec/energy_dispersal.h"

#include <algorithm>
#include <array>

namespace korvo::rf {

namespace {

std::array<std::uint8_t, kMaxDispersalBytes> MakeSequence() {
    std::array<std::uint8_t, kMaxDispersalBytes> sequence{};
    unsigned reg = 0x1FF;  // bit k holds p_i-1-k
    for (int i = 0; i < kMaxDispersalBytes * 8; ++i) {
        const unsigned bit = ((reg >> 4) ^ (reg >> 8)) & 1u;
        reg = ((reg << 1) | bit) & 0x1FF;
        sequence[static_cast<std::size_t>(i >> 3)] |=
            static_cast<std::uint8_t>(bit << (7 - (i & 7)));
    }
    return sequence;
}

const std::array<std::uint8_t, kMaxDispersalBytes>& Sequence() {
    static const std::array<std::uint8_t, kMaxDispersalBytes> sequence = MakeSequence();
    return sequence;
}

}  // namespace

void ApplyEnergyDispersal(std::span<std::uint8_t> bytes) {
    const auto& sequence = Sequence();
    const std::size_t count = std::min<std::size_t>(bytes.size(), sequence.size());
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] ^= sequence[i];
    }
}

std::span<const std::uint8_t, kMaxDispersalBytes> EnergyDispersalSequence() {
    return Sequence();
}

}  // namespace korvo::rf
