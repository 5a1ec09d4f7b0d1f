#include "platform/utf8.h"

#include <type_traits>

namespace korvo {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsScalar(char32_t c) {
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

}  // namespace

bool Utf8ToWide(std::string_view text, std::wstring* wide) {
    wide->clear();
    wide->reserve(text.size());
    bool clean = true;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            wide->push_back(static_cast<WCHAR>(lead));
            ++i;
            continue;
        }
        int extra = 0;
        char32_t c = 0;
        char32_t minimum = 0;
        if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            c = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            c = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            c = lead & 0x07;
            minimum = 0x10000;
        }
        bool ok = extra > 0 && i + static_cast<std::size_t>(extra) < text.size();
        if (ok) {
            for (int k = 1; k <= extra; ++k) {
                const auto next = static_cast<unsigned char>(text[i + k]);
                if ((next & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                c = (c << 6) | (next & 0x3F);
            }
        }
        if (ok && c >= minimum && IsScalar(c)) {
            wide->push_back(static_cast<WCHAR>(c));
            i += static_cast<std::size_t>(extra) + 1;
        } else {
            wide->push_back(static_cast<WCHAR>(kReplacement));
            clean = false;
            ++i;
        }
    }
    return clean;
}

bool WideToUtf8(std::wstring_view wide, std::string* text) {
    text->clear();
    text->reserve(wide.size());
    bool clean = true;
    for (WCHAR w : wide) {
        auto c = static_cast<char32_t>(static_cast<std::make_unsigned_t<WCHAR>>(w));
        if (!IsScalar(c)) {
            c = kReplacement;
            clean = false;
        }
        if (c < 0x80) {
            text->push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            text->push_back(static_cast<char>(0xC0 | (c >> 6)));
            text->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            text->push_back(static_cast<char>(0xE0 | (c >> 12)));
            text->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            text->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            text->push_back(static_cast<char>(0xF0 | (c >> 18)));
            text->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            text->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            text->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return clean;
}

}  // namespace korvo
