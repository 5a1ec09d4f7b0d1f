#include "host/pad/service_file_name.h"

#include <cstdio>

namespace korvo::host {

namespace {

// ASCII forms of the Latin letters that labels use beyond ASCII (Latin-1 and Latin Extended-A,
// as the EBU Latin character set carries them), by code point.
const char* Transliterate(char32_t c) {
    if (c >= 0xC0 && c <= 0xFF) {
        static const char* const kLatin1[64] = {
            "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i",  "i",
            "d", "n", "o", "o", "o", "o", "o",  "",  "o", "u", "u", "u", "u", "y", "th", "ss",
            "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i",  "i",
            "d", "n", "o", "o", "o", "o", "o",  "",  "o", "u", "u", "u", "u", "y", "th", "y"};
        return kLatin1[c - 0xC0];  // × and ÷ have none
    }
    if (c >= 0x100 && c <= 0x17F) {
        // Latin Extended-A, by code point from U+0100 (capital and small letter alike).
        static const char* const kExtendedA[128] = {
            "a", "a", "a",  "a",  "a", "a", "c", "c", "c", "c", "c", "c", "c", "c", "d", "d",
            "d", "d", "e",  "e",  "e", "e", "e", "e", "e", "e", "e", "e", "g", "g", "g", "g",
            "g", "g", "g",  "g",  "h", "h", "h", "h", "i", "i", "i", "i", "i", "i", "i", "i",
            "i", "i", "ij", "ij", "j", "j", "k", "k", "k", "l", "l", "l", "l", "l", "l", "l",
            "l", "l", "l",  "n",  "n", "n", "n", "n", "n", "n", "n", "n", "o", "o", "o", "o",
            "o", "o", "oe", "oe", "r", "r", "r", "r", "r", "r", "s", "s", "s", "s", "s", "s",
            "s", "s", "t",  "t",  "t", "t", "t", "t", "u", "u", "u", "u", "u", "u", "u", "u",
            "u", "u", "u",  "u",  "w", "w", "y", "y", "y", "z", "z", "z", "z", "z", "z", "s"};
        return kExtendedA[c - 0x100];
    }
    return nullptr;
}

// The next code point of `text` from `at` (moved past it); U+FFFD for a byte that does not
// begin a valid sequence (one byte is passed over).
char32_t NextCodePoint(const std::string& text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    int length = lead < 0x80         ? 1
                 : (lead >> 5) == 6  ? 2
                 : (lead >> 4) == 14 ? 3
                 : (lead >> 3) == 30 ? 4
                                     : 0;
    if (length == 0 || at + static_cast<std::size_t>(length) > text.size()) {
        ++at;
        return 0xFFFD;
    }
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        const unsigned char next = byte(at + static_cast<std::size_t>(i));
        if ((next & 0xC0) != 0x80) {
            ++at;
            return 0xFFFD;
        }
        c = (c << 6) | (next & 0x3F);
    }
    at += static_cast<std::size_t>(length);
    return c;
}

}  // namespace

std::string LabelSlug(const std::string& label) {
    std::string slug;
    bool gap = false;  // a run of other characters since the last letter or digit
    for (std::size_t at = 0; at < label.size();) {
        const char32_t c = NextCodePoint(label, at);
        std::string ascii;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            ascii = static_cast<char>(c);
        } else if (c >= 'A' && c <= 'Z') {
            ascii = static_cast<char>(c - 'A' + 'a');
        } else if (const char* form = Transliterate(c); form != nullptr) {
            ascii = form;
        }
        if (ascii.empty()) {
            gap = true;
            continue;
        }
        if (gap && !slug.empty()) {
            slug += '-';
        }
        gap = false;
        slug += ascii;
    }
    if (slug.size() > kMaxSlugLength) {
        const std::size_t cut = slug.rfind('-', kMaxSlugLength);
        slug.resize(cut != std::string::npos && cut >= kMaxSlugLength * 2 / 3 ? cut
                                                                              : kMaxSlugLength);
        while (!slug.empty() && slug.back() == '-') {
            slug.pop_back();
        }
    }
    return slug;
}

std::string ServiceFileStem(std::optional<std::uint32_t> serviceId, const std::string& label,
                            int subchannelId) {
    if (!serviceId) {
        return "subchannel-" + std::to_string(subchannelId);
    }
    char sid[16];
    std::snprintf(sid, sizeof sid, "%04x", *serviceId);
    const std::string slug = LabelSlug(label);
    return slug.empty() ? std::string(sid) : std::string(sid) + "-" + slug;
}

}  // namespace korvo::host
