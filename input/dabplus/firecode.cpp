#include "input/dabplus/firecode.h"

#include <array>

namespace korvo::input {
namespace {

constexpr std::uint16_t kGenerator = 0x782F;

// The check runs once per candidate position while searching for sync, so a table pays off.
constexpr std::array<std::uint16_t, 256> MakeTable() {
    std::array<std::uint16_t, 256> table{};
    for (int byte = 0; byte < 256; ++byte) {
        std::uint16_t reg = static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 0x8000) ? static_cast<std::uint16_t>((reg << 1) ^ kGenerator)
                                 : static_cast<std::uint16_t>(reg << 1);
        }
        table[byte] = reg;
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> kTable = MakeTable();

}  // namespace

std::uint16_t FirecodeRegister(std::span<const std::uint8_t> bytes) {
    std::uint16_t reg = 0;
    for (std::uint8_t b : bytes) {
        reg = static_cast<std::uint16_t>((reg << 8) ^ kTable[((reg >> 8) ^ b) & 0xFF]);
    }
    return reg;
}

bool CheckFirecode(std::span<const std::uint8_t> superFrame) {
    if (superFrame.size() < kFirecodeHeaderBytes) {
        return false;
    }
    bool allZero = true;
    for (int i = 0; i < kFirecodeHeaderBytes; ++i) {
        allZero = allZero && superFrame[i] == 0;
    }
    if (allZero) {
        return false;
    }
    const std::uint16_t reg = FirecodeRegister(superFrame.subspan(2, kFirecodeHeaderBytes - 2));
    return superFrame[0] == (reg >> 8) && superFrame[1] == (reg & 0xFF);
}

void WriteFirecode(std::span<std::uint8_t> superFrame) {
    if (superFrame.size() < kFirecodeHeaderBytes) {
        return;
    }
    const std::uint16_t reg = FirecodeRegister(
        std::span<const std::uint8_t>(superFrame.data() + 2, kFirecodeHeaderBytes - 2));
    superFrame[0] = static_cast<std::uint8_t>(reg >> 8);
    superFrame[1] = static_cast<std::uint8_t>(reg & 0xFF);
}

}  // namespace korvo::input
