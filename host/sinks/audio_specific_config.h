#pragma once
// Reading the decoder configuration out of the output media type's format block, and measuring
// an MPEG-4 AudioSpecificConfig (ISO/IEC 14496-3, 1.6.2.1), which LATM carries bit-exact.
//
//   format block:  WAVEFORMATEX (18 bytes, little-endian)         | AudioSpecificConfig
//                  ... wFormatTag 0x00FF ... cbSize (bytes 16-17) | bytes 18 .. 18+cbSize-1
//
//   AudioSpecificConfig, MSB first:
//     audioObjectType 5 (31: 6 more) | samplingFrequencyIndex 4 (15: 24-bit rate) |
//     channelConfiguration 4 | [AOT 5/29: extensionSamplingFrequencyIndex 4, audioObjectType 5] |
//     GASpecificConfig: frameLengthFlag 1, dependsOnCoreCoder 1 [+ coreCoderDelay 14],
//                       extensionFlag 1 [AOT 6/20: layerNr 3]

#include <cstdint>
#include <span>
#include <string>

namespace korvo::host {

// The AudioSpecificConfig bytes of a format block: bytes 18 on, cbSize of them, when the block
// has the raw-AAC tag 0x00FF and is long enough to hold them. Empty otherwise (the default block
// and the extended block of output format 4 carry none; a short or truncated block gives none).
std::span<const std::uint8_t> AudioSpecificConfigOf(std::span<const std::uint8_t> formatBlock);

struct AudioConfigInfo {
    std::uint8_t objectType = 0;         // the core's object type (2 = AAC LC)
    std::uint32_t coreSampleRate = 0;    // Hz
    std::uint32_t outputSampleRate = 0;  // Hz, the SBR rate when SBR is signalled
    std::uint8_t channelConfig = 0;
    bool sbr = false;  // explicit SBR (audioObjectType 5 or 29)
    bool ps = false;   // audioObjectType 29
    bool frameLength960 = false;
    std::int32_t bitLength = 0;  // bits the configuration occupies, padding excluded
};

// Parses a GA-family configuration (object types 1 to 4, 6, 7, 17, 19 to 23, or those behind
// SBR/PS). False with `error` set for a truncated configuration, an undefined sampling-frequency
// index, channelConfiguration 0 (a program config element, not supported) or another object
// type. Reads no byte beyond `asc`.
bool ParseAudioSpecificConfig(std::span<const std::uint8_t> asc, AudioConfigInfo& info,
                              std::string& error);

}  // namespace korvo::host
