#pragma once
// Builders for the EDI tests: AF packets and TAG items by hand, EDI streams made from an ETI-NI
// recording (one AF packet per frame, as a multiplexer's EDI output carries it), and a record of
// a frame's contents for comparisons.

#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "input/edi/edi_af.h"
#include "input/edi/edi_pft.h"
#include "input/eti/eti_reader.h"

namespace korvo::input::edi_test {

using Bytes = std::vector<std::uint8_t>;

Bytes ReadFile(const std::string& path);
Bytes Concat(const std::vector<Bytes>& parts);

// `value` in `count` bytes, big-endian.
Bytes Big(std::uint64_t value, int count);
// A TAG item: 4-byte name, length in bits (by default 8 * value size), value.
Bytes TagItem(const std::string& name, std::span<const std::uint8_t> value, long bits = -1);
// AF packets are made as our test senders make them.
using korvo::input::MakeAfPacket;

// EDI units from an ETI-NI recording: one AF packet per frame with SEQ counting from
// `firstSeq`, or, with `pft`, its fragments (Pseq = SEQ) in order.
std::vector<Bytes> EdiUnitsFromEti(std::span<const std::uint8_t> eti, bool pft,
                                   const PftSendOptions& send = {}, std::uint16_t firstSeq = 0);

// A stream cut into its units by their headers (AF LEN, PF Plen); stops at anything else.
std::vector<Bytes> SplitUnits(std::span<const std::uint8_t> stream);

// What a frame holds, for comparisons across formats.
struct FrameRecord {
    bool headerOk = false;
    int fct = 0;
    int fp = 0;
    int mid = 0;
    Bytes fic;
    std::vector<std::tuple<int, int, int, int, Bytes>> streams;  // SCID, SAD, TPL, STL, data
    bool operator==(const FrameRecord&) const = default;
};
FrameRecord Record(const EtiFrame& frame);

}  // namespace korvo::input::edi_test
