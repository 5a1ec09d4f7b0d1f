#pragma once
// Builds the format block of the raw-AAC output: a WAVEFORMATEX (little-endian) followed by a
// 4-byte AAC decoder configuration area, or the 76-byte extended block of format 4.
//
//   22-byte block (formats 1, 2, 3 and the default)
//   0 wFormatTag 0x00FF | 2 nChannels | 4 nSamplesPerSec | 8 nAvgBytesPerSec | 12 nBlockAlign 2 |
//   14 wBitsPerSample 16 | 16 cbSize | 18..21 configuration, most significant bit of 18 first
//
//   format 1  cbSize 2  AudioSpecificConfig with the channel count shifted one bit too far
//   format 2  cbSize 2  AudioSpecificConfig: objectType, sampleRateIndex, channels, 960 frames
//   format 3  cbSize 4  AAC LC, or explicit SBR signalling, from dacRate/sbrFlag
//   format 4  76 bytes  PCM-style header plus an extension (objectType + 1, 24, 1, "ZEL")
//   other     22 bytes  fixed default: stereo, 24000 Hz, 34500 bytes/s, cbSize 0

#include <cstdint>

#include "core/super_frame_parser.h"

// Sampling frequencies in Hz by AAC samplingFrequencyIndex 0..12.
inline constexpr std::uint32_t AacSampleRateTable[13] = {
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

inline constexpr std::int32_t kFormatBlockSize = 22;
inline constexpr std::int32_t kExtendedFormatBlockSize = 76;

// Fills `block` for `outputFormat` from `params` and returns its length: 76 for format 4, else
// 22. `block` must hold that many bytes; every one of them is written, so nothing of an earlier
// call remains. Reads nothing but its two inputs and keeps no state.
//
// A sampleRateIndex above 12 (no capture produces one) is taken as a rate of 0 Hz: nSamplesPerSec
// and nAvgBytesPerSec are 0, the configuration bytes are formed from the index as for any other,
// and nothing outside AacSampleRateTable is read.
std::int32_t BuildFormatBlock(const StreamParams& params, std::uint8_t outputFormat,
                              std::uint8_t* block);
