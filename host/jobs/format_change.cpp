#include "host/jobs/format_change.h"

#include <filesystem>

#include "input/dabplus/super_frame_header.h"

namespace korvo::host {

std::string DescribeFormat(std::uint8_t headerByte) {
    const auto format = korvo::input::DecodeSuperFrameHeaderByte(headerByte);
    const bool dac48 = format.dacRate != 0;
    const bool sbr = format.sbrFlag != 0;
    const bool stereo = format.channelMode != 0;
    const bool ps = format.psFlag != 0;
    std::string codec =
        sbr ? (ps ? "HE-AAC v2 (SBR and PS)" : "HE-AAC (SBR)") : (ps ? "AAC LC with PS" : "AAC LC");
    return std::string(dac48 ? "48" : "32") + " kHz " + (stereo ? "stereo" : "mono") + ", " +
           codec + ", " + std::to_string(format.auCount) + " access units per super frame";
}

std::string PartPath(const std::string& path, int part) {
    const std::filesystem::path p(path);
    std::filesystem::path name = p.stem();
    // Two appends: g++ 12 at -O3 warns (-Wrestrict, falsely) about "." + std::to_string(...).
    name += ".";
    name += std::to_string(part);
    name += p.extension();
    return (p.parent_path() / name).string();
}

}  // namespace korvo::host
