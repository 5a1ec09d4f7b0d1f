#pragma once
// Builds DAB+ audio super frames for tests: valid frames of every layout with correct AU CRCs,
// and helpers that damage them in the ways a receiver sees.
//
//   byte 0-1   capture marker 0x00 0xFF, or the real header firecode over bytes 2..10
//   byte 2     | rfa | dac_rate | sbr_flag | aac_channel_mode | ps_flag | mpeg_surround (3) |
//   byte 3..   au_start[1..n-1], 12 bits each, most significant bit first
//   au_start[0] AU 0 | CRC 0 | AU 1 | CRC 1 | ... | AU n-1 | CRC n-1   (110·s bytes in all)
//
// A built frame is always 110·s bytes; its AUs fill it exactly (the last one ends two bytes
// before the frame end). Header bytes not used by the layout's table are 0.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvo_test {

enum class FirstBytes : std::uint8_t {
    kCaptureMarker,  // 0x00 0xFF: the source has verified the header
    kFirecode,       // CRC-16 (generator 0x782F, preset 0) over bytes 2..10, high byte first
};

struct SuperFrameOptions {
    std::uint8_t dacRate = 0;  // dac_rate and sbr_flag choose the layout
    std::uint8_t sbrFlag = 1;
    std::uint8_t aacChannelMode = 0;
    std::uint8_t psFlag = 0;
    std::uint8_t mpegSurroundConfig = 0;  // 3 bits
    std::uint8_t rfa = 0;
    std::int32_t s = 1;  // the frame is 110·s bytes
    // AU lengths (CRC excluded): empty splits the room evenly; n-1 entries leave the rest to the
    // last AU; n entries must sum to the room exactly.
    std::vector<std::int32_t> auLengths;
    // Explicit AU contents; when given (n entries), they fix the lengths and must fill the room.
    std::vector<std::vector<std::uint8_t>> auContents;
    FirstBytes firstBytes = FirstBytes::kCaptureMarker;
    std::uint32_t seed = 1;  // pseudo-random AU contents
};

struct SuperFrame {
    std::vector<std::uint8_t> bytes;  // empty when the options cannot be built
    std::int32_t auCount = 0;
    std::vector<std::int32_t> auStart;
    std::vector<std::int32_t> auLength;
    std::vector<std::uint8_t> units;  // the AUs back to back: what an accepting parser delivers

    bool ok() const { return !bytes.empty(); }
};

// Number of AUs and header length (au_start[0]) of a layout.
std::int32_t AuCountFor(std::uint8_t dacRate, std::uint8_t sbrFlag);
std::int32_t HeaderLengthFor(std::uint8_t dacRate, std::uint8_t sbrFlag);

// Bytes available for AU data in a frame of 110·s bytes: 110·s - au_start[0] - 2·n.
std::int32_t AuRoom(std::uint8_t dacRate, std::uint8_t sbrFlag, std::int32_t s);

// Builds a valid super frame; SuperFrame::ok() is false when the lengths cannot fit.
SuperFrame BuildSuperFrame(const SuperFrameOptions& options);

// The complemented CRC-16 of `length` bytes, as stored behind an AU (bit-by-bit, independent of
// the code under test).
std::uint16_t ReferenceAuCrc(const std::uint8_t* bytes, std::size_t length);

// The header firecode over bytes 2..10 (preset 0, no inversion).
std::uint16_t HeaderFirecode(const std::uint8_t* frame);

// Damage helpers. All of them work on any frame, valid or not.

// Inverts bit `bit` (7 = most significant) of byte `offset`.
void FlipBit(std::vector<std::uint8_t>& frame, std::size_t offset, int bit);

// Writes the 12-bit table entry au_start[index] (index 1..5) of the header.
void SetAuStart(std::vector<std::uint8_t>& frame, int index, std::int32_t value);

// Reads the 12-bit table entry au_start[index] (index 1..5).
std::int32_t GetAuStart(const std::vector<std::uint8_t>& frame, int index);

// Rewrites the stored CRC of the AU at `start` with `length` bytes so that it is correct.
void FixAuCrc(std::vector<std::uint8_t>& frame, std::int32_t start, std::int32_t length);

// Cuts the frame to `length` bytes.
void Truncate(std::vector<std::uint8_t>& frame, std::size_t length);

// Appends `count` bytes of `value`.
void AppendBytes(std::vector<std::uint8_t>& frame, std::size_t count, std::uint8_t value = 0xA5);

}  // namespace korvo_test
