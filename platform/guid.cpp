/*
 * Converts GUIDs to and from their 38-character text form, for narrow and wide text. One template
 * parser serves both widths through a character accessor, and one formatter produces the narrow
 * text that the wide version then widens. Parsing is strict and writes its result only when the
 * whole text is valid.
 */
#include "platform/guid.h"

#include <cstdio>

namespace {

// Positions of the 32 hexadecimal digits inside the 38-character form, in GUID byte order of the
// fields (Data1 high nibble first).
constexpr int kDashes[] = {9, 14, 19, 24};

// With '{' at position 0, the dashes follow 8, 4, 4 and 4 digits, which gives positions 9, 14, 19
// and 24.
bool IsDash(int position) {
    for (int dash : kDashes) {
        if (position == dash) {
            return true;
        }
    }
    return false;
}

// Takes the full 32-bit value so that a wide character is never cut down to a byte that looks like
// a digit. -1 marks anything else.
int HexValue(std::uint32_t c) {
    if (c >= '0' && c <= '9') {
        return static_cast<int>(c - '0');
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<int>(c - 'A' + 10);
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<int>(c - 'a' + 10);
    }
    return -1;
}

// Shared by the wide and narrow parsers: `at(i)` gives the i-th character, `length` the count.
template <typename At>
bool ParseChars(At at, std::size_t length, GUID* guid) {
    // The length is compared first, so no character is read from a text that is too short.
    if (length != kGuidStringLength || at(0) != '{' || at(kGuidStringLength - 1) != '}') {
        return false;
    }
    std::uint8_t digits[32];
    int n = 0;
    // Positions 1 to 36 less the four dashes give exactly the 32 digits the array holds.
    for (int i = 1; i < kGuidStringLength - 1; ++i) {
        if (IsDash(i)) {
            if (at(i) != '-') {
                return false;
            }
            continue;
        }
        const int v = HexValue(at(i));
        if (v < 0) {
            return false;
        }
        digits[n++] = static_cast<std::uint8_t>(v);
    }
    // Joins digits from the highest down: 0, 6, D, 9, 6, 2, 7, 6 become 0x06D96276.
    auto field = [&](int first, int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            value = (value << 4) | digits[first + i];
        }
        return value;
    };
    GUID parsed{};
    parsed.Data1 = field(0, 8);
    parsed.Data2 = static_cast<std::uint16_t>(field(8, 4));
    parsed.Data3 = static_cast<std::uint16_t>(field(12, 4));
    for (int i = 0; i < 8; ++i) {
        // Each byte takes two digits, starting at digit 16; "BDC7" gives Data4[0] = 0xBD and
        // Data4[1] = 0xC7.
        parsed.Data4[i] = static_cast<std::uint8_t>(field(16 + 2 * i, 2));
    }
    *guid = parsed;
    return true;
}

}  // namespace

std::string GuidToString(REFGUID guid) {
    char text[kGuidStringLength + 1];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return std::string(text, kGuidStringLength);
}

bool ParseGuid(std::string_view text, GUID* guid) {
    if (guid == nullptr) {
        return false;
    }
    return ParseChars([&](int i) { return static_cast<std::uint32_t>(text[i]); }, text.size(),
                      guid);
}

int StringFromGUID2(REFGUID guid, LPOLESTR text, int capacity) {
    if (text == nullptr || capacity < kGuidStringLength + 1) {
        return 0;
    }
    const std::string narrow = GuidToString(guid);
    for (int i = 0; i < kGuidStringLength; ++i) {
        // The text is pure ASCII, so widening each character is a full conversion.
        text[i] = static_cast<OLECHAR>(narrow[i]);
    }
    text[kGuidStringLength] = 0;
    return kGuidStringLength + 1;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* guid) {
    if (text == nullptr || guid == nullptr) {
        return E_POINTER;
    }
    std::size_t length = 0;
    // Stops after 39 characters at the latest, so an overlong text is not scanned to its end; a
    // length of 39 already fails the parser's check.
    while (length <= kGuidStringLength && text[length] != 0) {
        ++length;
    }
    const bool ok =
        ParseChars([&](int i) { return static_cast<std::uint32_t>(text[i]); }, length, guid);
    return ok ? S_OK : CO_E_CLASSSTRING;
}
