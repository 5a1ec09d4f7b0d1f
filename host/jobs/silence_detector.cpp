#include "host/jobs/silence_detector.h"

#include <ebur128.h>

#include <cmath>

#include "host/feed/access_units.h"

namespace korvo::host {

SilenceDetector::~SilenceDetector() {
    if (loudness != nullptr) {
        ebur128_destroy(&loudness);
    }
}

bool SilenceDetector::Open(std::span<const std::uint8_t> formatBlock) {
    open = false;
    if (formatBlock.size() < 18) {
        return false;
    }
    const std::size_t ascBytes = formatBlock[16] | (formatBlock[17] << 8);
    if (ascBytes == 0 || formatBlock.size() < 18 + ascBytes) {
        return false;
    }
    // A fresh decoder: the old one's configuration no longer holds.
    decoder = std::make_unique<AacDecoder>();
    open = decoder->Open(formatBlock.subspan(18, ascBytes));
    return open;
}

std::optional<SilenceDetector::Change> SilenceDetector::Push(
    std::span<const std::uint8_t> sample, std::span<const std::int32_t> unitLengths,
    std::int64_t index) {
    if (!open || sample.empty()) {
        return std::nullopt;
    }
    ForEachAccessUnit(sample, unitLengths, [this](std::span<const std::uint8_t> unit) {
        AacDecoder::Frame frame;
        if (!decoder->Decode(unit, frame) || frame.pcm.empty() || frame.channels == 0 ||
            frame.sampleRate == 0) {
            return;
        }
        if (loudness == nullptr || frame.sampleRate != rate || frame.channels != channels) {
            if (loudness != nullptr) {
                ebur128_destroy(&loudness);
            }
            loudness = ebur128_init(frame.channels, frame.sampleRate, EBUR128_MODE_S);
            rate = frame.sampleRate;
            channels = frame.channels;
        }
        if (loudness != nullptr) {
            ebur128_add_frames_short(loudness, frame.pcm.data(), frame.pcm.size() / channels);
        }
    });
    if (loudness == nullptr) {
        return std::nullopt;
    }
    double lufs = -HUGE_VAL;
    if (ebur128_loudness_shortterm(loudness, &lufs) != EBUR128_SUCCESS) {
        lufs = -HUGE_VAL;
    }
    if (!(lufs < kSilenceLufs)) {
        quietSince = -1;
        if (silent) {
            silent = false;
            return Change{false, index};
        }
        return std::nullopt;
    }
    if (quietSince < 0) {
        quietSince = index;
    }
    if (!silent && static_cast<double>(index + 1 - quietSince) * 0.12 >= seconds - 1e-9) {
        silent = true;
        return Change{true, quietSince};
    }
    return std::nullopt;
}

}  // namespace korvo::host
