#pragma once
// The sub-channel organisation of the current configuration, read from FIG 0/1 in good FIBs.
//
//   FIG header: type 3 | length 5   (0xFF: end of the FIB's FIGs)
//   FIG 0:      C/N 1 | OE 1 | P/D 1 | extension 5, then the extension's fields
//   FIG 0/1, per sub-channel, short form (UEP):  SubChId 6 | start CU 10 | 0 | table switch 1 |
//                                                table index 6
//            long form (EEP):                    SubChId 6 | start CU 10 | 1 | option 3 |
//                                                level 2 | size CU 10
//
// Only the current configuration of this ensemble counts (C/N 0, OE 0). A description that
// differs from the one in use is taken only once two FIBs have carried it, so that one damaged
// FIB that passed its CRC cannot cut the MSC wrongly; descriptions that cannot be decoded (an
// unknown table or option, a size that fits no profile, beyond CU 863) are ignored. A
// sub-channel that no FIB has described for kForgetAfterFibs good FIBs is dropped.

#include <array>
#include <cstdint>
#include <span>

#include "rf/fec/puncturing.h"

namespace korvo::rf {

struct Subchannel {
    std::uint8_t id = 0;
    std::uint16_t startCu = 0;
    std::uint16_t sizeCu = 0;
    bool uep = false;
    std::uint8_t uepIndex = 0;         // UEP: the table entry
    EepOption option = EepOption::kA;  // EEP
    std::uint8_t level = 0;            // 1..4 (EEP), 1..5 (UEP)
    std::uint16_t bitrateKbps = 0;
    PunctureProfile profile;

    // ETI-NI's TPL: EEP 1 | 0 | 0 option 1 | level - 1 (2); UEP 0 | 1 | 0 | level - 1 (3).
    std::uint8_t Tpl() const;
    int BytesPerCif() const { return bitrateKbps * 3; }
    bool SameDescription(const Subchannel& other) const;
};

// Sub-channels in order of start address, none overlapping another.
struct SubchannelTable {
    int count = 0;
    std::array<Subchannel, 64> entries{};

    std::span<const Subchannel> Entries() const {
        return {entries.data(), static_cast<std::size_t>(count)};
    }
};

// `base` and those sub-channels of `extra` whose id and CUs `base` does not have, in order of
// start address.
void MergeSubchannelTables(const SubchannelTable& base, const SubchannelTable& extra,
                           SubchannelTable* out);

// Decodes one FIG 0/1 sub-channel description at `bytes` (3 or 4 bytes, as the form says) into
// *out; returns the bytes it took (0 when fewer remain than the form needs), and sets *valid.
int ParseSubchannelDescription(std::span<const std::uint8_t> bytes, Subchannel* out, bool* valid);

class SubchannelOrganisation {
  public:
    static constexpr int kForgetAfterFibs = 1250;  // about 10 s of FIC
    static constexpr int kConfirmations = 2;

    // The 30 data bytes of a FIB whose CRC is good.
    void ReadFib(std::span<const std::uint8_t> fib);
    const SubchannelTable& Current() const { return table_; }
    void Reset();

  private:
    struct Entry {
        bool known = false;
        Subchannel confirmed;
        std::uint64_t lastSeen = 0;
        bool haveCandidate = false;
        Subchannel candidate;
        int candidateSightings = 0;
        std::uint64_t candidateFib = 0;
    };
    void Offer(const Subchannel& description);
    void Rebuild();

    std::array<Entry, 64> entries_{};
    SubchannelTable table_;
    std::uint64_t fibCount_ = 0;
    bool changed_ = false;
};

}  // namespace korvo::rf
