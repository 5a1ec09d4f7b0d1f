#pragma once
// AF packets, the application framing of the DCP (ETSI TS 102 821): one packet carries one
// payload of the protocol named by PT, for EDI the TAG items of one 24 ms ETI frame.
//
//   byte  0      1      2 .. 5     6 .. 7   8                       9     10 ..       +LEN
//       +------+------+----------+--------+-----------------------+-----+-----------+-------+
//       | 'A'  | 'F'  | LEN (32) | SEQ 16 | CF 1 | MAJ 3 | MIN 4   | PT  | payload   | CRC16 |
//       +------+------+----------+--------+-----------------------+-----+-----------+-------+
//        SYNC           payload     packet   CF: the CRC field      'T':  LEN bytes   2 bytes
//                       bytes       counter  holds a CRC            TAG
//
// All fields are big-endian. SEQ counts packets and wraps from 0xFFFF to 0. The CRC is CRC-16
// CCITT (0x1021, preset 0xFFFF, stored complemented, MSB first) over header and payload; with
// CF = 0 it is not computed and the field holds 0x0000.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvo::input {

inline constexpr int kAfHeaderBytes = 10;
inline constexpr int kAfCrcBytes = 2;
inline constexpr std::uint8_t kAfProtocolTags = 'T';
inline constexpr int kAfMajorRevision = 1;  // the only one there is
// Bound on a whole packet. A packet of an ETI frame stays below 7 KiB; anything beyond this is
// taken for damage rather than buffered.
inline constexpr std::size_t kMaxAfPacketBytes = 1 << 16;

struct AfPacket {
    std::uint32_t length = 0;  // LEN: payload bytes
    std::uint16_t seq = 0;
    bool crcFlag = false;  // CF
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t protocol = 0;  // PT
    std::span<const std::uint8_t> payload;
    std::span<const std::uint8_t> bytes;  // the whole packet, header to CRC
};

enum class AfStatus {
    kOk,
    kNotAf,      // no "AF" sync, or LEN beyond kMaxAfPacketBytes
    kTruncated,  // the header or the payload and CRC are not all there
    kCrcError,   // CF = 1 and the CRC does not match
};

// True when the 2 bytes at `stored` hold the complemented CRC-16 CCITT of `covered`, MSB first.
bool DcpCrcMatches(std::span<const std::uint8_t> covered, const std::uint8_t* stored);

// The size of the packet whose header starts `bytes` (kAfHeaderBytes are enough), header and CRC
// included; 0 when `bytes` is shorter than a header, does not start with "AF" or has a LEN beyond
// the bound.
std::size_t AfPacketBytes(std::span<const std::uint8_t> bytes);

// Reads the packet at the start of `bytes`; bytes after it are ignored. On kOk and kCrcError *out
// has every field (its spans into `bytes`); otherwise it is untouched. Revision and protocol are
// reported, not judged.
AfStatus ParseAfPacket(std::span<const std::uint8_t> bytes, AfPacket* out);

// An AF packet around `payload` with SEQ, the AR byte (CF MAJ MIN) and PT given, its CRC
// computed when CF is set (else 0x0000). The sender's side, for tests and our own test senders;
// a payload beyond the bound gives an empty vector.
std::vector<std::uint8_t> MakeAfPacket(std::uint16_t seq, std::span<const std::uint8_t> payload,
                                       std::uint8_t ar = 0x90,
                                       std::uint8_t protocol = kAfProtocolTags);

// A first-in first-out queue of whole AF packets, copied in. Its entries are made up front and
// their buffers grow to the largest packet seen, so it allocates nothing once running.
class AfPacketQueue {
  public:
    explicit AfPacketQueue(int capacity);

    // Appends a copy of `packet`. When the queue is full its oldest packet is dropped (counted).
    void Push(std::span<const std::uint8_t> packet);
    // Takes the oldest packet; false when there is none. *packet stays valid until the next Push
    // or Clear.
    bool Pop(std::span<const std::uint8_t>* packet);
    int Size() const { return count_; }
    int Capacity() const { return static_cast<int>(entries_.size()); }
    void Clear();
    std::int64_t Dropped() const { return dropped_; }

  private:
    std::vector<std::vector<std::uint8_t>> entries_;
    int head_ = 0;
    int count_ = 0;
    std::int64_t dropped_ = 0;
};

}  // namespace korvo::input
