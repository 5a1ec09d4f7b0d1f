#include "pad/xpad.h"

#include <algorithm>

#include "core/au_crc.h"
#include "pad/dynamic_label.h"

namespace korvo::pad {
namespace {

constexpr std::uint8_t kIdDataStreamElement = 4;
constexpr std::size_t kShortXpadBytes = 4;
constexpr std::size_t kFpadBytes = 2;
constexpr std::size_t kMpegHeaderBytes = 4;
constexpr std::size_t kLengthIndicatorBytes = 4;
constexpr std::size_t kCrcBytes = 2;
// The smallest MOT data group: a two-byte header and the CRC.
constexpr std::size_t kMinMotDataGroupBytes = 4;

constexpr std::array<int, 8> kSubfieldLengths = {4, 6, 8, 12, 16, 24, 32, 48};

// The application a continuation without an indicator belongs to: a start type continues as its
// continuation type; every other type continues as itself.
std::uint8_t ContinuationOf(std::uint8_t appType) {
    switch (appType) {
        case kAppTypeDynamicLabelStart:
            return kAppTypeDynamicLabelContinuation;
        case kAppTypeMotStart:
            return kAppTypeMotContinuation;
        default:
            return appType;
    }
}

bool CrcPasses(std::span<const std::uint8_t> group) {
    const std::size_t covered = group.size() - kCrcBytes;
    const std::uint16_t crc = static_cast<std::uint16_t>(
        ~AuCrcRegister(group.data(), static_cast<std::int32_t>(covered)));
    return group[covered] == (crc >> 8) && group[covered + 1] == (crc & 0xFF);
}

}  // namespace

std::span<const std::uint8_t> FindPadInAccessUnit(std::span<const std::uint8_t> au) {
    if (au.size() < 2 || (au[0] >> 5) != kIdDataStreamElement) {
        return {};
    }
    std::size_t count = au[1];
    std::size_t offset = 2;
    if (count == 255) {
        if (au.size() < 3) {
            return {};
        }
        count += au[2];
        offset = 3;
    }
    if (count < 2 || count > au.size() - offset) {
        return {};
    }
    return au.subspan(offset, count);
}

int MpegScfCrcBytes(int sampleRateHz, int bitrateKbps, int channels) {
    return sampleRateHz == 48000 && channels > 0 && bitrateKbps / channels >= 56 ? 4 : 2;
}

std::size_t GatherMpegPad(std::span<const std::uint8_t> frame, int scfCrcBytes,
                          std::span<std::uint8_t> out) {
    const std::size_t tail = kFpadBytes + static_cast<std::size_t>(std::max(scfCrcBytes, 0));
    if (frame.size() < kMpegHeaderBytes + tail || out.size() < kFpadBytes) {
        return 0;
    }
    const std::size_t available = frame.size() - kMpegHeaderBytes - tail;
    const std::size_t area = std::min({available, kMaxMpegXpadBytes, out.size() - kFpadBytes});
    const auto end = frame.end() - static_cast<std::ptrdiff_t>(tail);
    std::copy(end - static_cast<std::ptrdiff_t>(area), end, out.begin());
    out[area] = frame[frame.size() - 2];
    out[area + 1] = frame[frame.size() - 1];
    return area + kFpadBytes;
}

Fpad ParseFpad(std::uint8_t byteLMinus1, std::uint8_t byteL) {
    Fpad fpad;
    fpad.type = byteLMinus1 >> 6;
    if (fpad.type == 0) {
        fpad.xpad = static_cast<XpadKind>((byteLMinus1 >> 4) & 3);
    }
    fpad.contentsIndicator = (byteL >> 1) & 1;
    return fpad;
}

int XpadSubfieldLength(int lengthIndex) {
    return lengthIndex >= 0 && lengthIndex < 8 ? kSubfieldLengths[lengthIndex] : 0;
}

std::span<const XpadSubfield> XpadReader::Read(std::span<const std::uint8_t> pad,
                                               XpadExtent extent) {
    if (pad.size() < 2 || pad.size() > kMaxPadBytes) {
        return {};
    }
    const Fpad fpad = ParseFpad(pad[pad.size() - 2], pad[pad.size() - 1]);
    if (fpad.xpad == XpadKind::kNone) {
        return {};
    }
    if (fpad.xpad == XpadKind::kReserved) {
        Reset();
        return {};
    }
    std::size_t size = pad.size() - 2;
    std::reverse_copy(pad.begin(), pad.begin() + static_cast<std::ptrdiff_t>(size), xpad_.begin());
    if (fpad.xpad == XpadKind::kShort) {
        size = std::min(size, kShortXpadBytes);
    }
    const std::span<const std::uint8_t> xpad(xpad_.data(), size);
    if (xpad.empty()) {
        return {};
    }

    if (!fpad.contentsIndicator) {
        if (lastAppType_ == kAppTypeEndMarker) {
            return {};
        }
        std::span<const std::uint8_t> continuation = xpad;
        if (extent == XpadExtent::kIndicated && fpad.xpad == XpadKind::kVariable) {
            if (lastSubfieldLength_ == 0) {
                return {};
            }
            continuation = xpad.first(std::min(lastSubfieldLength_, xpad.size()));
        }
        subfields_[0] = {ContinuationOf(lastAppType_), false, continuation};
        return {subfields_.data(), 1};
    }

    if (fpad.xpad == XpadKind::kShort) {
        const std::uint8_t appType = xpad[0] & 0x1F;
        lastAppType_ = appType;
        lastSubfieldLength_ = kShortXpadBytes - 1;
        if (appType == kAppTypeEndMarker) {
            return {};
        }
        subfields_[0] = {appType, true, xpad.subspan(1)};
        return {subfields_.data(), 1};
    }

    // Variable size: the indicator list, then the subfields in its order.
    std::array<std::uint8_t, 4> indicators{};
    std::size_t count = 0;
    std::size_t position = 0;
    while (count < indicators.size() && position < xpad.size()) {
        const std::uint8_t indicator = xpad[position++];
        if ((indicator & 0x1F) == kAppTypeEndMarker) {
            break;
        }
        indicators[count++] = indicator;
    }
    if (count == 0) {
        lastAppType_ = kAppTypeEndMarker;
        lastSubfieldLength_ = 0;
    }
    std::size_t produced = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t indicated =
            static_cast<std::size_t>(XpadSubfieldLength(indicators[i] >> 5));
        const std::size_t length = std::min(indicated, xpad.size() - position);
        const std::uint8_t appType = indicators[i] & 0x1F;
        lastAppType_ = appType;
        lastSubfieldLength_ = indicated;
        subfields_[produced++] = {appType, true, xpad.subspan(position, length)};
        position += length;
    }
    return {subfields_.data(), produced};
}

DataGroupAssembler::DataGroupAssembler() {
    lengthIndicator_.bytes.reserve(kLengthIndicatorBytes);
    dynamicLabel_.bytes.reserve(kMaxDynamicLabelDataGroupBytes);
    mot_.bytes.reserve(1024);
}

void DataGroupAssembler::Finish() {
    counters_.openAtEnd += (dynamicLabel_.open ? 1 : 0) + (mot_.open ? 1 : 0);
    dynamicLabel_.open = false;
    mot_.open = false;
    Reset();
}

void DataGroupAssembler::Reset() {
    counters_.cut += (dynamicLabel_.open ? 1 : 0) + (mot_.open ? 1 : 0);
    lengthIndicator_.open = false;
    dynamicLabel_.open = false;
    mot_.open = false;
    announcedMotLength_ = 0;
}

std::optional<XpadDataGroup> DataGroupAssembler::Push(const XpadSubfield& subfield) {
    switch (subfield.appType) {
        case kAppTypeDataGroupLength:
            return PushLengthIndicator(subfield);
        case kAppTypeDynamicLabelStart:
        case kAppTypeDynamicLabelContinuation:
            return PushDynamicLabel(subfield);
        case kAppTypeMotStart:
        case kAppTypeMotContinuation:
            return PushMot(subfield);
        default:
            return std::nullopt;
    }
}

std::optional<XpadDataGroup> DataGroupAssembler::PushLengthIndicator(const XpadSubfield& subfield) {
    Group& group = lengthIndicator_;
    if (subfield.fromContentsIndicator) {
        group.open = true;
        group.bytes.clear();
    } else if (!group.open) {
        return std::nullopt;
    }
    const std::size_t take =
        std::min(subfield.bytes.size(), kLengthIndicatorBytes - group.bytes.size());
    group.bytes.insert(group.bytes.end(), subfield.bytes.begin(),
                       subfield.bytes.begin() + static_cast<std::ptrdiff_t>(take));
    if (group.bytes.size() == kLengthIndicatorBytes) {
        group.open = false;
        if (CrcPasses(group.bytes)) {
            announcedMotLength_ =
                static_cast<std::size_t>((group.bytes[0] & 0x3F) << 8) | group.bytes[1];
        } else {
            ++counters_.crcFailures;
            announcedMotLength_ = 0;
        }
    }
    return std::nullopt;
}

std::optional<XpadDataGroup> DataGroupAssembler::PushDynamicLabel(const XpadSubfield& subfield) {
    Group& group = dynamicLabel_;
    if (subfield.appType == kAppTypeDynamicLabelStart) {
        counters_.cut += group.open ? 1 : 0;
        group.open = true;
        group.expected = 0;
        group.bytes.clear();
    } else if (!group.open) {
        return std::nullopt;
    }
    for (std::uint8_t byte : subfield.bytes) {
        group.bytes.push_back(byte);
        if (group.expected == 0 && group.bytes.size() == 2) {
            group.expected = DynamicLabelDataGroupSize(group.bytes[0], group.bytes[1]);
        }
        if (group.expected != 0 && group.bytes.size() == group.expected) {
            group.open = false;
            if (!CrcPasses(group.bytes)) {
                ++counters_.crcFailures;
                return std::nullopt;
            }
            ++counters_.dynamicLabel;
            return XpadDataGroup{XpadDataGroup::Kind::kDynamicLabel,
                                 std::span(group.bytes).first(group.bytes.size() - kCrcBytes)};
        }
    }
    return std::nullopt;
}

std::optional<XpadDataGroup> DataGroupAssembler::PushMot(const XpadSubfield& subfield) {
    Group& group = mot_;
    if (subfield.appType == kAppTypeMotStart) {
        counters_.cut += group.open ? 1 : 0;
        group.bytes.clear();
        group.open = announcedMotLength_ >= kMinMotDataGroupBytes;
        group.expected = announcedMotLength_;
        if (!group.open) {
            ++counters_.motWithoutLength;
        }
        // A length indicator announces one data group.
        announcedMotLength_ = 0;
    }
    if (!group.open) {
        return std::nullopt;
    }
    const std::size_t take = std::min(subfield.bytes.size(), group.expected - group.bytes.size());
    group.bytes.insert(group.bytes.end(), subfield.bytes.begin(),
                       subfield.bytes.begin() + static_cast<std::ptrdiff_t>(take));
    if (group.bytes.size() < group.expected) {
        return std::nullopt;
    }
    group.open = false;
    // A group without the CRC flag is not trusted: in X-PAD the flag is always set, so its
    // absence is itself damage (a flipped flag would otherwise pass damaged bytes on).
    const bool hasCrc = (group.bytes[0] >> 6) & 1;
    if (!hasCrc || !CrcPasses(group.bytes)) {
        ++counters_.crcFailures;
        return std::nullopt;
    }
    ++counters_.mot;
    return XpadDataGroup{XpadDataGroup::Kind::kMot,
                         std::span(group.bytes).first(group.bytes.size() - kCrcBytes)};
}

}  // namespace korvo::pad
