#pragma once
// EDI recordings taken apart and put back together, for the tests that send them as a network
// would (one unit to a datagram), damage them or mix in another sender's: AF packets and PFT
// fragments as they lie back to back in a file (input/edi/edi_af.h, input/edi/edi_pft.h).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/au_crc.h"
#include "input/edi/edi_af.h"
#include "input/edi/edi_pft.h"

namespace korvo_test {

using EdiUnit = std::vector<std::uint8_t>;

// The units of `bytes`: AF packets by their LEN, PFT fragments by their Plen. Stops at a unit
// that is neither, or that runs past the end (what came before is returned).
inline std::vector<EdiUnit> EdiUnits(std::span<const std::uint8_t> bytes) {
    std::vector<EdiUnit> units;
    for (std::size_t at = 0; at < bytes.size();) {
        const auto rest = bytes.subspan(at);
        const std::size_t size = rest.size() >= 2 && rest[0] == 'A' && rest[1] == 'F'
                                     ? korvo::input::AfPacketBytes(rest)
                                     : korvo::input::PftFragmentBytes(rest);
        if (size == 0 || size > rest.size()) {
            break;
        }
        units.emplace_back(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(size));
        at += size;
    }
    return units;
}

// The units back to back again.
inline std::vector<std::uint8_t> JoinUnits(const std::vector<EdiUnit>& units) {
    std::vector<std::uint8_t> out;
    for (const EdiUnit& unit : units) {
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// Pseq and Findex of a PFT fragment (its packet and its place in it); -1 for other bytes.
inline int PftPseq(const EdiUnit& fragment) {
    korvo::input::PftFragment f;
    return korvo::input::ParsePftFragment(fragment, &f) == korvo::input::PftStatus::kOk ? f.pseq
                                                                                        : -1;
}
inline int PftFindex(const EdiUnit& fragment) {
    korvo::input::PftFragment f;
    return korvo::input::ParsePftFragment(fragment, &f) == korvo::input::PftStatus::kOk
               ? static_cast<int>(f.findex)
               : -1;
}

// A PFT fragment moved to another packet, `pseq`, with its HCRC made again: what a second sender
// on the same port would send.
inline EdiUnit PftWithPseq(EdiUnit fragment, std::uint16_t pseq) {
    korvo::input::PftFragment f;
    if (korvo::input::ParsePftFragment(fragment, &f) != korvo::input::PftStatus::kOk) {
        return fragment;
    }
    const std::size_t header = fragment.size() - f.payload.size();  // HCRC included
    fragment[2] = static_cast<std::uint8_t>(pseq >> 8);
    fragment[3] = static_cast<std::uint8_t>(pseq);
    const auto crc = static_cast<std::uint16_t>(
        ~AuCrcRegister(fragment.data(), static_cast<std::int32_t>(header - 2)));
    fragment[header - 2] = static_cast<std::uint8_t>(crc >> 8);
    fragment[header - 1] = static_cast<std::uint8_t>(crc);
    return fragment;
}

}  // namespace korvo_test
