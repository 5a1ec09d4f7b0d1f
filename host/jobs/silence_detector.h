#pragma once
// Silence on a service, as the monitor (serve/) tells it: the short-term loudness (EBU R 128, a
// 3 s window, libebur128) of the decoded audio, taken after each super frame, below
// kSilenceLufs for `seconds` and more. The silence starts at the first quiet super frame and ends
// at the first that is not.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <ebur128.h>

#include "host/sinks/aac_decoder.h"

namespace korvo::host {

class SilenceDetector {
  public:
    explicit SilenceDetector(double seconds) : seconds(seconds) {}
    ~SilenceDetector();
    SilenceDetector(const SilenceDetector&) = delete;
    SilenceDetector& operator=(const SilenceDetector&) = delete;

    // `formatBlock` as the sinks get it: a WAVEFORMATEX whose cbSize bytes from byte 18 are the
    // AudioSpecificConfig. False when it holds none (output formats 0 and 4) or FAAD2 refuses
    // it: nothing is measured then. Called again for a change of the audio format.
    bool Open(std::span<const std::uint8_t> formatBlock);

    struct Change {
        bool silent = false;     // true: a silence began; false: it ended
        std::int64_t index = 0;  // the super frame it began or ended at
    };
    // One output sample of super frame `index`, its units by `unitLengths`. A unit that does not
    // decode adds nothing. The change it brings, if any.
    std::optional<Change> Push(std::span<const std::uint8_t> sample,
                               std::span<const std::int32_t> unitLengths, std::int64_t index);

    static constexpr double kSilenceLufs = -60.0;

  private:
    double seconds;
    bool open = false;
    std::unique_ptr<AacDecoder> decoder;
    ebur128_state* loudness = nullptr;
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    std::int64_t quietSince = -1;
    bool silent = false;
};

}  // namespace korvo::host
