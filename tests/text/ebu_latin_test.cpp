#include "text/ebu_latin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvo::input {
namespace {

TEST(EbuLatinTest, BytesWhereTheSetDiffersFromAscii) {
    struct Case {
        std::uint8_t byte;
        char32_t expected;
    };
    const Case cases[] = {
        {'A', U'A'},  {' ', U' '},  {0x24, U'ł'}, {0x5C, U'Ů'}, {0x5E, U'Ł'}, {0x60, U'Ą'},
        {0x7B, U'«'}, {0x7D, U'»'}, {0x7E, U'Ľ'}, {0x7F, U'Ħ'}, {0x01, U'Ę'}, {0x1A, U'Ň'},
        {0x80, U'á'}, {0x8D, U'ß'}, {0x91, U'ä'}, {0xA9, U'€'}, {0xAB, U'$'}, {0xBB, U'°'},
        {0xCB, U'Č'}, {0xD7, U'Ö'}, {0xE2, U'Æ'}, {0xF3, U'œ'}, {0xFF, U'ħ'}, {0x00, 0},
        {0x0A, 0},    {0x0B, 0},    {0x1F, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EbuLatinToUnicode(c.byte), c.expected) << "byte " << int{c.byte};
    }
}

TEST(EbuLatinTest, LabelsInEachCharacterSet) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        int charset;
        std::string expected;
    };
    const Case cases[] = {
        {{'R', 'a', 'd', 'i', 'o', ' ', 0x97}, 0, "Radio \xC3\xB6"},  // ö
        {{'a', 0x0A, 'b', 0x1F, 'c', 0x0B}, 0, "a bc"},  // break: a space; hyphen, headline end
        {{0xA9, '5'},
         0,
         "\xE2\x82\xAC"
         "5"},                                                             // €5
        {{'M', 0xFC, 'n'}, 4, "M\xC3\xBCn"},                               // Latin-1 ü
        {{'O', 0xC3, 0xB8, 'k'}, 15, "O\xC3\xB8k"},                        // UTF-8 as it is
        {{'a', 0xC3}, 15, "a\xEF\xBF\xBD"},                                // truncated: U+FFFD
        {{0xE0, 0x80, 0x80}, 15, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: one each
        {{0x24}, 9, "\xC5\x82"},                                           // unknown set: EBU
        {{0x00, 'B', 0x00, 0xE9}, 6, "B\xC3\xA9"},                         // UCS-2 Bé
        {{0x20, 0xAC, 0xD8, 0x3D, 0x00},
         6,
         "\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate, odd
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LabelToUtf8(c.bytes, c.charset), c.expected);
    }
}

// Control characters from the air would reach a terminal (an ESC sequence can retitle the window
// or clear the screen): every set turns them into U+FFFD, keeping the DAB label codes' meaning.
TEST(EbuLatinTest, ControlCharactersNeverPassInAnySet) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        int charset;
        std::string expected;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"ESC in UTF-8",
         {'a', 0x1B, ']', '0', ';', 'x', 0x07, 'b'},
         15,
         "a" + r + "]0;x" + r + "b"},
        {"ESC in UCS-2", {0x00, 'a', 0x00, 0x1B, 0x00, 'b'}, 6, "a" + r + "b"},
        {"ESC in Latin-1", {'a', 0x1B, 'b'}, 4, "a" + r + "b"},
        {"DEL in UTF-8", {'a', 0x7F}, 15, "a" + r},
        {"C1 CSI in UTF-8", {0xC2, 0x9B, '2', 'J'}, 15, r + "2J"},
        {"C1 in UCS-2", {0x00, 0x85}, 6, r},
        {"C1 in Latin-1", {'x', 0x85, 'y'}, 4, "x" + r + "y"},
        {"label codes in UTF-8", {'a', 0x0A, 'b', 0x1F, 0x0B, 0x00}, 15, "a b"},
        {"label codes in UCS-2", {0x00, 'a', 0x00, 0x0A, 0x00, 'b', 0x00, 0x1F}, 6, "a b"},
        {"EBU bytes below 0x20 are letters", {0x1B, 0x07}, 0, "\xC4\x9A\xC8\x98"},  // Ě Ș
        {"EBU 0x7F is a letter", {0x7F}, 0, "\xC4\xA6"},                            // Ħ
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LabelToUtf8(c.bytes, c.charset), c.expected) << c.what;
    }
}

// DL Plus markers count characters of the message as sent, control codes included.
TEST(EbuLatinTest, DecodedCharactersKeepOnePositionPerCharacter) {
    const std::vector<std::uint8_t> ebu = {'a', 0x0A, 0x82, 0x1F};
    EXPECT_EQ(DecodeLabelCharacters(ebu, 0), (std::u32string{U'a', 0x0A, U'é', 0x1F}));
    const std::vector<std::uint8_t> utf8 = {0xC3, 0xA9, 'x', 0xFF};
    EXPECT_EQ(DecodeLabelCharacters(utf8, 15), (std::u32string{U'é', U'x', 0xFFFD}));
    EXPECT_EQ(CharactersToUtf8(U"\u00e9\u001b"), "\xC3\xA9\xEF\xBF\xBD");
}

}  // namespace
}  // namespace korvo::input
