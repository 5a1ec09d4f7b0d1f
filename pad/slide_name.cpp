#include "pad/slide_name.h"

#include <cstdint>
#include <vector>

#include "text/ebu_latin.h"

namespace korvo::pad {
namespace {

constexpr std::size_t kMaxExtensionBytes = 16;
constexpr char32_t kReplacement = 0xFFFD;

// One code point per character; every byte that starts no valid sequence is U+FFFD.
std::u32string DecodeName(std::string_view name) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    return input::DecodeLabelCharacters({bytes, name.size()}, 0xF);
}

bool Unsafe(char32_t cp) {
    return cp == U'/' || cp == U'\\' || cp < 0x20 || (cp >= 0x7F && cp < 0xA0) ||
           cp == kReplacement;
}

std::string Encode(const std::u32string& characters) {
    std::string out;
    for (char32_t cp : characters) {
        input::AppendUtf8(cp, &out);
    }
    return out;
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::size_t CutAt(const std::string& utf8, std::size_t limit) {
    if (utf8.size() <= limit) {
        return utf8.size();
    }
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<std::uint8_t>(utf8[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return cut;
}

std::string Sanitize(std::string_view name) {
    std::u32string characters = DecodeName(name);
    for (char32_t& cp : characters) {
        if (Unsafe(cp)) {
            cp = U'_';
        }
    }
    std::vector<bool> paired(characters.size(), false);
    for (std::size_t i = 0; i + 1 < characters.size(); ++i) {
        if (characters[i] == U'.' && characters[i + 1] == U'.') {
            paired[i] = paired[i + 1] = true;
        }
    }
    for (std::size_t i = 0; i < characters.size(); ++i) {
        if (paired[i]) {
            characters[i] = U'_';
        }
    }
    const std::size_t first = characters.find_first_not_of(U' ');
    if (first == std::u32string::npos) {
        return {};
    }
    characters = characters.substr(first, characters.find_last_not_of(U' ') - first + 1);
    if (characters.front() == U'.') {
        characters.front() = U'_';
    }

    std::string out = Encode(characters);
    if (out.size() <= kMaxSlideNameBytes) {
        return out;
    }
    const std::size_t dot = out.rfind('.');
    if (dot != std::string::npos && dot > 0 && out.size() - dot <= kMaxExtensionBytes) {
        const std::string extension = out.substr(dot);
        out.resize(CutAt(out.substr(0, dot), kMaxSlideNameBytes - extension.size()));
        return out + extension;
    }
    out.resize(CutAt(out, kMaxSlideNameBytes));
    return out;
}

}  // namespace

std::string SanitizeSlideName(std::string_view contentName, std::string_view fallback) {
    std::string name = Sanitize(contentName);
    if (name.empty()) {
        name = Sanitize(fallback);
    }
    return name.empty() ? std::string("slide") : name;
}

}  // namespace korvo::pad
