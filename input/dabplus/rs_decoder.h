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

enum class RsSyndromePath : std::uint8_t;
struct RsSyndromes;

inline constexpr int kRsCodewordSymbols = 120;
inline constexpr int kRsDataSymbols = 110;
inline constexpr int kRsParitySymbols = 10;

struct RsResult {
    std::int32_t correctedSymbols = 0;        // bytes changed in place
    std::int32_t uncorrectableCodewords = 0;  // codewords left as they were
};

// One libfec handle for the life of the object; not copyable. Decode and Encode are not
// reentrant on one object (the handle is reused), but separate objects are independent.
//
// Intact codewords are recognised by their syndromes (input/dabplus/rs_syndromes.h), which are all
// zero exactly when libfec would change nothing; only the others go to libfec.
class RsDecoder {
  public:
    RsDecoder();  // syndromes by the fastest path of this CPU
    // Syndromes by the given path (the portable one when this CPU cannot run it), so that tests
    // and benchmarks can compare the paths.
    explicit RsDecoder(RsSyndromePath path);
    ~RsDecoder();
    RsDecoder(const RsDecoder&) = delete;
    RsDecoder& operator=(const RsDecoder&) = delete;

    // False when the codec could not be set up (out of memory); Decode then changes nothing and
    // counts every codeword as uncorrectable, Encode writes no parity.
    bool Valid() const { return handle_ != nullptr; }

    // Corrects a 120*s-byte super frame in place. A size that is not a positive multiple of 120
    // changes nothing and returns {0, 0}. An uncorrectable codeword is left untouched.
    RsResult Decode(std::span<std::uint8_t> superFrame);

    // For a 120*s-byte super frame with s <= 32: bit j set for every codeword j with a nonzero
    // syndrome, exactly the codewords Decode hands to libfec. 0 for any other size.
    std::uint32_t DamagedCodewords(std::span<const std::uint8_t> superFrame) const;
    // Corrects codeword j of a 120*s-byte super frame in place, as Decode does, adding to *result.
    // False when it is uncorrectable (counted, and left untouched), also when the codec is not set
    // up; false without a count for a size that is no positive multiple of 120 or j >= s.
    bool DecodeCodeword(std::span<std::uint8_t> superFrame, std::size_t j, RsResult* result);

    // Fills the parity rows 110..119 of a 120*s-byte super frame from its data rows 0..109.
    // A size that is not a positive multiple of 120 is left as it is.
    void Encode(std::span<std::uint8_t> superFrame);

  private:
    using SyndromeFn = std::uint32_t (*)(const std::uint8_t*, std::size_t, std::size_t, std::size_t,
                                         RsSyndromes*);

    void* handle_ = nullptr;
    SyndromeFn syndromes_;
};

}  // namespace korvo::input
