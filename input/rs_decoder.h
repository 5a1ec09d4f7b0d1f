#pragma once
// RS(120,110) protection of a DAB+ super frame (shortened RS(255,245) over GF(2^8), field
// polynomial 0x11D, first root alpha^0, primitive element 1, 10 parity symbols, 135 pad symbols).
// The 120*s bytes are s interleaved codewords; codeword j is bytes j, j+s, j+2s, ..., j+119s:
//
//   byte   0    1   ..  s-1 | s   s+1 .. 2s-1 | ... | 110s .. 120s-1
//   cw     0    1   ..  s-1 | 0    1  ..  s-1 | ... | parity, same order
//          <- data: rows 0..109 ---------------------> <- rows 110..119 ->

#include <array>
#include <cstdint>
#include <span>

namespace korvo::input {

inline constexpr int kRsCodewordSymbols = 120;
inline constexpr int kRsDataSymbols = 110;
inline constexpr int kRsParitySymbols = 10;

struct RsResult {
    std::int32_t correctedSymbols = 0;        // bytes changed in place
    std::int32_t uncorrectableCodewords = 0;  // codewords left as they were
};

// One libfec handle for the life of the object; not copyable. Decode and Encode are not
// reentrant on one object (the handle is reused), but separate objects are independent.
class RsDecoder {
  public:
    RsDecoder();
    ~RsDecoder();
    RsDecoder(const RsDecoder&) = delete;
    RsDecoder& operator=(const RsDecoder&) = delete;

    // False when the codec could not be set up (out of memory); Decode then changes nothing and
    // counts every codeword as uncorrectable, Encode writes no parity.
    bool Valid() const { return handle_ != nullptr; }

    // Corrects a 120*s-byte super frame in place. A size that is not a positive multiple of 120
    // changes nothing and returns {0, 0}. An uncorrectable codeword is left untouched.
    RsResult Decode(std::span<std::uint8_t> superFrame);

    // Fills the parity rows 110..119 of a 120*s-byte super frame from its data rows 0..109.
    // A size that is not a positive multiple of 120 is left as it is.
    void Encode(std::span<std::uint8_t> superFrame);

  private:
    void DecodeOne(std::span<std::uint8_t> superFrame, std::size_t s, std::size_t j,
                   std::array<std::uint8_t, kRsCodewordSymbols>* buffer, RsResult* result);

    void* handle_ = nullptr;
};

}  // namespace korvo::input
