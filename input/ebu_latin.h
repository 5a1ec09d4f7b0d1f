#pragma once
// Character sets of DAB labels (ETSI TS 101 756) converted to UTF-8.
//
//   charset 0x0 (complete EBU Latin based repertoire): 0x20-0x7E mostly ASCII, except
//   0x24 'ł', 0x5C 'Ů', 0x5E 'Ł', 0x60 'Ą', 0x7B-0x7F '«ů»ĽĦ'; 0x01-0x1F and 0x80-0xFF accented
//   letters and symbols. charset 0x4: ISO 8859-1. charset 0xF: UTF-8 already.

#include <cstdint>
#include <span>
#include <string>

namespace korvo::input {

// The Unicode code point of one EBU Latin byte; 0 for the bytes that carry no character
// (0x00, 0x0A, 0x0B and 0x1F, the control codes of labels).
char32_t EbuLatinToUnicode(std::uint8_t byte);

// Converts label bytes of the given FIG 1 character set to UTF-8. Unknown sets are read as EBU
// Latin; control codes are dropped; invalid UTF-8 in set 0xF becomes U+FFFD.
std::string LabelToUtf8(std::span<const std::uint8_t> bytes, int charset = 0);

// Appends the UTF-8 form of `cp` (any value below 0x110000; others append U+FFFD).
void AppendUtf8(char32_t cp, std::string* out);

}  // namespace korvo::input
