#pragma once
// Character sets of DAB labels and dynamic label texts (ETSI TS 101 756) converted to UTF-8.
//
//   charset 0x0 (complete EBU Latin based repertoire): 0x20-0x7E mostly ASCII, except
//   0x24 'ł', 0x5C 'Ů', 0x5E 'Ł', 0x60 'Ą', 0x7B-0x7F '«ů»ĽĦ'; 0x01-0x1F and 0x80-0xFF accented
//   letters and symbols. charset 0x4: ISO 8859-1. charset 0x6: UCS-2, two bytes per character,
//   high byte first. charset 0xF: UTF-8. Any other set is read as EBU Latin.
//
// Text from the air never carries control characters into the output, whatever its set:
//   U+0000                    dropped (padding)
//   U+000A preferred break    a space, so that the words on either side stay apart
//   U+000B end of headline    dropped
//   U+001F preferred word break (soft hyphen)  dropped
//   other C0 (U+0001-U+001F), DEL (U+007F), C1 (U+0080-U+009F)  U+FFFD
// In EBU Latin only the bytes 0x00, 0x0A, 0x0B and 0x1F are control codes (the other bytes
// below 0x20 are letters); in the other sets these code points are the same control codes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvo::input {

// The Unicode code point of one EBU Latin byte; 0 for the bytes that carry no character
// (0x00, 0x0A, 0x0B and 0x1F, the control codes of labels).
char32_t EbuLatinToUnicode(std::uint8_t byte);

// The characters of label bytes in the given character set, one code point per character and
// nothing dropped or replaced yet (control codes stay as their code points, the EBU Latin control
// bytes as U+0000, U+000A, U+000B, U+001F), so that positions counted in characters (DL Plus
// markers) index it. Invalid UTF-8 (one U+FFFD per byte that starts no valid sequence), a UCS-2
// surrogate and a lone last UCS-2 byte each give U+FFFD.
std::u32string DecodeLabelCharacters(std::span<const std::uint8_t> bytes, int charset = 0);

// UTF-8 of decoded characters, control characters handled as the table above says.
std::string CharactersToUtf8(std::u32string_view characters);

// Converts label bytes of the given character set to UTF-8: DecodeLabelCharacters, then
// CharactersToUtf8.
std::string LabelToUtf8(std::span<const std::uint8_t> bytes, int charset = 0);

// Appends the UTF-8 form of `cp` (any value below 0x110000; others append U+FFFD).
void AppendUtf8(char32_t cp, std::string* out);

}  // namespace korvo::input
