#include "text/ebu_latin.h"

#include <array>

namespace korvo::input {
namespace {

// Outside 0x20-0x7F (where only a few entries differ from ASCII), every byte is a letter or
// symbol of its own; written out as code points so that the file's encoding cannot distort it.
constexpr std::array<char16_t, 256> kEbuLatin = {
    // 0x00
    0x0000,
    0x0118,
    0x012E,
    0x0172,
    0x0102,
    0x0116,
    0x010E,
    0x0218,
    0x021A,
    0x010A,
    0x0000,
    0x0000,
    0x0120,
    0x0139,
    0x017B,
    0x0143,
    // 0x10
    0x0105,
    0x0119,
    0x012F,
    0x0173,
    0x0103,
    0x0117,
    0x010F,
    0x0219,
    0x021B,
    0x010B,
    0x0147,
    0x011A,
    0x0121,
    0x013A,
    0x017C,
    0x0000,
    // 0x20
    0x0020,
    0x0021,
    0x0022,
    0x0023,
    0x0142,
    0x0025,
    0x0026,
    0x0027,
    0x0028,
    0x0029,
    0x002A,
    0x002B,
    0x002C,
    0x002D,
    0x002E,
    0x002F,
    // 0x30
    0x0030,
    0x0031,
    0x0032,
    0x0033,
    0x0034,
    0x0035,
    0x0036,
    0x0037,
    0x0038,
    0x0039,
    0x003A,
    0x003B,
    0x003C,
    0x003D,
    0x003E,
    0x003F,
    // 0x40
    0x0040,
    0x0041,
    0x0042,
    0x0043,
    0x0044,
    0x0045,
    0x0046,
    0x0047,
    0x0048,
    0x0049,
    0x004A,
    0x004B,
    0x004C,
    0x004D,
    0x004E,
    0x004F,
    // 0x50
    0x0050,
    0x0051,
    0x0052,
    0x0053,
    0x0054,
    0x0055,
    0x0056,
    0x0057,
    0x0058,
    0x0059,
    0x005A,
    0x005B,
    0x016E,
    0x005D,
    0x0141,
    0x005F,
    // 0x60
    0x0104,
    0x0061,
    0x0062,
    0x0063,
    0x0064,
    0x0065,
    0x0066,
    0x0067,
    0x0068,
    0x0069,
    0x006A,
    0x006B,
    0x006C,
    0x006D,
    0x006E,
    0x006F,
    // 0x70
    0x0070,
    0x0071,
    0x0072,
    0x0073,
    0x0074,
    0x0075,
    0x0076,
    0x0077,
    0x0078,
    0x0079,
    0x007A,
    0x00AB,
    0x016F,
    0x00BB,
    0x013D,
    0x0126,
    // 0x80
    0x00E1,
    0x00E0,
    0x00E9,
    0x00E8,
    0x00ED,
    0x00EC,
    0x00F3,
    0x00F2,
    0x00FA,
    0x00F9,
    0x00D1,
    0x00C7,
    0x015E,
    0x00DF,
    0x00A1,
    0x0178,
    // 0x90
    0x00E2,
    0x00E4,
    0x00EA,
    0x00EB,
    0x00EE,
    0x00EF,
    0x00F4,
    0x00F6,
    0x00FB,
    0x00FC,
    0x00F1,
    0x00E7,
    0x015F,
    0x011F,
    0x0131,
    0x00FF,
    // 0xA0
    0x0136,
    0x0145,
    0x00A9,
    0x0122,
    0x011E,
    0x011B,
    0x0148,
    0x0151,
    0x0150,
    0x20AC,
    0x00A3,
    0x0024,
    0x0100,
    0x0112,
    0x012A,
    0x016A,
    // 0xB0
    0x0137,
    0x0146,
    0x013B,
    0x0123,
    0x013C,
    0x0130,
    0x0144,
    0x0171,
    0x0170,
    0x00BF,
    0x013E,
    0x00B0,
    0x0101,
    0x0113,
    0x012B,
    0x016B,
    // 0xC0
    0x00C1,
    0x00C0,
    0x00C9,
    0x00C8,
    0x00CD,
    0x00CC,
    0x00D3,
    0x00D2,
    0x00DA,
    0x00D9,
    0x0158,
    0x010C,
    0x0160,
    0x017D,
    0x00D0,
    0x013F,
    // 0xD0
    0x00C2,
    0x00C4,
    0x00CA,
    0x00CB,
    0x00CE,
    0x00CF,
    0x00D4,
    0x00D6,
    0x00DB,
    0x00DC,
    0x0159,
    0x010D,
    0x0161,
    0x017E,
    0x0111,
    0x0140,
    // 0xE0
    0x00C3,
    0x00C5,
    0x00C6,
    0x0152,
    0x0177,
    0x00DD,
    0x00D5,
    0x00D8,
    0x00DE,
    0x014A,
    0x0154,
    0x0106,
    0x015A,
    0x0179,
    0x0164,
    0x00F0,
    // 0xF0
    0x00E3,
    0x00E5,
    0x00E6,
    0x0153,
    0x0175,
    0x00FD,
    0x00F5,
    0x00F8,
    0x00FE,
    0x014B,
    0x0155,
    0x0107,
    0x015B,
    0x017A,
    0x0165,
    0x0127,
};

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at bytes[*i]; advances *i. Overlong forms, surrogates and truncated
// sequences give U+FFFD and consume one byte, so that a damaged label still shows what is legible.
char32_t DecodeUtf8(std::span<const std::uint8_t> bytes, std::size_t* i) {
    const std::uint8_t lead = bytes[*i];
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        ++*i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
        ++*i;
        return kReplacement;
    }
    if (*i + extra >= bytes.size()) {
        ++*i;
        return kReplacement;
    }
    for (int k = 1; k <= extra; ++k) {
        const std::uint8_t b = bytes[*i + k];
        if ((b & 0xC0) != 0x80) {
            ++*i;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++*i;
        return kReplacement;
    }
    *i += static_cast<std::size_t>(extra) + 1;
    return cp;
}

}  // namespace

char32_t EbuLatinToUnicode(std::uint8_t byte) {
    return kEbuLatin[byte];
}

void AppendUtf8(char32_t cp, std::string* out) {
    if (cp >= 0x110000 || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = kReplacement;
    }
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::u32string DecodeLabelCharacters(std::span<const std::uint8_t> bytes, int charset) {
    std::u32string out;
    out.reserve(bytes.size());
    if (charset == 0xF) {
        for (std::size_t i = 0; i < bytes.size();) {
            out.push_back(DecodeUtf8(bytes, &i));
        }
    } else if (charset == 0x6) {
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const char32_t unit = static_cast<char32_t>(bytes[i] << 8 | bytes[i + 1]);
            out.push_back(unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : unit);
        }
        if (bytes.size() % 2 != 0) {
            out.push_back(kReplacement);
        }
    } else if (charset == 0x4) {
        for (std::uint8_t b : bytes) {
            out.push_back(b);
        }
    } else {
        for (std::uint8_t b : bytes) {
            const char32_t cp = EbuLatinToUnicode(b);
            // The bytes without a character are the control codes, which keep their value.
            out.push_back(cp != 0 ? cp : char32_t{b});
        }
    }
    return out;
}

std::string CharactersToUtf8(std::u32string_view characters) {
    std::string out;
    out.reserve(characters.size());
    for (char32_t cp : characters) {
        switch (cp) {
            case 0x00:
            case 0x0B:
            case 0x1F:
                continue;
            case 0x0A:
                out.push_back(' ');
                continue;
            default:
                break;
        }
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
            cp = kReplacement;
        }
        AppendUtf8(cp, &out);
    }
    return out;
}

std::string LabelToUtf8(std::span<const std::uint8_t> bytes, int charset) {
    return CharactersToUtf8(DecodeLabelCharacters(bytes, charset));
}

}  // namespace korvo::input
