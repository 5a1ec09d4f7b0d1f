#include "input/eti/fic_decoder.h"

#include <algorithm>
#include <cstdio>

#include "core/au_crc.h"
#include "text/ebu_latin.h"

namespace korvo::input {
namespace {

// Short-form (UEP) sub-channel organisation: size in capacity units and bitrate, by table index
// (EN 300 401, the UEP table).
struct UepEntry {
    std::uint16_t sizeCu;
    std::uint16_t bitrate;
};
constexpr std::array<UepEntry, 64> kUep = {{
    {16, 32},   {21, 32},   {24, 32},   {29, 32},   {35, 32},   {24, 48},   {29, 48},   {35, 48},
    {42, 48},   {52, 48},   {29, 56},   {35, 56},   {42, 56},   {52, 56},   {32, 64},   {42, 64},
    {48, 64},   {58, 64},   {70, 64},   {40, 80},   {52, 80},   {58, 80},   {70, 80},   {84, 80},
    {48, 96},   {58, 96},   {70, 96},   {84, 96},   {104, 96},  {58, 112},  {70, 112},  {84, 112},
    {104, 112}, {64, 128},  {84, 128},  {96, 128},  {116, 128}, {140, 128}, {80, 160},  {104, 160},
    {116, 160}, {140, 160}, {168, 160}, {96, 192},  {116, 192}, {140, 192}, {168, 192}, {208, 192},
    {116, 224}, {140, 224}, {168, 224}, {208, 224}, {232, 224}, {128, 256}, {168, 256}, {192, 256},
    {232, 256}, {280, 256}, {160, 320}, {208, 320}, {280, 320}, {192, 384}, {280, 384}, {416, 384},
}};

// The protection level of each UEP table entry, in the table's order.
constexpr std::array<std::uint8_t, 64> kUepLevel = {
    5, 4, 3, 2, 1, 5, 4, 3, 2, 1, 5, 4, 3, 2, 5, 4, 3, 2, 1, 5, 4, 3, 2, 1, 5, 4, 3, 2, 1, 5, 4, 3,
    2, 5, 4, 3, 2, 1, 5, 4, 3, 2, 1, 5, 4, 3, 2, 1, 5, 4, 3, 2, 1, 5, 4, 3, 2, 1, 5, 4, 2, 5, 3, 1,
};

constexpr std::size_t kMaxComponents = 16;  // the component count is 4 bits
constexpr std::size_t kMaxPacketComponents = 64;
constexpr std::size_t kMaxAnnouncements = 16;

std::uint32_t ReadSid(std::span<const std::uint8_t> body, std::size_t pos, std::size_t bytes) {
    std::uint32_t sid = 0;
    for (std::size_t k = 0; k < bytes; ++k) {
        sid = (sid << 8) | body[pos + k];
    }
    return sid;
}

// Civil date from a Modified Julian Day (days since 1858-11-17).
void CivilFromMjd(int mjd, int* year, int* month, int* day) {
    // Days since 1970-01-01, then the proleptic Gregorian calendar.
    long z = static_cast<long>(mjd) - 40587 + 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = static_cast<int>(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

std::string FormatTime(const EnsembleTime& time, int offsetMinutes, bool zulu) {
    long minutesOfDay = time.hours * 60L + time.minutes + offsetMinutes;
    int mjd = time.modifiedJulianDay;
    while (minutesOfDay < 0) {
        minutesOfDay += 1440;
        --mjd;
    }
    while (minutesOfDay >= 1440) {
        minutesOfDay -= 1440;
        ++mjd;
    }
    int year = 0;
    int month = 0;
    int day = 0;
    CivilFromMjd(mjd, &year, &month, &day);
    char text[64];
    const int offset = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    if (zulu) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02ld:%02ld:%02dZ", year, month, day,
                      minutesOfDay / 60, minutesOfDay % 60, time.seconds);
    } else {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02ld:%02ld:%02d%c%02d:%02d", year, month,
                      day, minutesOfDay / 60, minutesOfDay % 60, time.seconds,
                      offsetMinutes < 0 ? '-' : '+', offset / 60, offset % 60);
    }
    return text;
}

// Capacity units per unit of bitrate for EEP levels 1..4: option A per 8 kbit/s, option B per
// 32 kbit/s.
constexpr std::array<int, 4> kEepA = {12, 8, 6, 4};
constexpr std::array<int, 4> kEepB = {27, 21, 18, 15};

constexpr std::size_t kMaxServices = 64;
// The ensemble, every service and a few components: identifiers beyond it are not assembled.
constexpr std::size_t kMaxExtendedLabels = 96;
constexpr std::size_t kSegmentBytes = 16;

std::string TrimmedLabel(const std::array<std::uint8_t, 16>& label, int charset) {
    std::string text = LabelToUtf8(label, charset);
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

}  // namespace

std::string ShortLabel(const std::array<std::uint8_t, 16>& label, std::uint16_t flags,
                       int charset) {
    std::vector<std::uint8_t> marked;
    int character = -1;
    for (std::uint8_t byte : label) {
        // A UTF-8 continuation byte belongs to the character before it.
        if (charset != 0xF || (byte & 0xC0) != 0x80 || character < 0) {
            ++character;
        }
        if (character < 16 && (flags & (0x8000u >> character)) != 0) {
            marked.push_back(byte);
        }
    }
    std::string text = LabelToUtf8(marked, charset);
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

int UepProtectionLevel(int tableIndex) {
    return tableIndex >= 0 && tableIndex < 64 ? kUepLevel[tableIndex] : 0;
}

std::string ProtectionName(const FicSubchannel& subchannel) {
    if (!subchannel.known) {
        return {};
    }
    if (!subchannel.longForm) {
        return "UEP " + std::to_string(subchannel.protectionLevel);
    }
    if (subchannel.option > 1) {
        return {};
    }
    return "EEP " + std::to_string(subchannel.protectionLevel + 1) +
           (subchannel.option == 0 ? "-A" : "-B");
}

std::string FormatUtc(const EnsembleTime& time) {
    return FormatTime(time, 0, true);
}

std::string FormatLocal(const EnsembleTime& time, int offsetMinutes) {
    return FormatTime(time, offsetMinutes, false);
}

const char* AnnouncementTypeName(int bit) {
    static constexpr const char* kNames[] = {
        "alarm",   "road traffic",  "transport",
        "warning", "news",          "weather",
        "event",   "special event", "programme information",
        "sport",   "finance",
    };
    return bit >= 0 && bit < static_cast<int>(std::size(kNames)) ? kNames[bit] : nullptr;
}

const char* ProgrammeTypeName(int code) {
    static constexpr const char* kNames[32] = {
        "None",
        "News",
        "Current Affairs",
        "Information",
        "Sport",
        "Education",
        "Drama",
        "Culture",
        "Science",
        "Varied",
        "Pop Music",
        "Rock Music",
        "Easy Listening",
        "Light Classical",
        "Serious Classical",
        "Other Music",
        "Weather",
        "Finance",
        "Children's",
        "Social Affairs",
        "Religion",
        "Phone In",
        "Travel",
        "Leisure",
        "Jazz Music",
        "Country Music",
        "National Music",
        "Oldies Music",
        "Folk Music",
        "Documentary",
        "Alarm Test",
        "Alarm",
    };
    return code >= 0 && code < 32 ? kNames[code] : nullptr;
}

int UepBitrateKbps(int tableIndex) {
    return tableIndex >= 0 && tableIndex < 64 ? kUep[tableIndex].bitrate : 0;
}

int UepSizeCu(int tableIndex) {
    return tableIndex >= 0 && tableIndex < 64 ? kUep[tableIndex].sizeCu : 0;
}

int EepBitrateKbps(int option, int protectionLevel, int sizeCu) {
    if (protectionLevel < 0 || protectionLevel > 3 || sizeCu <= 0) {
        return 0;
    }
    if (option == 0) {
        const int unit = kEepA[protectionLevel];
        return sizeCu % unit == 0 ? 8 * (sizeCu / unit) : 0;
    }
    if (option == 1) {
        const int unit = kEepB[protectionLevel];
        return sizeCu % unit == 0 ? 32 * (sizeCu / unit) : 0;
    }
    return 0;
}

FicDecoder::FicDecoder() {
    services_.reserve(kMaxServices);
    packetComponents_.reserve(kMaxPacketComponents);
    announcements_.reserve(kMaxAnnouncements);
    extendedLabels_.reserve(kMaxExtendedLabels);
    subchannelLanguage_.fill(-1);
}

void FicDecoder::Clear() {
    subchannels_ = {};
    services_.clear();
    ensembleIdSeen_ = false;
    ensembleLabelSeen_ = false;
    ensembleShortLabelFlags_ = 0;
    ecc_.reset();
    ltoMinutes_.reset();
    time_.reset();
    subchannelLanguage_.fill(-1);
    packetComponents_.clear();
    announcements_.clear();
    extendedLabels_.clear();
    fibs_ = 0;
    fibCrcErrors_ = 0;
}

void FicDecoder::DecodeFic(std::span<const std::uint8_t> fic) {
    for (std::size_t offset = 0; offset + kFibBytes <= fic.size(); offset += kFibBytes) {
        DecodeFib(fic.subspan(offset, kFibBytes));
    }
}

bool FicDecoder::DecodeFib(std::span<const std::uint8_t> fib) {
    if (fib.size() < static_cast<std::size_t>(kFibBytes)) {
        return false;
    }
    ++fibs_;
    if (CheckAuCrc(fib.data(), fib.data() + 30, 30) != 1) {
        ++fibCrcErrors_;
        return false;
    }
    std::size_t pos = 0;
    while (pos < 30) {
        const std::uint8_t header = fib[pos];
        if (header == 0xFF) {
            break;  // end marker
        }
        const int type = header >> 5;
        const std::size_t length = header & 0x1F;
        if (length == 0 || pos + 1 + length > 30) {
            break;  // damaged or padding: nothing after it can be trusted
        }
        const std::span<const std::uint8_t> body = fib.subspan(pos + 1, length);
        if (type == 0) {
            const bool otherEnsemble = (body[0] & 0x40) != 0;
            if (!otherEnsemble) {
                DecodeFig0((body[0] >> 5) & 1, body[0] & 0x1F, body.subspan(1));
            }
        } else if (type == 1) {
            const bool otherEnsemble = (body[0] & 0x08) != 0;
            if (!otherEnsemble) {
                DecodeFig1(body[0] >> 4, body[0] & 0x07, body.subspan(1));
            }
        } else if (type == 2) {
            const bool otherEnsemble = (body[0] & 0x08) != 0;
            if (!otherEnsemble) {
                DecodeFig2(body[0], body.subspan(1));
            }
        }
        pos += 1 + length;
    }
    return true;
}

FicDecoder::Service* FicDecoder::FindService(std::uint32_t sid, bool create) {
    for (Service& service : services_) {
        if (service.sid == sid) {
            return &service;
        }
    }
    if (!create || services_.size() >= kMaxServices) {
        return nullptr;
    }
    services_.push_back(Service{});
    services_.back().sid = sid;
    return &services_.back();
}

void FicDecoder::DecodeFig0(int pd, int extension, std::span<const std::uint8_t> body) {
    if (extension == 0) {
        if (body.size() >= 2) {
            ensembleId_ = static_cast<std::uint16_t>((body[0] << 8) | body[1]);
            ensembleIdSeen_ = true;
        }
    } else if (extension == 1) {
        std::size_t pos = 0;
        while (pos + 3 <= body.size()) {
            const int id = body[pos] >> 2;
            const int start = ((body[pos] & 0x03) << 8) | body[pos + 1];
            const bool longForm = (body[pos + 2] & 0x80) != 0;
            FicSubchannel organisation;
            organisation.known = true;
            organisation.startAddress = static_cast<std::uint16_t>(start);
            if (longForm) {
                if (pos + 4 > body.size()) {
                    break;
                }
                const int option = (body[pos + 2] >> 4) & 0x07;
                const int level = (body[pos + 2] >> 2) & 0x03;
                const int size = ((body[pos + 2] & 0x03) << 8) | body[pos + 3];
                organisation.sizeCu = static_cast<std::uint16_t>(size);
                organisation.bitrateKbps = EepBitrateKbps(option, level, size);
                organisation.longForm = true;
                organisation.option = option;
                organisation.protectionLevel = level;
                pos += 4;
            } else {
                const int index = body[pos + 2] & 0x3F;
                organisation.sizeCu = static_cast<std::uint16_t>(UepSizeCu(index));
                organisation.bitrateKbps = UepBitrateKbps(index);
                organisation.protectionLevel = UepProtectionLevel(index);
                pos += 3;
            }
            subchannels_[id] = organisation;
        }
    } else if (extension == 2) {
        DecodeServiceComponents(pd, body);
    } else if (extension == 3) {
        DecodePacketComponents(body);
    } else if (extension == 5) {
        DecodeLanguages(body);
    } else if (extension == 8) {
        DecodeComponentIndices(pd, body);
    } else if (extension == 9) {
        if (body.size() >= 2) {
            const int halfHours = body[0] & 0x1F;
            ltoMinutes_ = ((body[0] & 0x20) ? -30 : 30) * halfHours;
            ecc_ = body[1];
        }
    } else if (extension == 10) {
        DecodeTime(body);
    } else if (extension == 17 && pd == 0) {
        DecodeProgrammeTypes(body);
    } else if (extension == 18 && pd == 0) {
        DecodeAnnouncementSupport(body);
    } else if (extension == 19) {
        DecodeAnnouncementSwitching(body);
    } else if (extension == 13) {
        DecodeUserApplications(pd, body);
    }
}

void FicDecoder::DecodeServiceComponents(int pd, std::span<const std::uint8_t> body) {
    const std::size_t sidBytes = pd ? 4 : 2;
    std::size_t pos = 0;
    while (pos + sidBytes + 1 <= body.size()) {
        const std::uint32_t sid = ReadSid(body, pos, sidBytes);
        pos += sidBytes;
        const int count = body[pos] & 0x0F;
        ++pos;
        if (pos + 2 * static_cast<std::size_t>(count) > body.size()) {
            break;
        }
        Service* service = FindService(sid, true);
        for (int c = 0; c < count; ++c, pos += 2) {
            if (service == nullptr) {
                continue;
            }
            const int tmid = body[pos] >> 6;
            const bool primary = (body[pos + 1] & 0x02) != 0;
            ComponentEntry component;
            component.primary = primary;
            if (tmid == 3) {
                component.mode = ComponentMode::kPacketData;
                component.serviceComponentId = ((body[pos] & 0x3F) << 6) | (body[pos + 1] >> 2);
            } else if (tmid == 0 || tmid == 1) {
                component.mode =
                    tmid == 0 ? ComponentMode::kStreamAudio : ComponentMode::kStreamData;
                component.type = body[pos] & 0x3F;
                component.subchannelId = body[pos + 1] >> 2;
            } else {
                continue;  // FIDC: nothing a receiver here follows
            }
            // The same component sent again replaces itself; a new one is added.
            auto same = std::find_if(
                service->components.begin(), service->components.end(),
                [&](const ComponentEntry& known) {
                    return known.mode == component.mode &&
                           (component.mode == ComponentMode::kPacketData
                                ? known.serviceComponentId == component.serviceComponentId
                                : known.subchannelId == component.subchannelId);
                });
            if (same != service->components.end()) {
                same->primary = primary;
                same->type = component.type;
            } else if (service->components.size() < kMaxComponents) {
                service->components.push_back(component);
            }
            if (tmid != 0) {
                continue;  // only MSC audio stream components carry a programme
            }
            if (!service->hasAudio || (primary && !service->primary)) {
                service->hasAudio = true;
                service->ascTy = component.type;
                service->subchannelId = component.subchannelId;
                service->primary = primary;
            }
        }
    }
}

FicDecoder::PacketComponent* FicDecoder::FindPacketComponent(int scid, bool create) {
    for (PacketComponent& component : packetComponents_) {
        if (component.scid == scid) {
            return &component;
        }
    }
    if (!create || packetComponents_.size() >= kMaxPacketComponents) {
        return nullptr;
    }
    packetComponents_.push_back(PacketComponent{});
    packetComponents_.back().scid = scid;
    return &packetComponents_.back();
}

// FIG 0/3: 5 bytes a component, 7 with the conditional access field.
void FicDecoder::DecodePacketComponents(std::span<const std::uint8_t> body) {
    std::size_t pos = 0;
    while (pos + 5 <= body.size()) {
        const int scid = (body[pos] << 4) | (body[pos + 1] >> 4);
        const bool scca = (body[pos + 1] & 0x01) != 0;
        const int dscty = body[pos + 2] & 0x3F;
        const int subchannel = body[pos + 3] >> 2;
        const int address = ((body[pos + 3] & 0x03) << 8) | body[pos + 4];
        const std::size_t length = scca ? 7 : 5;
        if (pos + length > body.size()) {
            break;
        }
        if (PacketComponent* component = FindPacketComponent(scid, true)) {
            component->dscty = dscty;
            component->subchannelId = subchannel;
            component->packetAddress = address;
        }
        pos += length;
    }
}

void FicDecoder::DecodeLanguages(std::span<const std::uint8_t> body) {
    std::size_t pos = 0;
    while (pos < body.size()) {
        const bool longForm = (body[pos] & 0x80) != 0;
        if (!longForm) {
            if (pos + 2 > body.size()) {
                break;
            }
            const bool fic = (body[pos] & 0x40) != 0;
            if (!fic) {
                subchannelLanguage_[body[pos] & 0x3F] = body[pos + 1];
            }
            pos += 2;
        } else {
            if (pos + 3 > body.size()) {
                break;
            }
            const int scid = ((body[pos] & 0x0F) << 8) | body[pos + 1];
            if (PacketComponent* component = FindPacketComponent(scid, true)) {
                component->language = body[pos + 2];
            }
            pos += 3;
        }
    }
}

// FIG 0/8: which component of a service each SCIdS names.
void FicDecoder::DecodeComponentIndices(int pd, std::span<const std::uint8_t> body) {
    const std::size_t sidBytes = pd ? 4 : 2;
    std::size_t pos = 0;
    while (pos + sidBytes + 2 <= body.size()) {
        const std::uint32_t sid = ReadSid(body, pos, sidBytes);
        pos += sidBytes;
        const bool extension = (body[pos] & 0x80) != 0;
        const int scids = body[pos] & 0x0F;
        ++pos;
        const bool longForm = (body[pos] & 0x80) != 0;
        const std::size_t length = (longForm ? 2 : 1) + (extension ? 1 : 0);
        if (pos + length > body.size()) {
            break;
        }
        const int subchannel = longForm ? -1 : body[pos] & 0x3F;
        const int scid = longForm ? ((body[pos] & 0x0F) << 8) | body[pos + 1] : -1;
        pos += length;
        Service* service = FindService(sid, false);
        if (service == nullptr) {
            continue;
        }
        for (ComponentEntry& component : service->components) {
            const bool match = longForm ? component.mode == ComponentMode::kPacketData &&
                                              component.serviceComponentId == scid
                                        : component.mode != ComponentMode::kPacketData &&
                                              component.subchannelId == subchannel;
            if (match) {
                component.scids = scids;
            }
        }
    }
}

void FicDecoder::DecodeTime(std::span<const std::uint8_t> body) {
    if (body.size() < 4) {
        return;
    }
    EnsembleTime time;
    time.modifiedJulianDay = ((body[0] & 0x7F) << 10) | (body[1] << 2) | (body[2] >> 6);
    const bool utcLong = (body[2] & 0x08) != 0;
    time.hours = ((body[2] & 0x07) << 2) | (body[3] >> 6);
    time.minutes = body[3] & 0x3F;
    if (utcLong) {
        if (body.size() < 6) {
            return;
        }
        time.seconds = body[4] >> 2;
        time.milliseconds = ((body[4] & 0x03) << 8) | body[5];
        time.longForm = true;
    }
    if (time.hours > 23 || time.minutes > 59 || time.seconds > 59 || time.milliseconds > 999) {
        return;  // not a time: keep the last good one
    }
    time_ = time;
}

void FicDecoder::DecodeProgrammeTypes(std::span<const std::uint8_t> body) {
    std::size_t pos = 0;
    while (pos + 4 <= body.size()) {
        const std::uint32_t sid = ReadSid(body, pos, 2);
        const bool language = (body[pos + 2] & 0x20) != 0;
        const bool complementary = (body[pos + 2] & 0x10) != 0;
        const std::size_t length = 4 + (language ? 1 : 0) + (complementary ? 1 : 0);
        if (pos + length > body.size()) {
            break;
        }
        const int code = body[pos + 3 + (language ? 1 : 0)] & 0x1F;
        if (Service* service = FindService(sid, true)) {
            service->programmeType = code;
        }
        pos += length;
    }
}

void FicDecoder::DecodeAnnouncementSupport(std::span<const std::uint8_t> body) {
    std::size_t pos = 0;
    while (pos + 5 <= body.size()) {
        const std::uint32_t sid = ReadSid(body, pos, 2);
        const std::uint16_t types =
            static_cast<std::uint16_t>((body[pos + 2] << 8) | body[pos + 3]);
        const std::size_t clusters = body[pos + 4] & 0x1F;
        if (pos + 5 + clusters > body.size()) {
            break;
        }
        if (Service* service = FindService(sid, true)) {
            service->announcementTypes = types;
            service->announcementClusters.assign(body.begin() + pos + 5,
                                                 body.begin() + pos + 5 + clusters);
        }
        pos += 5 + clusters;
    }
}

void FicDecoder::DecodeAnnouncementSwitching(std::span<const std::uint8_t> body) {
    std::size_t pos = 0;
    while (pos + 4 <= body.size()) {
        AnnouncementSwitch announcement;
        announcement.cluster = body[pos];
        announcement.types = static_cast<std::uint16_t>((body[pos + 1] << 8) | body[pos + 2]);
        announcement.isNew = (body[pos + 3] & 0x80) != 0;
        const bool region = (body[pos + 3] & 0x40) != 0;
        announcement.subchannelId = body[pos + 3] & 0x3F;
        const std::size_t length = region ? 5 : 4;
        if (pos + length > body.size()) {
            break;
        }
        pos += length;
        auto known = std::find_if(
            announcements_.begin(), announcements_.end(),
            [&](const AnnouncementSwitch& a) { return a.cluster == announcement.cluster; });
        if (announcement.types == 0) {
            if (known != announcements_.end()) {
                announcements_.erase(known);  // the announcement is over
            }
        } else if (known != announcements_.end()) {
            *known = announcement;
        } else if (announcements_.size() < kMaxAnnouncements) {
            announcements_.push_back(announcement);
        }
    }
}

// FIG 0/13: every service entry and every application is checked against the body before it is
// read; the first one that does not fit ends the FIG.
void FicDecoder::DecodeUserApplications(int pd, std::span<const std::uint8_t> body) {
    const std::size_t sidBytes = pd ? 4 : 2;
    std::size_t pos = 0;
    while (pos + sidBytes + 1 <= body.size()) {
        std::uint32_t sid = 0;
        for (std::size_t k = 0; k < sidBytes; ++k) {
            sid = (sid << 8) | body[pos + k];
        }
        pos += sidBytes;
        const int scids = body[pos] >> 4;
        const int count = body[pos] & 0x0F;
        ++pos;
        bool slideshow = false;
        std::vector<int> types;
        for (int a = 0; a < count; ++a) {
            if (pos + 2 > body.size()) {
                return;
            }
            const int type = (body[pos] << 3) | (body[pos + 1] >> 5);
            const std::size_t dataLength = body[pos + 1] & 0x1F;
            if (pos + 2 + dataLength > body.size()) {
                return;
            }
            slideshow = slideshow || type == kUserApplicationSlideshow;
            types.push_back(type);
            pos += 2 + dataLength;
        }
        if (Service* service = FindService(sid, true)) {
            service->userApplicationsSeen = true;
            service->slideshow = service->slideshow || slideshow;
            auto known =
                std::find_if(service->applications.begin(), service->applications.end(),
                             [&](const ComponentApplications& a) { return a.scids == scids; });
            if (known != service->applications.end()) {
                known->types = std::move(types);
            } else if (service->applications.size() < kMaxComponents) {
                service->applications.push_back({scids, std::move(types)});
            }
        }
    }
}

void FicDecoder::DecodeFig1(int charset, int extension, std::span<const std::uint8_t> body) {
    // Identifier, 16 label bytes, 16 bits of character flags.
    if (extension == 0 && body.size() >= 2 + 16) {
        ensembleId_ = static_cast<std::uint16_t>((body[0] << 8) | body[1]);
        ensembleIdSeen_ = true;
        std::copy_n(body.begin() + 2, 16, ensembleLabel_.begin());
        ensembleCharset_ = charset;
        ensembleLabelSeen_ = true;
        ensembleShortLabelFlags_ =
            body.size() >= 20 ? static_cast<std::uint16_t>((body[18] << 8) | body[19]) : 0;
    } else if (extension == 4 && !body.empty()) {
        const bool pd = (body[0] & 0x80) != 0;
        const std::size_t sidBytes = pd ? 4 : 2;
        if (body.size() < 1 + sidBytes + 16 + 2) {
            return;
        }
        Service* service = FindService(ReadSid(body, 1, sidBytes), true);
        if (service == nullptr) {
            return;
        }
        ComponentLabel label;
        label.scids = body[0] & 0x0F;
        label.charset = charset;
        std::copy_n(body.begin() + 1 + sidBytes, 16, label.label.begin());
        label.flags =
            static_cast<std::uint16_t>((body[1 + sidBytes + 16] << 8) | body[1 + sidBytes + 17]);
        auto known = std::find_if(service->componentLabels.begin(), service->componentLabels.end(),
                                  [&](const ComponentLabel& l) { return l.scids == label.scids; });
        if (known != service->componentLabels.end()) {
            *known = label;
        } else if (service->componentLabels.size() < kMaxComponents) {
            service->componentLabels.push_back(label);
        }
    } else if (extension == 5 && body.size() >= 4 + 16) {
        Service* service = FindService(ReadSid(body, 0, 4), true);
        if (service != nullptr) {
            std::copy_n(body.begin() + 4, 16, service->label.begin());
            service->charset = charset;
            service->labelSeen = true;
            service->shortLabelFlags =
                body.size() >= 22 ? static_cast<std::uint16_t>((body[20] << 8) | body[21]) : 0;
        }
    } else if (extension == 1 && body.size() >= 2 + 16) {
        Service* service = FindService(static_cast<std::uint32_t>((body[0] << 8) | body[1]), true);
        if (service != nullptr) {
            std::copy_n(body.begin() + 2, 16, service->label.begin());
            service->charset = charset;
            service->labelSeen = true;
            service->shortLabelFlags =
                body.size() >= 20 ? static_cast<std::uint16_t>((body[18] << 8) | body[19]) : 0;
        }
    }
}

void FicDecoder::DecodeFig2(std::uint8_t header, std::span<const std::uint8_t> body) {
    const bool toggle = (header & 0x80) != 0;
    const int segment = (header >> 4) & 0x07;
    const int extension = header & 0x07;
    std::uint32_t id = 0;
    int scids = 0;
    std::size_t idBytes = 0;
    if ((extension == 0 || extension == 1) && body.size() >= 2) {
        id = static_cast<std::uint32_t>((body[0] << 8) | body[1]);
        idBytes = 2;
    } else if (extension == 4 && !body.empty()) {
        const std::size_t sidBytes = (body[0] & 0x80) != 0 ? 4 : 2;
        if (body.size() >= 1 + sidBytes) {
            scids = body[0] & 0x0F;
            id = ReadSid(body, 1, sidBytes);
            idBytes = 1 + sidBytes;
        }
    } else if (extension == 5 && body.size() >= 4) {
        id = ReadSid(body, 0, 4);
        idBytes = 4;
    }
    if (idBytes == 0) {
        return;  // another extension, or too short for its identifier
    }
    std::span<const std::uint8_t> text = body.subspan(idBytes);
    int encoding = 0;
    int lastSegment = -1;
    std::uint16_t flags = 0;
    if (segment == 0) {
        if (text.size() < 3) {
            return;
        }
        encoding = text[0] >> 4;
        lastSegment = (text[0] >> 1) & 0x07;
        flags = static_cast<std::uint16_t>((text[1] << 8) | text[2]);
        text = text.subspan(3);
    }
    if (text.size() > kSegmentBytes) {
        return;
    }

    auto assembly = std::find_if(
        extendedLabels_.begin(), extendedLabels_.end(),
        [&](const auto& a) { return a.extension == extension && a.id == id && a.scids == scids; });
    if (assembly == extendedLabels_.end()) {
        if (extendedLabels_.size() >= kMaxExtendedLabels) {
            return;
        }
        extendedLabels_.push_back(ExtendedLabelAssembly{});
        assembly = extendedLabels_.end() - 1;
        assembly->extension = extension;
        assembly->id = id;
        assembly->scids = scids;
        assembly->toggle = toggle;
    }
    if (assembly->toggle != toggle) {
        // A new label: what was gathered of the old one goes, its whole form stays until then.
        assembly->toggle = toggle;
        assembly->received = 0;
        assembly->lastSegment = -1;
    }
    if (segment == 0) {
        assembly->encoding = encoding;
        assembly->lastSegment = lastSegment;
        assembly->flags = flags;
    }
    std::copy(text.begin(), text.end(), assembly->segments[segment].begin());
    assembly->segmentBytes[segment] = static_cast<std::uint8_t>(text.size());
    assembly->received |= static_cast<std::uint8_t>(1u << segment);

    if (assembly->lastSegment < 0) {
        return;
    }
    const auto needed = static_cast<std::uint8_t>((1u << (assembly->lastSegment + 1)) - 1);
    if ((assembly->received & needed) != needed) {
        return;
    }
    assembly->wholeLength = 0;
    for (int i = 0; i <= assembly->lastSegment; ++i) {
        std::copy_n(assembly->segments[i].begin(), assembly->segmentBytes[i],
                    assembly->wholeBytes.begin() + assembly->wholeLength);
        assembly->wholeLength += assembly->segmentBytes[i];
    }
    assembly->wholeEncoding = assembly->encoding;
    assembly->wholeFlags = assembly->flags;
    assembly->whole = true;
}

std::optional<ExtendedLabel> FicDecoder::ExtendedLabelOf(int extension, std::uint32_t id,
                                                         int scids) const {
    for (const ExtendedLabelAssembly& assembly : extendedLabels_) {
        if (assembly.extension != extension || assembly.id != id || assembly.scids != scids ||
            !assembly.whole) {
            continue;
        }
        const std::u32string characters = DecodeLabelCharacters(
            std::span(assembly.wholeBytes.data(), assembly.wholeLength), assembly.wholeEncoding);
        std::u32string marked;
        for (std::size_t i = 0; i < characters.size() && i < 16; ++i) {
            if ((assembly.wholeFlags & (0x8000u >> i)) != 0) {
                marked.push_back(characters[i]);
            }
        }
        const auto trimmed = [](std::string text) {
            const std::size_t first = text.find_first_not_of(' ');
            if (first == std::string::npos) {
                return std::string();
            }
            return text.substr(first, text.find_last_not_of(' ') - first + 1);
        };
        return ExtendedLabel{trimmed(CharactersToUtf8(characters)),
                             trimmed(CharactersToUtf8(marked))};
    }
    return std::nullopt;
}

bool FicDecoder::Complete() const {
    if (!ensembleLabelSeen_) {
        return false;
    }
    bool anyAudio = false;
    for (const Service& service : services_) {
        if (!service.hasAudio) {
            continue;  // a data service, or a label whose FIG 0/2 is still to come
        }
        anyAudio = true;
        if (!service.labelSeen || !subchannels_[service.subchannelId & 63].known) {
            return false;
        }
    }
    return anyAudio;
}

ServiceEntry FicDecoder::Entry(const Service& service) const {
    ServiceEntry entry;
    entry.serviceId = service.sid;
    if (service.labelSeen) {
        entry.label = TrimmedLabel(service.label, service.charset);
        entry.shortLabel = ShortLabel(service.label, service.shortLabelFlags, service.charset);
    }
    entry.userApplicationsSeen = service.userApplicationsSeen;
    entry.slideshow = service.slideshow;
    entry.programmeType = service.programmeType;
    entry.announcementTypes = service.announcementTypes;
    entry.announcementClusters = service.announcementClusters;
    entry.components = service.components;
    entry.extendedLabel = ExtendedLabelOf(1, service.sid);
    if (!entry.extendedLabel) {
        entry.extendedLabel = ExtendedLabelOf(5, service.sid);
    }
    // The component that SCIdS 0 names when FIG 0/8 names none: the primary one.
    const auto indexOf = [&](const ComponentEntry& component) {
        if (component.scids >= 0) {
            return component.scids;
        }
        const bool anyIndexed = std::any_of(service.components.begin(), service.components.end(),
                                            [](const ComponentEntry& c) { return c.scids >= 0; });
        return !anyIndexed && component.primary ? 0 : -1;
    };
    for (ComponentEntry& component : entry.components) {
        if (component.mode == ComponentMode::kPacketData) {
            for (const PacketComponent& packet : packetComponents_) {
                if (packet.scid == component.serviceComponentId) {
                    component.type = packet.dscty;
                    component.subchannelId = packet.subchannelId;
                    component.packetAddress = packet.packetAddress;
                    component.language = packet.language;
                }
            }
        } else if (component.subchannelId >= 0) {
            component.language = subchannelLanguage_[component.subchannelId & 63];
        }
        const int index = indexOf(component);
        if (index < 0) {
            continue;
        }
        for (const ComponentLabel& label : service.componentLabels) {
            if (label.scids == index) {
                component.label = TrimmedLabel(label.label, label.charset);
                component.shortLabel = ShortLabel(label.label, label.flags, label.charset);
            }
        }
        component.extendedLabel = ExtendedLabelOf(4, service.sid, index);
        for (const ComponentApplications& applications : service.applications) {
            if (applications.scids == index) {
                component.userApplications = applications.types;
            }
        }
        if (component.primary) {
            entry.language = component.language;
        }
    }
    return entry;
}

EnsembleListing FicDecoder::Listing() const {
    EnsembleListing listing;
    if (ensembleIdSeen_) {
        listing.ensembleId = ensembleId_;
    }
    if (ensembleLabelSeen_) {
        listing.ensembleLabel = TrimmedLabel(ensembleLabel_, ensembleCharset_);
        listing.ensembleShortLabel =
            ShortLabel(ensembleLabel_, ensembleShortLabelFlags_, ensembleCharset_);
    }
    if (ensembleIdSeen_) {
        listing.ensembleExtendedLabel = ExtendedLabelOf(0, ensembleId_);
    }
    listing.extendedCountryCode = ecc_;
    listing.localTimeOffsetMinutes = ltoMinutes_;
    listing.time = time_;
    listing.announcements = announcements_;
    for (int id = 0; id < 64; ++id) {
        const FicSubchannel& organisation = subchannels_[id];
        if (organisation.known) {
            listing.subchannels.push_back({id, organisation.startAddress, organisation.sizeCu,
                                           organisation.bitrateKbps, ProtectionName(organisation)});
        }
    }
    for (const Service& service : services_) {
        if (!service.hasAudio) {
            // A label alone is nothing to list; a service with components is a data service.
            if (!service.components.empty()) {
                listing.dataServices.push_back(Entry(service));
            }
            continue;
        }
        ServiceEntry entry = Entry(service);
        entry.subchannelId = service.subchannelId;
        entry.bitrateKbps = subchannels_[service.subchannelId & 63].bitrateKbps;
        entry.protection = ProtectionName(subchannels_[service.subchannelId & 63]);
        entry.dabPlus = service.ascTy == kAscTyDabPlus;
        entry.kind = entry.dabPlus                         ? ServiceKind::kDabPlus
                     : service.ascTy == kAscTyDabMpegAudio ? ServiceKind::kDabMpegAudio
                                                           : ServiceKind::kOther;
        listing.services.push_back(std::move(entry));
    }
    const auto bySid = [](const ServiceEntry& a, const ServiceEntry& b) {
        return a.serviceId < b.serviceId;
    };
    std::sort(listing.services.begin(), listing.services.end(), bySid);
    std::sort(listing.dataServices.begin(), listing.dataServices.end(), bySid);
    return listing;
}

}  // namespace korvo::input
