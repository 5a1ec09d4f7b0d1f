/*
 * Turns the stream parameters into the bytes of an audio format header. BuildFormatBlock looks up
 * the rate, clears the block, then lets the requested format choose the header values and what
 * follows them. WaveHeader lays down the common 18 bytes through the little-endian writers, and
 * the configuration or extension bytes are placed after it. Clearing has to come first, because no
 * branch writes the whole block.
 */
#include "core/audio_format_builder.h"

#include <cstring>

namespace {

// Storing byte by byte fixes the order on any host and needs no alignment; bits of v above 15 are
// dropped.
void PutU16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void PutU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Configuration bytes are formed in 8 bits: bits shifted past bit 7 fall away.
std::uint8_t Byte(unsigned v) {
    return static_cast<std::uint8_t>(v);
}

// The bound is taken from the table itself, so an index past its end yields 0 instead of an
// outside read.
std::uint32_t SampleRate(std::uint8_t index) {
    return index < sizeof(AacSampleRateTable) / sizeof(AacSampleRateTable[0])
               ? AacSampleRateTable[index]
               : 0;
}

constexpr std::uint16_t kWaveFormatRawAac = 0x00FF;
constexpr std::uint16_t kWaveFormatPcm = 0x0001;

void WaveHeader(std::uint8_t* b, std::uint16_t tag, std::uint32_t channels, std::uint32_t rate,
                std::uint32_t avgBytes, std::uint32_t blockAlign, std::uint32_t cbSize) {
    PutU16(b + 0, tag);
    PutU16(b + 2, channels);
    PutU32(b + 4, rate);
    PutU32(b + 8, avgBytes);
    PutU16(b + 12, blockAlign);
    PutU16(b + 14, 16);
    PutU16(b + 16, cbSize);
}

}  // namespace

std::int32_t BuildFormatBlock(const StreamParams& params, std::uint8_t outputFormat,
                              std::uint8_t* block) {
    const unsigned index = params.sampleRateIndex;
    const unsigned channels = params.channels;
    const std::uint32_t rate = SampleRate(params.sampleRateIndex);

    if (outputFormat == 4) {
        std::memset(block, 0, kExtendedFormatBlockSize);
        WaveHeader(block, kWaveFormatPcm, channels, rate, rate * channels * 16 / 8,
                   channels * 16 / 8, 0);
        PutU32(block + 40, params.objectType + 1u);
        PutU32(block + 44, 24);
        PutU32(block + 64, 1);
        // Four bytes take in the literal's terminating zero; bytes 72 to 75 stay zero from the
        // memset.
        std::memcpy(block + 68, "ZEL", 4);
        return kExtendedFormatBlockSize;
    }

    // Formats 1 and 2 leave bytes 20 and 21 untouched and the default leaves all four
    // configuration bytes, so their zeros come from here.
    std::memset(block, 0, kFormatBlockSize);
    if (outputFormat < 1 || outputFormat > 3) {
        WaveHeader(block, kWaveFormatRawAac, 2, 24000, 34500, 2, 0);
        return kFormatBlockSize;
    }

    // The product wraps in 32 bits before the shift, as the downstream decoder has always seen.
    const std::uint32_t avgBytes =
        (static_cast<std::uint32_t>(params.firstAuLength) * rate * 8u) >> 10;
    std::uint8_t* config = block + 18;
    if (outputFormat == 3) {
        WaveHeader(block, kWaveFormatRawAac, channels, rate, avgBytes, 2, 4);
        // These indices come from the two flags alone, while the header's rate still follows
        // sampleRateIndex. With dacRate set the output index is 3 (48000 Hz), and SBR moves the
        // core to 6 (24000 Hz), half the rate; otherwise 5 (32000 Hz) pairs with 8 (16000 Hz).
        const unsigned outIndex = params.dacRate ? 3 : 5;
        const unsigned coreIndex = params.sbrFlag ? outIndex + 3 : outIndex;
        // In MPEG-4 audio, channel configuration 7 denotes eight channels.
        const unsigned chanCfg = channels == 8 ? 7 : channels;
        if (params.sbrFlag) {
            // SBR (5), core rate, channels, output rate, then AAC LC (2) with 960-sample frames.
            config[0] = Byte((5u << 3) | (coreIndex >> 1));
            // Each 4-bit index straddles two bytes: its upper three bits end one and its lowest
            // bit opens the next. Stereo with dacRate and SBR gives 2B 11 8A, and the fourth byte
            // stays 0.
            config[1] = Byte(((coreIndex & 1) << 7) | (chanCfg << 3) | (outIndex >> 1));
            config[2] = Byte(((outIndex & 1) << 7) | 0x0A);
        } else {
            config[0] = Byte((2u << 3) | (coreIndex >> 1));
            config[1] = Byte(((coreIndex & 1) << 7) | (chanCfg << 3) | 0x04);
        }
        return kFormatBlockSize;
    }

    WaveHeader(block, kWaveFormatRawAac, channels, rate, avgBytes, 2, 2);
    config[0] = Byte((unsigned{params.objectType} << 3) | (index >> 1));
    // Format 1 puts the channel count one bit higher than an AudioSpecificConfig has it; hosts
    // that pick format 1 rely on exactly these bytes.
    const unsigned channelShift = outputFormat == 1 ? 4 : 3;
    // For index 6 and two channels this is 0x24 in format 1 and 0x14 in format 2.
    config[1] = Byte(((index & 1) << 7) | (channels << channelShift) | 0x04);
    return kFormatBlockSize;
}
