#include "host/feed/access_units.h"

#include "core/super_frame_parser.h"

namespace korvo::host {

AccessUnitLengths ReadAccessUnitLengths(std::span<const std::uint8_t> superFrame) {
    AccessUnitLengths out;
    AccessUnitDirectory directory;
    if (superFrame.size() > static_cast<std::size_t>(INT32_MAX) ||
        ReadAccessUnitDirectory(superFrame.data(), static_cast<std::int32_t>(superFrame.size()),
                                &directory) == 0 ||
        directory.auCount > kMaxAccessUnits) {
        return out;
    }
    for (int i = 0; i < directory.auCount; ++i) {
        if (directory.auLength[i] < 0) {
            return AccessUnitLengths{};
        }
        out.lengths[i] = directory.auLength[i];
    }
    out.count = directory.auCount;
    return out;
}

bool SuperFrameLossWatch::LostSince(const korvo::input::SourceTotals& totals) {
    const std::int64_t now = totals.superFrameSyncLosses + totals.etiLostFrames +
                             totals.etiSyncLosses + totals.etiHeaderCrcErrors;
    const bool lost = started && now != losses;
    started = true;
    losses = now;
    return lost;
}

bool LengthsFitSample(std::span<const std::int32_t> lengths, std::size_t sampleSize) {
    if (lengths.empty()) {
        return false;
    }
    std::size_t total = 0;
    for (const std::int32_t length : lengths) {
        if (length < 0) {
            return false;
        }
        total += static_cast<std::size_t>(length);
    }
    return total == sampleSize;
}

}  // namespace korvo::host
