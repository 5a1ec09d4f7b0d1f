#include "host/sinks/audio_specific_config.h"

#include <array>

namespace korvo::host {

namespace {

constexpr std::array<std::uint32_t, 13> kSampleRates = {
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

class BitReader {
  public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes(bytes) {}

    // Reads `count` bits (at most 32); sets the overrun flag and returns 0 past the end.
    std::uint32_t Read(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            if (position >= bytes.size() * 8) {
                overrun = true;
                return 0;
            }
            const std::uint8_t bit = (bytes[position / 8] >> (7 - position % 8)) & 1u;
            value = (value << 1) | bit;
            ++position;
        }
        return value;
    }
    bool Overrun() const { return overrun; }
    std::size_t Position() const { return position; }

  private:
    std::span<const std::uint8_t> bytes;
    std::size_t position = 0;
    bool overrun = false;
};

std::uint8_t ReadObjectType(BitReader& bits) {
    std::uint32_t type = bits.Read(5);
    if (type == 31) {
        type = 32 + bits.Read(6);
    }
    return static_cast<std::uint8_t>(type);
}

bool ReadRate(BitReader& bits, std::uint32_t& rate) {
    const std::uint32_t index = bits.Read(4);
    if (index == 15) {
        rate = bits.Read(24);
        return rate != 0;
    }
    if (index >= kSampleRates.size()) {
        return false;
    }
    rate = kSampleRates[index];
    return true;
}

bool IsGaObjectType(std::uint8_t type) {
    return (type >= 1 && type <= 4) || type == 6 || type == 7 || type == 17 ||
           (type >= 19 && type <= 23);
}

}  // namespace

std::span<const std::uint8_t> AudioSpecificConfigOf(std::span<const std::uint8_t> formatBlock) {
    if (formatBlock.size() < 18) {
        return {};
    }
    const unsigned tag = formatBlock[0] | (formatBlock[1] << 8);
    const std::size_t cbSize = formatBlock[16] | (formatBlock[17] << 8);
    if (tag != 0x00FF || cbSize == 0 || 18 + cbSize > formatBlock.size()) {
        return {};
    }
    return formatBlock.subspan(18, cbSize);
}

bool ParseAudioSpecificConfig(std::span<const std::uint8_t> asc, AudioConfigInfo& info,
                              std::string& error) {
    info = AudioConfigInfo{};
    BitReader bits(asc);
    std::uint8_t type = ReadObjectType(bits);
    if (!ReadRate(bits, info.coreSampleRate)) {
        error = "the AudioSpecificConfig has an undefined sampling frequency";
        return false;
    }
    info.outputSampleRate = info.coreSampleRate;
    info.channelConfig = static_cast<std::uint8_t>(bits.Read(4));
    if (type == 5 || type == 29) {
        info.sbr = true;
        info.ps = type == 29;
        if (!ReadRate(bits, info.outputSampleRate)) {
            error = "the AudioSpecificConfig has an undefined SBR sampling frequency";
            return false;
        }
        type = ReadObjectType(bits);
    }
    info.objectType = type;
    if (!IsGaObjectType(type)) {
        error = "the AudioSpecificConfig names object type " + std::to_string(type) +
                ", which is not AAC";
        return false;
    }
    if (info.channelConfig == 0) {
        error = "the AudioSpecificConfig has channel configuration 0, which is not supported";
        return false;
    }
    info.frameLength960 = bits.Read(1) != 0;
    if (bits.Read(1) != 0) {  // dependsOnCoreCoder
        bits.Read(14);
    }
    const bool extensionFlag = bits.Read(1) != 0;
    if (type == 6 || type == 20) {
        bits.Read(3);  // layerNr
    }
    if (extensionFlag) {
        if (type == 22) {
            bits.Read(5 + 11);  // numOfSubFrame, layer_length
        }
        if (type == 17 || type == 19 || type == 20 || type == 23) {
            bits.Read(3);  // the three resilience flags
        }
        bits.Read(1);  // extensionFlag3
    }
    if (bits.Overrun()) {
        error = "the AudioSpecificConfig is truncated";
        return false;
    }
    info.bitLength = static_cast<std::int32_t>(bits.Position());
    return true;
}

}  // namespace korvo::host
