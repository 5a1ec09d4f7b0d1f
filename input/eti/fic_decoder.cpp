#include "input/eti/fic_decoder.h"

#include <algorithm>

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

// Capacity units per unit of bitrate for EEP levels 1..4: option A per 8 kbit/s, option B per
// 32 kbit/s.
constexpr std::array<int, 4> kEepA = {12, 8, 6, 4};
constexpr std::array<int, 4> kEepB = {27, 21, 18, 15};

constexpr std::size_t kMaxServices = 64;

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
}

void FicDecoder::Clear() {
    subchannels_ = {};
    services_.clear();
    ensembleIdSeen_ = false;
    ensembleLabelSeen_ = false;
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
                pos += 4;
            } else {
                const int index = body[pos + 2] & 0x3F;
                organisation.sizeCu = static_cast<std::uint16_t>(UepSizeCu(index));
                organisation.bitrateKbps = UepBitrateKbps(index);
                pos += 3;
            }
            subchannels_[id] = organisation;
        }
    } else if (extension == 2) {
        const std::size_t sidBytes = pd ? 4 : 2;
        std::size_t pos = 0;
        while (pos + sidBytes + 1 <= body.size()) {
            std::uint32_t sid = 0;
            for (std::size_t k = 0; k < sidBytes; ++k) {
                sid = (sid << 8) | body[pos + k];
            }
            pos += sidBytes;
            const int count = body[pos] & 0x0F;
            ++pos;
            if (pos + 2 * static_cast<std::size_t>(count) > body.size()) {
                break;
            }
            Service* service = FindService(sid, true);
            for (int c = 0; c < count; ++c, pos += 2) {
                const int tmid = body[pos] >> 6;
                if (service == nullptr || tmid != 0) {
                    continue;  // only MSC audio stream components carry a programme
                }
                const bool primary = (body[pos + 1] & 0x02) != 0;
                if (!service->hasAudio || (primary && !service->primary)) {
                    service->hasAudio = true;
                    service->ascTy = body[pos] & 0x3F;
                    service->subchannelId = body[pos + 1] >> 2;
                    service->primary = primary;
                }
            }
        }
    } else if (extension == 13) {
        DecodeUserApplications(pd, body);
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
        const int count = body[pos] & 0x0F;  // after SCIdS, which any component may carry
        ++pos;
        bool slideshow = false;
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
            pos += 2 + dataLength;
        }
        if (Service* service = FindService(sid, true)) {
            service->userApplicationsSeen = true;
            service->slideshow = service->slideshow || slideshow;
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

EnsembleListing FicDecoder::Listing() const {
    EnsembleListing listing;
    if (ensembleIdSeen_) {
        listing.ensembleId = ensembleId_;
    }
    if (ensembleLabelSeen_) {
        listing.ensembleLabel = TrimmedLabel(ensembleLabel_, ensembleCharset_);
    }
    for (const Service& service : services_) {
        if (!service.hasAudio) {
            continue;  // a label alone (or a data service) is nothing to play
        }
        ServiceEntry entry;
        entry.serviceId = service.sid;
        if (service.labelSeen) {
            entry.label = TrimmedLabel(service.label, service.charset);
            entry.shortLabel = ShortLabel(service.label, service.shortLabelFlags, service.charset);
        }
        entry.subchannelId = service.subchannelId;
        entry.bitrateKbps = subchannels_[service.subchannelId & 63].bitrateKbps;
        entry.dabPlus = service.ascTy == kAscTyDabPlus;
        entry.kind = entry.dabPlus                         ? ServiceKind::kDabPlus
                     : service.ascTy == kAscTyDabMpegAudio ? ServiceKind::kDabMpegAudio
                                                           : ServiceKind::kOther;
        entry.userApplicationsSeen = service.userApplicationsSeen;
        entry.slideshow = service.slideshow;
        listing.services.push_back(std::move(entry));
    }
    std::sort(
        listing.services.begin(), listing.services.end(),
        [](const ServiceEntry& a, const ServiceEntry& b) { return a.serviceId < b.serviceId; });
    return listing;
}

}  // namespace korvo::input
