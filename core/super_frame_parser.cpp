#include "core/super_frame_parser.h"

#include "core/au_crc.h"
#include "core/detail/au_crc_paths.h"
#include "core/detail/super_frame_parser_impl.h"

namespace {

constexpr std::int32_t kRsRowBytes = 110;

// One layout, unrolled. Each entry is stored once and never read back here: reloading freshly
// stored entries as a vector stalls on store forwarding.
template <int kAuCount, std::int32_t kHeaderLength, bool kRoundFrameEnd>
void ReadTable(const std::uint8_t* data, std::int32_t length, AccessUnitDirectory* directory) {
    // Entries alternate between "byte << 4 | high nibble of the next byte" and "low nibble << 8 |
    // next byte"; au_start[k] for k >= 1 begins at byte 3 + (k - 1) · 3 / 2.
    const std::int32_t frameEnd = kRoundFrameEnd ? length / kRsRowBytes * kRsRowBytes : length;
    directory->auCount = kAuCount;
    directory->auStart[0] = kHeaderLength;
    std::int32_t previous = kHeaderLength;
    for (int k = 1; k < kAuCount; ++k) {
        const std::uint8_t* p = data + 3 + (k - 1) * 3 / 2;
        const std::int32_t start =
            (k & 1) ? (p[0] << 4) | (p[1] >> 4) : ((p[0] & 0x0F) << 8) | p[1];
        directory->auStart[k] = start;
        directory->auLength[k - 1] = start - previous - 2;
        previous = start;
    }
    directory->auLength[kAuCount - 1] = frameEnd - previous - 2;
}

}  // namespace

std::uint8_t ReadAccessUnitDirectory(const std::uint8_t* data, std::int32_t length,
                                     AccessUnitDirectory* directory) {
    if (length < 3) {
        return 0;
    }
    // dac_rate (bit 6) and sbr_flag (bit 5) of byte 2 choose the layout.
    switch ((data[2] >> 5) & 3) {
        case 0:  // dac_rate 0, sbr_flag 0
            if (length < 8) {
                return 0;
            }
            ReadTable<4, 8, true>(data, length, directory);
            return 1;
        case 1:  // dac_rate 0, sbr_flag 1
            if (length < 5) {
                return 0;
            }
            ReadTable<2, 5, true>(data, length, directory);
            return 1;
        case 2:  // dac_rate 1, sbr_flag 0: the last AU runs to the input's end
            if (length < 11) {
                return 0;
            }
            ReadTable<6, 11, false>(data, length, directory);
            return 1;
        default:  // dac_rate 1, sbr_flag 1
            if (length < 6) {
                return 0;
            }
            ReadTable<3, 6, true>(data, length, directory);
            return 1;
    }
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
    // CheckAuCrc, with the CPU's CRC computation looked up once per frame instead of once per AU.
    const AuCrcRegisterFn registerFn = ChosenAuCrcRegisterFunction();
    return ParseSuperFrameWith(
        data, length, outLength,
        [registerFn](const std::uint8_t* unit, const std::uint8_t* crc, std::int32_t n) {
            return CheckAuCrcWith(registerFn, unit, crc, n);
        });
}

void SuperFrameParser::RequestHeaderCapture(std::uint8_t value) {
    captureRequested.store(value);
    headerCaptured.store(0);
}

std::uint8_t SuperFrameParser::GetHeaderCaptured() const {
    return headerCaptured.load();
}
