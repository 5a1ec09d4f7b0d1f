#include "host/jobs/format_change.h"

#include <filesystem>

std::string DescribeFormat(std::uint8_t headerByte) {
    const bool dac48 = (headerByte >> 6) & 1;
    const bool sbr = (headerByte >> 5) & 1;
    const bool stereo = (headerByte >> 4) & 1;
    const bool ps = (headerByte >> 3) & 1;
    static constexpr int kUnits[2][2] = {{4, 2}, {6, 3}};  // [dac_rate][sbr_flag]
    std::string codec =
        sbr ? (ps ? "HE-AAC v2 (SBR and PS)" : "HE-AAC (SBR)") : (ps ? "AAC LC with PS" : "AAC LC");
    return std::string(dac48 ? "48" : "32") + " kHz " + (stereo ? "stereo" : "mono") + ", " +
           codec + ", " + std::to_string(kUnits[dac48][sbr]) + " access units per super frame";
}

std::string PartPath(const std::string& path, int part) {
    const std::filesystem::path p(path);
    std::filesystem::path name = p.stem();
    name += "." + std::to_string(part);
    name += p.extension();
    return (p.parent_path() / name).string();
}
