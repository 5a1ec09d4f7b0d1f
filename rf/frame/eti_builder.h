#pragma once
// ETI-NI frames (6144 bytes every 24 ms) as this receiver builds them from one CIF:
//
//   0    ERR    0xFF
//   1    FSYNC  0x073AB6 on even CIF numbers, 0xF8C549 on odd ones
//   4    FC     FCT 8 | FICF 1 (=1) NST 7 | FP 3 MID 2 (=1) FL 11
//   8    STC    per sub-channel: SCID 6 SAD 10 | TPL 6 STL 10
//   ..   EOH    MNSC 16 (0xFFFF) | CRC 16 over FC, STC and MNSC
//   ..   MST    the FIC's 96 bytes, then each sub-channel's STL * 8 bytes
//   ..   EOF    CRC 16 over the MST | RFU 0xFFFF
//   ..   TIST   0xFFFFFFFF (no time stamp)
//   ..   0x55 up to 6144
//
// FCT is the CIF number mod 250 and FP the CIF number mod 8, so both run on over lost CIFs. CRCs
// are those of core/au_crc.h, stored complemented, high byte first.

#include <array>
#include <cstdint>
#include <span>

#include "rf/frame/fic_decoder.h"
#include "rf/frame/subchannel_organisation.h"

namespace korvo::rf {

inline constexpr int kEtiFrameBytes = 6144;
using EtiFrameBytes = std::array<std::uint8_t, kEtiFrameBytes>;

// Where the sub-channel `index` of `table` begins in the frame, once WriteEtiHeader has run.
struct EtiLayout {
    int mstOffset = 0;
    std::array<int, 64> streamOffset{};
    int eofOffset = 0;
    bool fits = false;  // false: the sub-channels do not fit in one frame (nothing was written)
};

// Writes ERR to EOH for CIF `cifNumber` carrying `table`'s sub-channels, and returns where the
// MST's parts go.
EtiLayout WriteEtiHeader(std::uint64_t cifNumber, const SubchannelTable& table,
                         EtiFrameBytes* frame);
// Once the FIC and the sub-channels' bytes are in place: EOF CRC, TIST and padding.
void FinishEtiFrame(const EtiLayout& layout, EtiFrameBytes* frame);

}  // namespace korvo::rf
