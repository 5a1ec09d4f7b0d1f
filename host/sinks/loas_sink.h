#pragma once
// LOAS/LATM output (ISO/IEC 14496-3, 1.7), one access unit per AudioMuxElement, each carrying
// its StreamMuxConfig, as DAB+ receivers commonly write it:
//
//   AudioSyncStream:  syncword 0x2B7 (11) | audioMuxLengthBytes (13) | AudioMuxElement(1)
//   AudioMuxElement:  useSameStreamMux 0 (1) | StreamMuxConfig | PayloadLengthInfo | AU | align
//   StreamMuxConfig:  audioMuxVersion 0 (1) | allStreamsSameTimeFraming 1 (1) |
//                     numSubFrames 0 (6) | numProgram 0 (4) | numLayer 0 (3) |
//                     AudioSpecificConfig (its exact bit length) | frameLengthType 0 (3) |
//                     latmBufferFullness 0xFF (8) | otherDataPresent 0 (1) | crcCheckPresent 0 (1)
//   PayloadLengthInfo: the AU length as bytes of 255 and a final byte below 255
//
// The AU boundaries inside a sample come from the super frame's AU table, so any unit the
// splitter passed is framed, whatever its payload. A change of the audio format goes on in the
// same stream: the frames after it carry the new StreamMuxConfig.

#include <cstdint>
#include <vector>

#include "host/sinks/unit_sink.h"

namespace korvo::host {

class LoasSink final : public UnitSink {
  public:
    explicit LoasSink(OutputFile& file) : file(file) {}

    // Needs a format block with an AudioSpecificConfig that parses (output formats 1 to 3).
    bool Open(std::span<const std::uint8_t> formatBlock) override;
    // One AudioSyncStream frame per unit. A sample whose lengths do not fit it, or with a unit too
    // long for one frame, is counted in Totals().undecodable; its other units are framed.
    bool Write(std::span<const std::uint8_t> sample, std::int64_t startTime, bool hasTime,
               std::span<const std::int32_t> unitLengths) override;
    // The frames from the next sample on carry the new configuration in their StreamMuxConfig,
    // so a reader follows the change. False (with Error()) when the new block carries no
    // configuration that parses.
    bool CarriesFormatChanges() const override { return true; }
    bool ChangeFormat(std::span<const std::uint8_t> formatBlock) override;
    bool Finish() override;

  private:
    bool TakeConfig(std::span<const std::uint8_t> formatBlock);

    OutputFile& file;
    std::vector<std::uint8_t> asc;
    std::int32_t ascBits = 0;
    double unitSeconds = 0;  // of the current format
    std::uint64_t unitsOfFormat = 0;
    double earlierSeconds = 0;  // of the formats before
    bool opened = false;
    std::vector<std::uint8_t> frameBytes;
};

// One AudioSyncStream frame for `unit` with the configuration's first `ascBits` bits of `asc`.
// Empty when the frame would exceed the 13-bit length field (8191 bytes).
std::vector<std::uint8_t> MakeLoasFrame(std::span<const std::uint8_t> asc, std::int32_t ascBits,
                                        std::span<const std::uint8_t> unit);

// The same frame appended to `out`. False, and `out` as it was, when it would exceed the length
// field.
bool AppendLoasFrame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> asc,
                     std::int32_t ascBits, std::span<const std::uint8_t> unit);

}  // namespace korvo::host
