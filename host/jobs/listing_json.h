#pragma once
// An ensemble's listing (what its FIC says) as one JSON object, for `korvo-split --list --json`
// and the monitor's API:
//
//   {"ensemble": {"label", "short_label", "eid": "0x4B00", "ecc": "0xE1", "lto_minutes": 60,
//                 "utc": "2026-12-31T23:28:40Z", "local": "2027-01-01T00:28:40+01:00"},
//    "services": [{"sid": "0x4B01", "label", "short_label", "subchannel", "bitrate_kbps",
//                  "codec": "DAB+" | "DAB" | "other", "protection": "EEP 1-A", "pty": {"code",
//                  "name"}, "language", "slideshow", "announcements": {"types", "clusters"},
//                  "components": [...]}],
//    "data_services": [...same, "codec": "data"], "subchannels": [{"id", "start_cu", "size_cu",
//    "bitrate_kbps", "protection"}], "announcements": [{"cluster", "types", "subchannel", "new"}]}
//
// SIds are hex strings: four digits for a 16-bit SId, eight for a 32-bit one. What the FIC did
// not send is null (a label or time not sent, a PTy or language not signalled).

#include <string>

#include "input/source/super_frame_source.h"

namespace korvo::host {

// "0x4B01", or "0xE14B0007" for an SId beyond 16 bits.
std::string ServiceIdText(std::uint32_t sid);

// The listing as JSON text, indented by `indent` spaces (-1: one line).
std::string ListingJson(const korvo::input::EnsembleListing& listing, int indent = 2);

}  // namespace korvo::host
