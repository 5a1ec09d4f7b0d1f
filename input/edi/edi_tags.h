#pragma once
// TAG items of EDI (ETSI TS 102 693) in the payload of an AF packet with PT 'T': one packet per
// 24 ms ETI frame. Every item is a name, a length in bits, and a value:
//
//   TAG item   | name, 4 bytes | length 32 (bits) | value, ceil(length / 8) bytes |
//
//   *ptr       | protocol "DETI", 4 bytes | major 16 | minor 16 |
//
//   deti       byte 0: ATSTF 1 | FICF 1 | RFUDF 1 | FCTH 5     (frame count = FCTH * 250 + FCT)
//              byte 1: FCT 8
//              byte 2: STAT 8                                   (the ETI ERR byte)
//              byte 3: MID 2 | FP 3 | rfa 3
//              byte 4..5: MNSC 16
//              ATSTF = 1: UTCO 8 | Seconds 32 | TSTA 24         (time stamp)
//              FICF = 1:  the FIC, 96 bytes (128 with MID = 3)
//              RFUDF = 1: RFUD 24
//
//   est<n>     | SCID 6 | SAD 10 | TPL 6 | rfa 2 | the sub-channel's bytes of the frame (STL*8) |
//              (n, 1 .. 64, is the name's fourth byte)
//
// Items of other names are skipped by their length. An item whose length runs past the payload
// ends the packet: the items before it stand, and the overrun is reported. Fewer than 8 bytes
// left after the last item are padding.

#include <cstdint>
#include <span>
#include <vector>

#include "input/eti/eti_reader.h"

namespace korvo::input {

// The fields of deti that an ETI frame has no place for.
struct DetiFields {
    std::uint8_t fcth = 0;
    std::uint16_t mnsc = 0;
    bool timeStamp = false;  // ATSTF
    std::uint8_t utco = 0;
    std::uint32_t seconds = 0;
    std::uint32_t tsta = 0;  // 24 bits
    bool rfudPresent = false;
    std::uint32_t rfud = 0;  // 24 bits
};

struct TagPacketResult {
    bool deti = false;           // a sound deti was found: *frame holds a usable header
    bool otherProtocol = false;  // *ptr names a protocol other than DETI (nothing else read)
    bool overrun = false;        // an item's length ran past the payload
    int unknownItems = 0;        // skipped by their length
    int droppedStreams = 0;      // est items beyond 64, or too short for their header
};

// Reads the TAG items of one AF payload into *frame (FCT, FIC, streams: its spans point into
// `payload`) and *deti. Without a sound deti item frame->headerOk is false. The continuity
// fields, offset and fsync are left for the caller.
TagPacketResult ParseTagPacket(std::span<const std::uint8_t> payload, EtiFrame* frame,
                               DetiFields* deti);

// The TAG payload that carries `frame` (headerOk): *ptr "DETI" 0.0, deti (FCT, STAT = err, MID,
// FP, the FIC when present, no time stamp, MNSC 0), one est<n> per stream in STC order. The
// sender's side, for tests and our own test senders.
std::vector<std::uint8_t> MakeEtiTagPayload(const EtiFrame& frame);

}  // namespace korvo::input
