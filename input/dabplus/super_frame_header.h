#pragma once
// Byte 2 of a DAB+ audio super frame's header, the one byte that says how the audio is coded:
//
//   byte 0-1     byte 2                                                   byte 3 ...
//   firecode   | rfa | dac_rate | sbr_flag | aac_channel_mode | ps_flag | mpeg_surround (3) | AU
//   table
//                 7      6          5             4               3          2..0
//
// dac_rate and sbr_flag fix how many access units the super frame holds and where the first one
// starts (the rest of the AU table then gives 12-bit offsets of the others):
//
//   dac_rate sbr_flag  sampling   AUs  first AU at byte
//      0        0      32 kHz      4         8
//      0        1      32 kHz      2         5
//      1        0      48 kHz      6        11
//      1        1      48 kHz      3         6
//
// Every value of the byte decodes; the reserved and surround bits are ignored.

#include <cstdint>

namespace korvo::input {

struct SuperFrameAudioFormat {
    std::uint8_t dacRate = 0;       // 1: 48 kHz, 0: 32 kHz
    std::uint8_t sbrFlag = 0;       // 1: HE-AAC (SBR)
    std::uint8_t channelMode = 0;   // aac_channel_mode: 1 = stereo
    std::uint8_t psFlag = 0;        // 1: parametric stereo
    std::uint8_t auCount = 0;       // 2, 3, 4 or 6
    std::uint8_t firstAuStart = 0;  // 5, 6, 8 or 11: the byte where the first AU begins
};

constexpr SuperFrameAudioFormat DecodeSuperFrameHeaderByte(std::uint8_t byte2) {
    constexpr std::uint8_t kAuCount[2][2] = {{4, 2}, {6, 3}};        // [dac_rate][sbr_flag]
    constexpr std::uint8_t kFirstAuStart[2][2] = {{8, 5}, {11, 6}};  // [dac_rate][sbr_flag]
    SuperFrameAudioFormat format;
    format.dacRate = (byte2 >> 6) & 1;
    format.sbrFlag = (byte2 >> 5) & 1;
    format.channelMode = (byte2 >> 4) & 1;
    format.psFlag = (byte2 >> 3) & 1;
    format.auCount = kAuCount[format.dacRate][format.sbrFlag];
    format.firstAuStart = kFirstAuStart[format.dacRate][format.sbrFlag];
    return format;
}

}  // namespace korvo::input
