#pragma once
// GUIDs in registry form: 38 characters, braces, upper-case hexadecimal, groups 8-4-4-4-12.
//
//   {06D96276-112C-49B6-BDC7-8668A3001FEF}
//    Data1    Data2 Data3 Data4[0..1] Data4[2..7]

#include <string>
#include <string_view>

#include "platform/com_base.h"

inline constexpr HRESULT CO_E_CLASSSTRING = MakeHresult(0x800401F3u);

// Number of characters of the registry form, without the terminator.
inline constexpr int kGuidStringLength = 38;

// Writes the registry form with its terminator into `text`. Returns 39 (the characters written,
// terminator included), or 0 when `text` is null or `capacity` is below 39 (nothing written).
int StringFromGUID2(REFGUID guid, LPOLESTR text, int capacity);

// Parses the registry form; hexadecimal digits of either case are accepted, nothing else (no
// missing braces, no surrounding spaces, no trailing characters). On failure returns
// CO_E_CLASSSTRING and leaves `guid` untouched; E_POINTER for a null argument.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* guid);

// The same two operations on UTF-8 text, for code outside the COM boundary.
std::string GuidToString(REFGUID guid);
bool ParseGuid(std::string_view text, GUID* guid);
