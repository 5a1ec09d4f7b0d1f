#include "core/super_frame_parser.h"

#include "core/au_crc.h"
#include "core/detail/super_frame_parser_impl.h"

namespace {

struct Layout {
    std::uint8_t auCount;
    std::int32_t headerLength;  // au_start[0]
    bool roundFrameEnd;         // frame end = length rounded down to a multiple of 110
};

// Indexed by dac_rate · 2 + sbr_flag.
constexpr Layout kLayouts[4] = {
    {4, 8, true},    // dac_rate 0, sbr_flag 0
    {2, 5, true},    // dac_rate 0, sbr_flag 1
    {6, 11, false},  // dac_rate 1, sbr_flag 0
    {3, 6, true},    // dac_rate 1, sbr_flag 1
};

constexpr std::int32_t kRsRowBytes = 110;

}  // namespace

std::uint8_t ReadAccessUnitDirectory(const std::uint8_t* data, std::int32_t length,
                                     AccessUnitDirectory* directory) {
    if (length < 3) {
        return 0;
    }
    const Layout& layout = kLayouts[(data[2] >> 5) & 3];
    if (length < layout.headerLength) {
        return 0;
    }
    // Entries alternate between "byte << 4 | high nibble of the next" and "low nibble << 8 |
    // next byte"; au_start[k] for k >= 1 begins at byte 3 + (k - 1) · 3 / 2.
    AccessUnitDirectory d;
    d.auCount = layout.auCount;
    d.auStart[0] = layout.headerLength;
    for (int k = 1; k < layout.auCount; ++k) {
        const std::uint8_t* p = data + 3 + (k - 1) * 3 / 2;
        d.auStart[k] = (k & 1) ? (p[0] << 4) | (p[1] >> 4) : ((p[0] & 0x0F) << 8) | p[1];
    }
    const std::int32_t frameEnd =
        layout.roundFrameEnd ? length / kRsRowBytes * kRsRowBytes : length;
    for (int k = 0; k + 1 < layout.auCount; ++k) {
        d.auLength[k] = d.auStart[k + 1] - d.auStart[k] - 2;
    }
    d.auLength[layout.auCount - 1] = frameEnd - d.auStart[layout.auCount - 1] - 2;
    *directory = d;
    return 1;
}

void SuperFrameParser::Capture(const std::uint8_t* data, const AccessUnitDirectory& directory) {
    // The request is cleared first and headerCaptured set last: a host polling from another
    // thread never sees 1 before the parameters are in place.
    captureRequested.store(0);
    const std::uint8_t dacRate = (data[2] >> 6) & 1;
    const std::uint8_t sbrFlag = (data[2] >> 5) & 1;
    params.dacRate = dacRate;
    params.sbrFlag = sbrFlag;
    params.channels = ((data[2] >> 4) & 1) ? 2 : 1;
    params.firstAuLength = directory.auLength[0];
    params.sampleRateIndex = static_cast<std::uint8_t>((dacRate ? 3 : 5) + (sbrFlag ? 3 : 0));
    params.objectType = 1;
    headerCaptured.store(1);
}

std::int32_t SuperFrameParser::ParseSuperFrame(const std::uint8_t* data, std::int32_t length,
                                               std::int32_t* outLength) {
    return ParseSuperFrameWith(data, length, outLength,
                               [](const std::uint8_t* unit, const std::uint8_t* crc,
                                  std::int32_t n) { return CheckAuCrc(unit, crc, n); });
}

void SuperFrameParser::RequestHeaderCapture(std::uint8_t value) {
    captureRequested.store(value);
    headerCaptured.store(0);
}

std::uint8_t SuperFrameParser::GetHeaderCaptured() const {
    return headerCaptured.load();
}
