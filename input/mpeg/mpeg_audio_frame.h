#pragma once
// MPEG audio Layer II frames (ISO/IEC 11172-3, and the lower sampling rates of ISO/IEC 13818-3)
// as a DAB audio sub-channel carries them: the header, the frame length and the CRC check.
//
// Header, 32 bits, most significant bit first:
//
//   bit   31..20      19  18..17  16    15..12   11..10  9    8     7..6  5..4  3  2  1..0
//         sync 0xFFF  ID  layer   prot  bitrate  rate    pad  priv  mode  ext   C  O  emph
//         (bits 31..16 are bytes 0-1, 15..8 byte 2, 7..0 byte 3)
//
//   mode: 00 stereo, 01 joint stereo, 10 dual channel, 11 mono; ext: the joint-stereo bound
//   ID 1: MPEG-1 (44.1, 48, 32 kHz); 0: the lower rates (22.05, 24, 16 kHz)
//   layer 10: Layer II (01 Layer III, 11 Layer I, 00 reserved)
//   protection 0: a CRC-16 follows the header in bytes 4-5
//   bitrate index 0: free format, 15: forbidden; sampling rate 11: reserved
//
// Frame: header | CRC (when protected) | bit allocation | SCFSI | scale factors | samples |
// ancillary data. 1152 samples per frame: 144 * bitrate / sampling rate bytes, plus one when the
// padding bit is set (never at 48 or 24 kHz, so a DAB frame is 3 * kbit/s bytes per 24 ms at
// 48 kHz and 6 * kbit/s per 48 ms at 24 kHz).
//
// CRC-16: generator 0x8005 (x^16 + x^15 + x^2 + 1), register preset 0xFFFF, no final inversion,
// fed most significant bit first with header bits 16-31 (bytes 2-3), then the bit allocation and
// SCFSI fields. How many bits those are follows from the frame's bit-allocation table (chosen by
// version, sampling rate and bitrate per channel), its channel count and joint-stereo bound, and
// the allocations read.

#include <cstdint>
#include <span>

namespace korvo::input {

enum class MpegVersion : std::uint8_t { kMpeg1, kMpeg2LowRate };
enum class MpegChannelMode : std::uint8_t { kStereo, kJointStereo, kDualChannel, kMono };

struct MpegAudioHeader {
    MpegVersion version = MpegVersion::kMpeg1;
    bool crcProtected = false;  // protection bit 0
    int bitrateIndex = 0;       // 1..14
    int bitrateKbps = 0;
    int sampleRateHz = 0;
    bool padding = false;
    MpegChannelMode mode = MpegChannelMode::kStereo;
    int modeExtension = 0;
    int frameBytes = 0;  // the whole frame, header included

    int Channels() const { return mode == MpegChannelMode::kMono ? 1 : 2; }
};

enum class MpegHeaderStatus {
    kOk,
    kTooShort,            // fewer than 4 bytes
    kNoSync,              // the first 12 bits are not all set
    kNotLayerII,          // Layer I, Layer III or the reserved layer
    kFreeFormat,          // bitrate index 0: the length cannot be known from the header
    kBadBitrate,          // bitrate index 15
    kReservedSampleRate,  // sampling rate index 3
    kBitrateNotForMode,   // MPEG-1 Layer II: 32, 48, 56, 80 kbit/s are mono only; 224 and up
                          // are not allowed in mono
};

// Reads a Layer II header from the first 4 bytes; *header is set only for kOk.
MpegHeaderStatus ParseMpegAudioHeader(std::span<const std::uint8_t> bytes, MpegAudioHeader* header);

// The Layer II bitrate of a header's bitrate index (1..14) in kbit/s; 0 for 0, 15 and others.
int MpegLayerIIBitrateKbps(MpegVersion version, int bitrateIndex);

// Layer II bit-allocation fields: the first `fourBitBands` sub-bands have 4-bit allocations, the
// next `threeBitBands` 3-bit ones, the rest up to `subbands` (sblimit) 2-bit ones.
struct LayerIIAllocation {
    int subbands = 0;
    int fourBitBands = 0;
    int threeBitBands = 0;
    bool operator==(const LayerIIAllocation&) const = default;
};

// The allocation table of a frame: MPEG-1 by sampling rate and bitrate per channel (27 sub-bands
// at 48 kHz from 56 kbit/s per channel, and at 44.1/32 kHz for 56-80; 30 at 44.1/32 kHz from 96;
// 8 at 48/44.1 kHz up to 48; 12 at 32 kHz up to 48), one table of 30 for the lower rates.
LayerIIAllocation LayerIIAllocationOf(const MpegAudioHeader& header);

// Computes the CRC of a frame as described above (the stored CRC, when present, is skipped, not
// covered). False when `frame` ends before the covered bits do.
bool ComputeLayerIICrc(std::span<const std::uint8_t> frame, const MpegAudioHeader& header,
                       std::uint16_t* crc);

enum class MpegCrcStatus {
    kOk,
    kMismatch,
    kUnprotected,  // protection bit 1: nothing to check
    kTooShort,     // the frame ends before the covered bits
};

// Checks a frame's stored CRC (bytes 4-5) against ComputeLayerIICrc.
MpegCrcStatus CheckLayerIICrc(std::span<const std::uint8_t> frame, const MpegAudioHeader& header);

}  // namespace korvo::input
