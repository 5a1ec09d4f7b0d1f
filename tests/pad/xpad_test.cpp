// X-PAD: where the PAD sits in an AU, the F-PAD, the contents indicator lists and data group
// assembly.
//
//   AU  | 100 tag align | count | [esc_count] | X-PAD reversed ... | F-PAD L-1 | F-PAD L | audio
//   F-PAD L-1 | type (2) | X-PAD Ind (2) | L-1 Ind (4) |   F-PAD L | data (6) | CI (1) | Z (1) |
//   CI        | length index (3) | AppTy (5) |               4 6 8 12 16 24 32 48 bytes
#include "pad/xpad.h"

#include <gtest/gtest.h>

#include "tests/pad/pad_builders.h"

namespace korvo::pad {
namespace {

using testing::Bytes;

Bytes Of(std::span<const std::uint8_t> s) {
    return Bytes(s.begin(), s.end());
}

TEST(XpadTest, PadIsTheDataStreamElementPayload) {
    Bytes long_au = {0x80, 255, 5};
    long_au.resize(3 + 260, 0xAB);
    struct Case {
        const char* what;
        Bytes au;
        Bytes pad;
    };
    const Case cases[] = {
        {"count 3", {0x80, 3, 1, 2, 3, 0x21}, {1, 2, 3}},
        {"any tag, align flag set", {0x9F, 2, 7, 8}, {7, 8}},
        {"count 255 + esc_count 5", long_au, Bytes(260, 0xAB)},
        {"single channel element first", {0x21, 3, 1, 2, 3}, {}},
        {"count past the AU", {0x80, 5, 1, 2, 3}, {}},
        {"esc_count missing", {0x80, 255}, {}},
        {"shorter than the F-PAD", {0x80, 1, 9}, {}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Of(FindPadInAccessUnit(c.au)), c.pad) << c.what;
    }
}

TEST(XpadTest, FpadFields) {
    struct Case {
        std::uint8_t l1, l;
        std::uint8_t type;
        XpadKind kind;
        bool ci;
    };
    const Case cases[] = {
        {0x00, 0x00, 0, XpadKind::kNone, false},     {0x10, 0x02, 0, XpadKind::kShort, true},
        {0x20, 0x02, 0, XpadKind::kVariable, true},  {0x2F, 0xFD, 0, XpadKind::kVariable, false},
        {0x30, 0x00, 0, XpadKind::kReserved, false}, {0x60, 0x02, 1, XpadKind::kNone, true},
    };
    for (const Case& c : cases) {
        const Fpad f = ParseFpad(c.l1, c.l);
        EXPECT_EQ(f.type, c.type);
        EXPECT_EQ(f.xpad, c.kind) << int{c.l1};
        EXPECT_EQ(f.contentsIndicator, c.ci);
    }
}

struct ExpectedSubfield {
    std::uint8_t appType;
    bool fromIndicator;
    Bytes bytes;
};

std::vector<ExpectedSubfield> ReadAll(XpadReader* reader, const Bytes& au) {
    std::vector<ExpectedSubfield> out;
    for (const XpadSubfield& s : reader->Read(FindPadInAccessUnit(au))) {
        out.push_back({s.appType, s.fromContentsIndicator, Of(s.bytes)});
    }
    return out;
}

bool operator==(const ExpectedSubfield& a, const ExpectedSubfield& b) {
    return a.appType == b.appType && a.fromIndicator == b.fromIndicator && a.bytes == b.bytes;
}

void PrintTo(const ExpectedSubfield& s, std::ostream* os) {
    *os << "app " << int{s.appType} << (s.fromIndicator ? " CI" : " cont") << " "
        << ::testing::PrintToString(s.bytes);
}

// Each row is a sequence of AUs read by one reader; the expected subfields are those of the last.
TEST(XpadTest, ContentsIndicatorListsAndContinuations) {
    using testing::kShort;
    using testing::kVariable;
    using testing::MakeAu;
    const Bytes four = {1, 2, 3, 4};
    struct Case {
        const char* what;
        std::vector<Bytes> aus;
        std::vector<ExpectedSubfield> last;
    };
    const Case cases[] = {
        {"variable: CI 0x02 (4 bytes, app 2), end marker",
         {MakeAu({0x02, 0x00, 1, 2, 3, 4, 0xEE}, kVariable, true)},
         {{2, true, four}}},
        {"variable: four CIs, no end marker",
         {MakeAu({0x01, 0x23, 0x0C, 0x0D, 1,  2,  3,  4,  5,  6,  7,
                  8,    9,    10,   11,   12, 13, 14, 15, 16, 17, 18},
                 kVariable, true)},
         {{1, true, four},
          {3, true, {5, 6, 7, 8, 9, 10}},
          {12, true, {11, 12, 13, 14}},
          {13, true, {15, 16, 17, 18}}}},
        {"variable: indicated length cut at the X-PAD's end",
         {MakeAu({0xEC, 0x00, 1, 2, 3}, kVariable, true)},
         {{12, true, {1, 2, 3}}}},
        {"variable: end marker only", {MakeAu({0x00, 1, 2}, kVariable, true)}, {}},
        {"variable continuation: the whole X-PAD, start type continues as its continuation",
         {MakeAu({0x22, 0x00, 0, 0, 0, 0, 0, 0}, kVariable, true),
          MakeAu({9, 8, 7}, kVariable, false)},
         {{3, false, {9, 8, 7}}}},
        {"continuation after a MOT start",
         {MakeAu({0x0C, 0, 0, 0, 0}, kVariable, true), MakeAu({5, 5}, kVariable, false)},
         {{13, false, {5, 5}}}},
        {"continuation with nothing before", {MakeAu({1, 2, 3}, kVariable, false)}, {}},
        {"short with CI: 3 data bytes",
         {MakeAu({0x02, 7, 8, 9}, kShort, true)},
         {{2, true, {7, 8, 9}}}},
        {"short continuation: 4 bytes",
         {MakeAu({0x02, 7, 8, 9}, kShort, true), MakeAu({1, 2, 3, 4}, kShort, false)},
         {{3, false, four}}},
        {"short: only the 4 bytes nearest the F-PAD",
         {MakeAu({0x0D, 7, 8, 9, 10, 11}, kShort, true)},
         {{13, true, {7, 8, 9}}}},
        {"no X-PAD keeps the application",
         {MakeAu({0x0C, 0, 0, 0, 0}, kVariable, true), MakeAu({}, 0, false),
          MakeAu({6}, kVariable, false)},
         {{13, false, {6}}}},
        {"reserved indication forgets it",
         {MakeAu({0x0C, 0, 0, 0, 0}, kVariable, true), MakeAu({1}, 3, false),
          MakeAu({6}, kVariable, false)},
         {}},
    };
    for (const Case& c : cases) {
        XpadReader reader;
        std::vector<ExpectedSubfield> last;
        for (const Bytes& au : c.aus) {
            last = ReadAll(&reader, au);
        }
        EXPECT_EQ(last, c.last) << c.what;
    }
}

// Feeds the subfields of every AU to an assembler; returns the groups completed, as copies.
std::vector<Bytes> Assemble(DataGroupAssembler* assembler, const std::vector<Bytes>& aus,
                            XpadDataGroup::Kind kind) {
    XpadReader reader;
    std::vector<Bytes> groups;
    for (const Bytes& au : aus) {
        for (const XpadSubfield& s : reader.Read(FindPadInAccessUnit(au))) {
            if (const auto group = assembler->Push(s)) {
                EXPECT_EQ(group->kind, kind);
                groups.push_back(Of(group->bytes));
            }
        }
    }
    return groups;
}

TEST(XpadTest, DynamicLabelGroupsEndWhereTheirPrefixSays) {
    const Bytes group = testing::DlsSegment(true, 0, true, testing::Text("Hello, listeners"));
    ASSERT_EQ(group.size(), 20u);
    DataGroupAssembler assembler;
    // Start in one AU, the rest (and padding) in continuations of 3 bytes.
    auto aus = testing::DataGroupAus(group, kAppTypeDynamicLabelStart, false, 3);
    auto groups = Assemble(&assembler, aus, XpadDataGroup::Kind::kDynamicLabel);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0], Bytes(group.begin(), group.end() - 2));

    // An endless continuation after it starts nothing.
    for (int i = 0; i < 100; ++i) {
        aus.push_back(testing::MakeAu(Bytes(48, 0x41), testing::kVariable, false));
    }
    groups = Assemble(&assembler, aus, XpadDataGroup::Kind::kDynamicLabel);
    EXPECT_EQ(groups.size(), 1u);
    EXPECT_EQ(assembler.Counters().crcFailures, 0);
}

TEST(XpadTest, DamagedGroupsAreCountedNeverDelivered) {
    Bytes dls = testing::DlsSegment(false, 0, true, testing::Text("News"));
    dls[3] ^= 0x01;
    Bytes mot = testing::MotGroup(4, 1, 0, true, Bytes(40, 0x55));
    mot[20] ^= 0x80;
    Bytes motWithoutCrcFlag = testing::MotGroup(4, 1, 0, true, Bytes(40, 0x55));
    motWithoutCrcFlag[0] &= ~0x40;

    DataGroupAssembler assembler;
    EXPECT_TRUE(Assemble(&assembler, testing::DataGroupAus(dls, 2, false),
                         XpadDataGroup::Kind::kDynamicLabel)
                    .empty());
    EXPECT_TRUE(
        Assemble(&assembler, testing::DataGroupAus(mot, 12, true), XpadDataGroup::Kind::kMot)
            .empty());
    EXPECT_TRUE(Assemble(&assembler, testing::DataGroupAus(motWithoutCrcFlag, 12, true),
                         XpadDataGroup::Kind::kMot)
                    .empty());
    EXPECT_EQ(assembler.Counters().crcFailures, 3);

    // A damaged length indicator announces nothing: the MOT start after it is dropped.
    Bytes indicator = testing::WithCrc({0x00, 40});
    indicator[1] ^= 0x10;
    const Bytes start = testing::MotGroup(4, 1, 0, true, Bytes(40, 0x55));
    const Bytes xpad = testing::VariableXpad(
        {{0, kAppTypeDataGroupLength, indicator}, {7, kAppTypeMotStart, start}});
    EXPECT_TRUE(Assemble(&assembler, {testing::MakeAu(xpad, testing::kVariable, true)},
                         XpadDataGroup::Kind::kMot)
                    .empty());
    EXPECT_EQ(assembler.Counters().crcFailures, 4);
    EXPECT_EQ(assembler.Counters().motWithoutLength, 1);
}

TEST(XpadTest, MotGroupsTakeTheAnnouncedLength) {
    const Bytes group = testing::MotGroup(4, 7, 3, false, Bytes(300, 0x5A));
    DataGroupAssembler assembler;
    auto aus = testing::DataGroupAus(group, kAppTypeMotStart, true);
    // The continuation runs on past the group; the bytes beyond it are padding.
    aus.push_back(testing::MakeAu(Bytes(48, 0x99), testing::kVariable, false));
    const auto groups = Assemble(&assembler, aus, XpadDataGroup::Kind::kMot);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0], Bytes(group.begin(), group.end() - 2));

    // The announcement is used up: the same start again, on the same assembler, without a new
    // one is dropped.
    const auto withoutLength = testing::DataGroupAus(group, kAppTypeMotStart, false);
    EXPECT_TRUE(Assemble(&assembler, withoutLength, XpadDataGroup::Kind::kMot).empty());
    EXPECT_EQ(assembler.Counters().motWithoutLength, 1);
    EXPECT_EQ(assembler.Counters().mot, 1);
}

TEST(XpadTest, ResetDropsTheGroupInProgress) {
    const Bytes group = testing::MotGroup(4, 7, 3, false, Bytes(100, 0x5A));
    auto aus = testing::DataGroupAus(group, kAppTypeMotStart, true);
    DataGroupAssembler assembler;
    XpadReader reader;
    for (std::size_t i = 0; i < aus.size(); ++i) {
        if (i == 1) {
            assembler.Reset();
            reader.Reset();
        }
        for (const XpadSubfield& s : reader.Read(FindPadInAccessUnit(aus[i]))) {
            EXPECT_FALSE(assembler.Push(s).has_value());
        }
    }
}

}  // namespace
}  // namespace korvo::pad
