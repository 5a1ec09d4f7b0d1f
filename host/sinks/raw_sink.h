#pragma once
// Raw output: the samples' bytes back to back, the same bytes as the splitter's own dump file.

#include "host/sinks/audio_sink.h"

namespace korvo::host {

class RawSink final : public AudioSink {
  public:
    explicit RawSink(OutputFile& file) : file(file) {}

    // Accepts any format block: raw output needs none.
    bool Open(std::span<const std::uint8_t> formatBlock) override;
    // The sample's bytes as they are; the unit lengths are not needed.
    bool Write(std::span<const std::uint8_t> sample, std::int64_t startTime, bool hasTime,
               std::span<const std::int32_t> unitLengths) override;
    // Raw output goes on as it is.
    bool CarriesFormatChanges() const override { return true; }
    bool ChangeFormat(std::span<const std::uint8_t>) override { return error.empty(); }
    bool Finish() override;

  private:
    OutputFile& file;
    std::uint64_t payloadSamples = 0;  // 120 ms each
};

}  // namespace korvo::host
