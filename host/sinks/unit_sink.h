#pragma once
// What the sinks that handle single access units share (wav, loas, m4a): the AudioSpecificConfig
// of the format block, and the walk through a sample's units by the lengths from the super
// frame's AU table (see host/feed/access_units.h).

#include <cstdint>
#include <span>
#include <string>

#include "host/feed/access_units.h"
#include "host/sinks/audio_sink.h"
#include "host/sinks/audio_specific_config.h"

namespace korvo::host {

// The playing time of one access unit of the configuration `info` describes: its frame length
// (960 or 1024 PCM frames, twice that with SBR) at the output rate. 0 for an empty `info`.
double UnitSeconds(const AudioConfigInfo& info);

class UnitSink : public AudioSink {
  protected:
    // Takes the AudioSpecificConfig of `formatBlock` into `config`. A block that carries none is
    // refused with "this output format carries no AudioSpecificConfig, so <consequence> (use
    // --output-format 2 or 3, or a raw container)". With `strict`, one that does not parse is
    // refused with the parser's text; without, `info` stays empty for it.
    bool OpenConfig(std::span<const std::uint8_t> formatBlock, const char* consequence, bool strict,
                    std::span<const std::uint8_t>& config, AudioConfigInfo& info);

    // The start of every Write: false once an error is held; "the <container> output was not
    // opened" unless `opened`; else counts the sample in the totals and returns true.
    bool BeginSample(std::span<const std::uint8_t> sample, bool opened, const char* container);

    enum class UnitStep {
        kNext,      // the unit is written; go on with the next one
        kUnusable,  // the unit cannot be used (it does not decode): go on with the next one
        kFailed,    // the sink has failed (Fail was called): stop
    };

    // Hands each access unit of `sample` to `onUnit(std::span<const std::uint8_t> unit)`. A
    // sample whose lengths do not fit it (unknown lengths) gives no unit; it, like a sample with
    // an unusable unit, is counted once in Totals().undecodable. False only when `onUnit`
    // returned kFailed.
    template <typename OnUnit>
    bool ForEachUnit(std::span<const std::uint8_t> sample, std::span<const std::int32_t> lengths,
                     OnUnit&& onUnit) {
        if (sample.empty()) {
            return true;
        }
        bool failed = false;
        bool unusable = false;
        const bool split =
            ForEachAccessUnit(sample, lengths, [&](std::span<const std::uint8_t> unit) {
                switch (onUnit(unit)) {
                    case UnitStep::kNext:
                        return true;
                    case UnitStep::kUnusable:
                        unusable = true;
                        return true;
                    case UnitStep::kFailed:
                        break;
                }
                failed = true;
                return false;
            });
        if (failed) {
            return false;
        }
        if (!split || unusable) {
            ++totals.undecodable;
        }
        return true;
    }
};

}  // namespace korvo::host
