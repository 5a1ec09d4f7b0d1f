#include "host/sinks/unit_sink.h"

namespace korvo::host {

double UnitSeconds(const AudioConfigInfo& info) {
    if (info.outputSampleRate == 0) {
        return 0;
    }
    const double frames = (info.frameLength960 ? 960.0 : 1024.0) * (info.sbr ? 2 : 1);
    return frames / info.outputSampleRate;
}

bool UnitSink::OpenConfig(std::span<const std::uint8_t> formatBlock, const char* consequence,
                          bool strict, std::span<const std::uint8_t>& config,
                          AudioConfigInfo& info) {
    config = AudioSpecificConfigOf(formatBlock);
    if (config.empty()) {
        return Fail(std::string("this output format carries no AudioSpecificConfig, so ") +
                    consequence + " (use --output-format 2 or 3, or a raw container)");
    }
    std::string why;
    if (!ParseAudioSpecificConfig(config, info, why)) {
        if (strict) {
            return Fail(why);
        }
        info = AudioConfigInfo{};  // a failed parse may have filled some fields
    }
    return true;
}

bool UnitSink::BeginSample(std::span<const std::uint8_t> sample, bool opened,
                           const char* container) {
    if (!error.empty()) {
        return false;
    }
    if (!opened) {
        return Fail(std::string("the ") + container + " output was not opened");
    }
    ++totals.samples;
    totals.sampleBytes += sample.size();
    return true;
}

}  // namespace korvo::host
