#include "input/ebu_latin.h"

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
        {{'a', 0x0A, 'b', 0x1F, 'c'}, 0, "abc"},                      // control codes dropped
        {{0xA9, '5'},
         0,
         "\xE2\x82\xAC"
         "5"},                                                             // €5
        {{'M', 0xFC, 'n'}, 4, "M\xC3\xBCn"},                               // Latin-1 ü
        {{'x', 0x85, 'y'}, 4, "xy"},                                       // C1 control dropped
        {{'O', 0xC3, 0xB8, 'k'}, 15, "O\xC3\xB8k"},                        // UTF-8 as it is
        {{'a', 0xC3}, 15, "a\xEF\xBF\xBD"},                                // truncated: U+FFFD
        {{0xE0, 0x80, 0x80}, 15, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: one each
        {{0x24}, 9, "\xC5\x82"},                                           // unknown set: EBU
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LabelToUtf8(c.bytes, c.charset), c.expected);
    }
}

}  // namespace
}  // namespace korvo::input
