#include "host/jobs/listing_json.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace korvo::host {
namespace {

using korvo::input::ComponentEntry;
using korvo::input::ComponentMode;
using korvo::input::ServiceEntry;
using nlohmann::json;

json OrNull(int value) {
    return value < 0 ? json(nullptr) : json(value);
}

json OrNull(const std::string& text) {
    return text.empty() ? json(nullptr) : json(text);
}

// {"label": ..., "short_label": ...}, or null when the ensemble sent no extended label.
json ExtendedLabelJson(const std::optional<korvo::input::ExtendedLabel>& label) {
    if (!label) {
        return nullptr;
    }
    return {{"label", label->label}, {"short_label", OrNull(label->shortLabel)}};
}

json AnnouncementTypes(std::uint16_t flags) {
    json names = json::array();
    for (int bit = 0; bit < 16; ++bit) {
        if ((flags & (1u << bit)) == 0) {
            continue;
        }
        const char* name = korvo::input::AnnouncementTypeName(bit);
        names.push_back(name != nullptr ? json(name) : json(bit));
    }
    return names;
}

std::string Hex2(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value & 0xFF));
    return text;
}

json Component(const ComponentEntry& component) {
    const char* mode = component.mode == ComponentMode::kStreamAudio  ? "audio"
                       : component.mode == ComponentMode::kStreamData ? "data"
                                                                      : "packet";
    json applications = json::array();
    for (int type : component.userApplications) {
        applications.push_back(type);
    }
    return {
        {"mode", mode},
        {"type", OrNull(component.type)},
        {"subchannel", OrNull(component.subchannelId)},
        {"scid", OrNull(component.serviceComponentId)},
        {"packet_address", OrNull(component.packetAddress)},
        {"scids", OrNull(component.scids)},
        {"primary", component.primary},
        {"label", OrNull(component.label)},
        {"short_label", OrNull(component.shortLabel)},
        {"extended_label", ExtendedLabelJson(component.extendedLabel)},
        {"language", component.language < 0 ? json(nullptr) : json(Hex2(component.language))},
        {"user_applications", applications},
    };
}

json Service(const ServiceEntry& service, bool data) {
    json components = json::array();
    for (const ComponentEntry& component : service.components) {
        components.push_back(Component(component));
    }
    json pty = nullptr;
    if (service.programmeType >= 0) {
        const char* name = korvo::input::ProgrammeTypeName(service.programmeType);
        pty = {{"code", service.programmeType}, {"name", name != nullptr ? name : ""}};
    }
    const char* codec = data                                                       ? "data"
                        : service.kind == korvo::input::ServiceKind::kDabPlus      ? "DAB+"
                        : service.kind == korvo::input::ServiceKind::kDabMpegAudio ? "DAB"
                                                                                   : "other";
    return {
        {"sid", ServiceIdText(service.serviceId)},
        {"label", OrNull(service.label)},
        {"short_label", OrNull(service.shortLabel)},
        {"extended_label", ExtendedLabelJson(service.extendedLabel)},
        {"subchannel", OrNull(service.subchannelId)},
        {"bitrate_kbps", service.bitrateKbps > 0 ? json(service.bitrateKbps) : json(nullptr)},
        {"codec", codec},
        {"protection", OrNull(service.protection)},
        {"pty", pty},
        {"language", service.language < 0 ? json(nullptr) : json(Hex2(service.language))},
        {"slideshow", service.slideshow},
        {"announcements",
         {{"types", AnnouncementTypes(service.announcementTypes)},
          {"clusters", service.announcementClusters}}},
        {"components", components},
    };
}

}  // namespace

std::string ServiceIdText(std::uint32_t sid) {
    char text[16];
    std::snprintf(text, sizeof text, sid > 0xFFFF ? "0x%08X" : "0x%04X", sid);
    return text;
}

std::string ListingJson(const korvo::input::EnsembleListing& listing, int indent) {
    json ensemble = {
        {"label", OrNull(listing.ensembleLabel)},
        {"short_label", OrNull(listing.ensembleShortLabel)},
        {"extended_label", ExtendedLabelJson(listing.ensembleExtendedLabel)},
        {"eid", listing.ensembleId ? json(ServiceIdText(*listing.ensembleId)) : json(nullptr)},
        {"ecc",
         listing.extendedCountryCode ? json(Hex2(*listing.extendedCountryCode)) : json(nullptr)},
        {"lto_minutes",
         listing.localTimeOffsetMinutes ? json(*listing.localTimeOffsetMinutes) : json(nullptr)},
        {"utc", listing.time ? json(korvo::input::FormatUtc(*listing.time)) : json(nullptr)},
        {"local",
         listing.time && listing.localTimeOffsetMinutes
             ? json(korvo::input::FormatLocal(*listing.time, *listing.localTimeOffsetMinutes))
             : json(nullptr)},
    };
    json services = json::array();
    for (const ServiceEntry& service : listing.services) {
        services.push_back(Service(service, false));
    }
    json dataServices = json::array();
    for (const ServiceEntry& service : listing.dataServices) {
        dataServices.push_back(Service(service, true));
    }
    json subchannels = json::array();
    for (const auto& subchannel : listing.subchannels) {
        subchannels.push_back({
            {"id", subchannel.id},
            {"start_cu", subchannel.startAddress},
            {"size_cu", subchannel.sizeCu},
            {"bitrate_kbps",
             subchannel.bitrateKbps > 0 ? json(subchannel.bitrateKbps) : json(nullptr)},
            {"protection", OrNull(subchannel.protection)},
        });
    }
    json announcements = json::array();
    for (const auto& announcement : listing.announcements) {
        announcements.push_back({
            {"cluster", announcement.cluster},
            {"types", AnnouncementTypes(announcement.types)},
            {"subchannel", announcement.subchannelId},
            {"new", announcement.isNew},
        });
    }
    const json all = {
        {"ensemble", ensemble},           {"services", services},
        {"data_services", dataServices},  {"subchannels", subchannels},
        {"announcements", announcements},
    };
    // Labels are already safe UTF-8; replace anything else rather than throw.
    return all.dump(indent, ' ', false, json::error_handler_t::replace);
}

}  // namespace korvo::host
