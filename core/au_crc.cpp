#include "core/au_crc.h"

std::uint16_t AuCrcRegister(const std::uint8_t* bytes, std::int32_t length, std::uint16_t init) {
    std::uint16_t reg = init;
    for (std::int32_t i = 0; i < length; ++i) {
        reg ^= static_cast<std::uint16_t>(bytes[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 0x8000) ? static_cast<std::uint16_t>((reg << 1) ^ 0x1021)
                                 : static_cast<std::uint16_t>(reg << 1);
        }
    }
    return reg;
}

std::uint8_t CheckAuCrc(const std::uint8_t* unitBytes, const std::uint8_t* crcBytes,
                        std::int32_t length) {
    const std::uint16_t crc = static_cast<std::uint16_t>(~AuCrcRegister(unitBytes, length));
    return (crcBytes[0] == (crc >> 8) && crcBytes[1] == (crc & 0xFF)) ? 1 : 0;
}
