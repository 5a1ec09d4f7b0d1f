#include "platform/guid.h"

#include <gtest/gtest.h>

namespace {

constexpr GUID kSplitter = {
    0x06D96276, 0x112C, 0x49B6, {0xBD, 0xC7, 0x86, 0x68, 0xA3, 0x00, 0x1F, 0xEF}};

TEST(GuidText, RegistryFormRoundTrips) {
    const struct {
        GUID guid;
        const wchar_t* text;
    } cases[] = {
        {kSplitter, L"{06D96276-112C-49B6-BDC7-8668A3001FEF}"},
        {GUID_NULL, L"{00000000-0000-0000-0000-000000000000}"},
        {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
         L"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
        // Byte order within Data4 and the width of every field.
        {{0x00000001, 0x0002, 0x0003, {0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B}},
         L"{00000001-0002-0003-0405-060708090A0B}"},
    };
    for (const auto& c : cases) {
        wchar_t text[39];
        ASSERT_EQ(StringFromGUID2(c.guid, text, 39), 39);
        EXPECT_STREQ(text, c.text);
        GUID parsed{};
        ASSERT_EQ(CLSIDFromString(text, &parsed), S_OK) << c.text;
        EXPECT_EQ(parsed, c.guid);
    }
    EXPECT_EQ(GuidToString(kSplitter), "{06D96276-112C-49B6-BDC7-8668A3001FEF}");
}

TEST(GuidText, ShortBufferWritesNothing) {
    wchar_t text[39] = {L'x'};
    EXPECT_EQ(StringFromGUID2(kSplitter, text, 38), 0);
    EXPECT_EQ(text[0], L'x');
    EXPECT_EQ(StringFromGUID2(kSplitter, nullptr, 39), 0);
}

TEST(GuidText, ParserAcceptsLowerCaseAndRefusesAnyOtherForm) {
    GUID parsed{};
    ASSERT_TRUE(ParseGuid("{06d96276-112c-49b6-bdc7-8668a3001fef}", &parsed));
    EXPECT_EQ(parsed, kSplitter);

    const char* bad[] = {
        "",
        "06D96276-112C-49B6-BDC7-8668A3001FEF",     // no braces
        "{06D96276-112C-49B6-BDC7-8668A3001FEF",    // no closing brace
        "{06D96276-112C-49B6-BDC7-8668A3001FEF}x",  // trailing text
        " {06D96276-112C-49B6-BDC7-8668A3001FEF}",  // leading space
        "{06D96276-112C-49B6-BDC78668A3001FEF0}",   // dash moved
        "{06D96276-112C-49B6-BDC7-8668A3001FEG}",   // not hexadecimal
        "{+6D96276-112C-49B6-BDC7-8668A3001FEF}",   // sign, as strtoul would take it
    };
    for (const char* text : bad) {
        GUID untouched = kSplitter;
        EXPECT_FALSE(ParseGuid(text, &untouched)) << text;
        EXPECT_EQ(untouched, kSplitter);
    }
    CLSID clsid = kSplitter;
    EXPECT_EQ(CLSIDFromString(L"{06D96276-112C-49B6-BDC7-8668A3001FEF}{", &clsid),
              CO_E_CLASSSTRING);
    EXPECT_EQ(CLSIDFromString(nullptr, &clsid), E_POINTER);
}

}  // namespace
