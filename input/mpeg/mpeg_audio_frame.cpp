#include "input/mpeg/mpeg_audio_frame.h"

#include <algorithm>
#include <array>

namespace korvo::input {
namespace {

// Layer II bitrates in kbit/s by bitrate index (0: free format, 15: forbidden).
constexpr std::array<std::uint16_t, 15> kBitratesMpeg1 = {0,   32,  48,  56,  64,  80,  96, 112,
                                                          128, 160, 192, 224, 256, 320, 384};
constexpr std::array<std::uint16_t, 15> kBitratesLowRate = {0,  8,  16, 24,  32,  40,  48, 56,
                                                            64, 80, 96, 112, 128, 144, 160};
constexpr std::array<int, 3> kRatesMpeg1 = {44100, 48000, 32000};
constexpr std::array<int, 3> kRatesLowRate = {22050, 24000, 16000};

constexpr int kSamplesPerFrame = 1152;

class BitReader {
  public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    // The next `count` bits (at most 16), or false once the bytes run out.
    bool Read(int count, std::uint32_t* value) {
        if (bit_ + static_cast<std::size_t>(count) > 8 * bytes_.size()) {
            return false;
        }
        std::uint32_t v = 0;
        for (int i = 0; i < count; ++i, ++bit_) {
            v = (v << 1) | ((bytes_[bit_ / 8] >> (7 - bit_ % 8)) & 1);
        }
        *value = v;
        return true;
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t bit_ = 0;
};

class Crc16 {
  public:
    void Add(std::uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            const bool feedback = ((register_ >> 15) & 1) != ((value >> i) & 1);
            register_ = static_cast<std::uint16_t>(register_ << 1);
            if (feedback) {
                register_ ^= 0x8005;
            }
        }
    }
    std::uint16_t Value() const { return register_; }

  private:
    std::uint16_t register_ = 0xFFFF;
};

int AllocationBits(const LayerIIAllocation& table, int subband) {
    if (subband < table.fourBitBands) {
        return 4;
    }
    return subband < table.fourBitBands + table.threeBitBands ? 3 : 2;
}

}  // namespace

int MpegLayerIIBitrateKbps(MpegVersion version, int bitrateIndex) {
    if (bitrateIndex < 1 || bitrateIndex > 14) {
        return 0;
    }
    return version == MpegVersion::kMpeg1 ? kBitratesMpeg1[bitrateIndex]
                                          : kBitratesLowRate[bitrateIndex];
}

MpegHeaderStatus ParseMpegAudioHeader(std::span<const std::uint8_t> bytes,
                                      MpegAudioHeader* header) {
    if (bytes.size() < 4) {
        return MpegHeaderStatus::kTooShort;
    }
    if (bytes[0] != 0xFF || (bytes[1] & 0xF0) != 0xF0) {
        return MpegHeaderStatus::kNoSync;
    }
    if (((bytes[1] >> 1) & 0x03) != 0x02) {
        return MpegHeaderStatus::kNotLayerII;
    }
    MpegAudioHeader h;
    h.version = (bytes[1] & 0x08) != 0 ? MpegVersion::kMpeg1 : MpegVersion::kMpeg2LowRate;
    h.crcProtected = (bytes[1] & 0x01) == 0;
    h.bitrateIndex = bytes[2] >> 4;
    if (h.bitrateIndex == 0) {
        return MpegHeaderStatus::kFreeFormat;
    }
    if (h.bitrateIndex == 15) {
        return MpegHeaderStatus::kBadBitrate;
    }
    const int rateIndex = (bytes[2] >> 2) & 0x03;
    if (rateIndex == 3) {
        return MpegHeaderStatus::kReservedSampleRate;
    }
    h.bitrateKbps = MpegLayerIIBitrateKbps(h.version, h.bitrateIndex);
    h.sampleRateHz =
        h.version == MpegVersion::kMpeg1 ? kRatesMpeg1[rateIndex] : kRatesLowRate[rateIndex];
    h.padding = (bytes[2] & 0x02) != 0;
    h.mode = static_cast<MpegChannelMode>(bytes[3] >> 6);
    h.modeExtension = (bytes[3] >> 4) & 0x03;
    if (h.version == MpegVersion::kMpeg1) {
        const int kbps = h.bitrateKbps;
        const bool monoOnly = kbps == 32 || kbps == 48 || kbps == 56 || kbps == 80;
        const bool notMono = kbps >= 224;
        if ((h.mode == MpegChannelMode::kMono && notMono) ||
            (h.mode != MpegChannelMode::kMono && monoOnly)) {
            return MpegHeaderStatus::kBitrateNotForMode;
        }
    }
    h.frameBytes =
        kSamplesPerFrame / 8 * 1000 * h.bitrateKbps / h.sampleRateHz + (h.padding ? 1 : 0);
    *header = h;
    return MpegHeaderStatus::kOk;
}

LayerIIAllocation LayerIIAllocationOf(const MpegAudioHeader& header) {
    if (header.version == MpegVersion::kMpeg2LowRate) {
        return {30, 4, 7};
    }
    const int perChannel = header.bitrateKbps / header.Channels();
    const int rate = header.sampleRateHz;
    if (perChannel <= 48) {
        return rate == 32000 ? LayerIIAllocation{12, 2, 10} : LayerIIAllocation{8, 2, 6};
    }
    if (rate == 48000 || perChannel <= 80) {
        return {27, 11, 12};
    }
    return {30, 11, 12};
}

bool ComputeLayerIICrc(std::span<const std::uint8_t> frame, const MpegAudioHeader& header,
                       std::uint16_t* crc) {
    const std::size_t dataStart = header.crcProtected ? 6 : 4;
    if (frame.size() < dataStart) {
        return false;
    }
    Crc16 sum;
    sum.Add(frame[2], 8);
    sum.Add(frame[3], 8);
    const LayerIIAllocation table = LayerIIAllocationOf(header);
    const int channels = header.Channels();
    // Above the joint-stereo bound both channels share one allocation field.
    const int bound = header.mode == MpegChannelMode::kJointStereo
                          ? std::min(4 * (header.modeExtension + 1), table.subbands)
                          : table.subbands;
    std::array<std::array<std::uint32_t, 32>, 2> allocation{};
    BitReader bits(frame.subspan(dataStart));
    for (int sb = 0; sb < table.subbands; ++sb) {
        const int width = AllocationBits(table, sb);
        for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch) {
            if (!bits.Read(width, &allocation[ch][sb])) {
                return false;
            }
            sum.Add(allocation[ch][sb], width);
        }
        if (sb >= bound) {
            allocation[1][sb] = allocation[0][sb];
        }
    }
    for (int sb = 0; sb < table.subbands; ++sb) {
        for (int ch = 0; ch < channels; ++ch) {
            std::uint32_t scfsi = 0;
            if (allocation[ch][sb] == 0) {
                continue;
            }
            if (!bits.Read(2, &scfsi)) {
                return false;
            }
            sum.Add(scfsi, 2);
        }
    }
    *crc = sum.Value();
    return true;
}

MpegCrcStatus CheckLayerIICrc(std::span<const std::uint8_t> frame, const MpegAudioHeader& header) {
    if (!header.crcProtected) {
        return MpegCrcStatus::kUnprotected;
    }
    std::uint16_t crc = 0;
    if (!ComputeLayerIICrc(frame, header, &crc)) {
        return MpegCrcStatus::kTooShort;
    }
    const std::uint16_t stored = static_cast<std::uint16_t>((frame[4] << 8) | frame[5]);
    return crc == stored ? MpegCrcStatus::kOk : MpegCrcStatus::kMismatch;
}

}  // namespace korvo::input
