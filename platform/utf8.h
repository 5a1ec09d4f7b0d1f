#pragma once
// Conversions between UTF-8 and the wide strings of the COM boundary (WCHAR holds one code point).

#include <string>
#include <string_view>

#include "platform/com_base.h"

namespace korvo {

// Decodes UTF-8. Malformed input (overlong forms, surrogates, code points above U+10FFFF, cut
// sequences) yields U+FFFD per offending byte and makes the result false.
bool Utf8ToWide(std::string_view text, std::wstring* wide);

// Encodes wide characters. A value that is not a Unicode scalar value yields U+FFFD and makes the
// result false.
bool WideToUtf8(std::wstring_view wide, std::string* text);

}  // namespace korvo
