#include "input/edi/edi_tags.h"

#include <gtest/gtest.h>

#include "tests/input/edi_builders.h"

namespace korvo::input {
namespace {

using edi_test::Big;
using edi_test::Bytes;
using edi_test::Concat;
using edi_test::TagItem;

//   TAG item   | name, 4 bytes | length 32 (bits) | value, ceil(length / 8) bytes |
//   deti       ATSTF 1 | FICF 1 | RFUDF 1 | FCTH 5 | FCT 8 | STAT 8 | MID 2 | FP 3 | rfa 3 |
//              MNSC 16 | [UTCO 8 | Seconds 32 | TSTA 24] | [FIC 96 or 128 bytes] | [RFUD 24]
//   est<n>     SCID 6 | SAD 10 | TPL 6 | rfa 2 | STL*8 bytes

const Bytes kPtr = {'D', 'E', 'T', 'I', 0, 0, 0, 0};

Bytes Fic(std::size_t bytes) {
    Bytes fic(bytes);
    for (std::size_t i = 0; i < bytes; ++i) {
        fic[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    return fic;
}

Bytes Est(int scid, int sad, int tpl, std::size_t dataBytes, std::uint8_t fill) {
    return Concat(
        {Big((static_cast<std::uint32_t>(scid) << 18) | (static_cast<std::uint32_t>(sad) << 8) |
                 (static_cast<std::uint32_t>(tpl) << 2),
             3),
         Bytes(dataBytes, fill)});
}

TEST(EdiTagsTest, DetiInEveryForm) {
    struct Case {
        const char* what;
        bool timeStamp;
        bool fic;
        bool rfud;
        int mid;
    };
    const Case cases[] = {
        {"FIC only, mode I", false, true, false, 1},
        {"FIC, mode III: 128 bytes", false, true, false, 3},
        {"time stamp and FIC", true, true, false, 2},
        {"everything, mode IV", true, true, true, 0},
        {"no FIC", false, false, true, 1},
    };
    for (const Case& c : cases) {
        const std::size_t ficBytes = c.fic ? (c.mid == 3 ? 128 : 96) : 0;
        // FCTH 0x15, FCT 0xF9, STAT 0xFF, FP 5, MNSC 0xBEEF.
        Bytes deti = {static_cast<std::uint8_t>((c.timeStamp ? 0x80 : 0) | (c.fic ? 0x40 : 0) |
                                                (c.rfud ? 0x20 : 0) | 0x15),
                      0xF9,
                      0xFF,
                      static_cast<std::uint8_t>((c.mid << 6) | (5 << 3)),
                      0xBE,
                      0xEF};
        if (c.timeStamp) {
            deti = Concat({deti, Bytes{37}, Big(0x12345678, 4), Big(0xABCDEF, 3)});
        }
        deti = Concat({deti, Fic(ficBytes)});
        if (c.rfud) {
            deti = Concat({deti, Big(0x010203, 3)});
        }
        const Bytes payload = Concat({TagItem("*ptr", kPtr), TagItem("deti", deti),
                                      TagItem("est\x01", Est(5, 0x3FF, 0x22, 48, 0x11))});
        EtiFrame frame;
        DetiFields fields;
        const TagPacketResult result = ParseTagPacket(payload, &frame, &fields);
        ASSERT_TRUE(result.deti) << c.what;
        EXPECT_TRUE(frame.headerOk) << c.what;
        EXPECT_EQ(frame.fct, 0xF9) << c.what;
        EXPECT_EQ(frame.err, 0xFF) << c.what;
        EXPECT_EQ(frame.mid, c.mid) << c.what;
        EXPECT_EQ(frame.fp, 5) << c.what;
        EXPECT_EQ(frame.ficPresent, c.fic) << c.what;
        EXPECT_EQ(Bytes(frame.fic.begin(), frame.fic.end()), Fic(ficBytes)) << c.what;
        EXPECT_EQ(fields.fcth, 0x15) << c.what;
        EXPECT_EQ(fields.mnsc, 0xBEEF) << c.what;
        EXPECT_EQ(fields.timeStamp, c.timeStamp) << c.what;
        EXPECT_EQ(fields.utco, c.timeStamp ? 37 : 0) << c.what;
        EXPECT_EQ(fields.seconds, c.timeStamp ? 0x12345678u : 0u) << c.what;
        EXPECT_EQ(fields.tsta, c.timeStamp ? 0xABCDEFu : 0u) << c.what;
        EXPECT_EQ(fields.rfudPresent, c.rfud) << c.what;
        EXPECT_EQ(fields.rfud, c.rfud ? 0x010203u : 0u) << c.what;
        // FL as ETI counts it: one STC word, EOH, then FIC and stream in words.
        EXPECT_EQ(frame.fl, 1 + 1 + (ficBytes + 48) / 4) << c.what;

        // One byte short of what the flags announce: no usable header.
        deti.pop_back();
        const Bytes shortPayload = Concat({TagItem("deti", deti)});
        EXPECT_FALSE(ParseTagPacket(shortPayload, &frame, &fields).deti) << c.what;
        EXPECT_FALSE(frame.headerOk) << c.what;
    }
}

TEST(EdiTagsTest, StreamsInTheirOrderWithEveryField) {
    const Bytes deti = Concat({Bytes{0x40, 3, 0xFF, 0x40, 0, 0}, Fic(96)});
    Bytes payload = Concat({TagItem("deti", deti), TagItem("est\x01", Est(1, 0, 0x22, 384, 1)),
                            TagItem("est\x02", Est(63, 0x3FF, 0x3F, 96, 2)),
                            TagItem("est\x03", Est(0, 513, 0x01, 0, 3))});
    EtiFrame frame;
    DetiFields fields;
    ASSERT_TRUE(ParseTagPacket(payload, &frame, &fields).deti);
    ASSERT_EQ(frame.streamCount, 3);
    struct Expected {
        int scid, sad, tpl, stl;
        std::size_t bytes;
        std::uint8_t fill;
    };
    const Expected expected[] = {
        {1, 0, 0x22, 48, 384, 1}, {63, 0x3FF, 0x3F, 12, 96, 2}, {0, 513, 0x01, 0, 0, 3}};
    for (int i = 0; i < 3; ++i) {
        const EtiStream& s = frame.streams[static_cast<std::size_t>(i)];
        const Expected& e = expected[i];
        EXPECT_EQ(s.subchannelId, e.scid) << i;
        EXPECT_EQ(s.startAddress, e.sad) << i;
        EXPECT_EQ(s.tpl, e.tpl) << i;
        EXPECT_EQ(s.stl, e.stl) << i;
        EXPECT_EQ(Bytes(s.data.begin(), s.data.end()), Bytes(e.bytes, e.fill)) << i;
    }
    EXPECT_EQ(frame.FindStream(63), &frame.streams[1]);

    // More than 64 streams: the rest cannot be held, and are counted.
    payload = TagItem("deti", deti);
    for (int i = 0; i < 66; ++i) {
        payload = Concat({payload, TagItem("est\x01", Est(i % 64, i, 1, 8, 0))});
    }
    const TagPacketResult many = ParseTagPacket(payload, &frame, &fields);
    EXPECT_EQ(frame.streamCount, 64);
    EXPECT_EQ(many.droppedStreams, 2);
}

TEST(EdiTagsTest, UnknownItemsPaddingOverrunsAndOtherProtocols) {
    const Bytes deti = Concat({Bytes{0x40, 9, 0xFF, 0x40, 0, 0}, Fic(96)});
    const Bytes est1 = TagItem("est\x01", Est(1, 0, 0x22, 24, 1));
    const Bytes est2 = TagItem("est\x02", Est(2, 12, 0x22, 24, 2));
    struct Case {
        const char* what;
        Bytes payload;
        bool deti;
        int streams;
        bool overrun;
        bool otherProtocol;
        int unknown;
    };
    const Bytes odd = {1, 2, 3};
    const Case cases[] = {
        {"unknown items skipped by length",
         Concat({TagItem("*ptr", kPtr), TagItem("xyz1", Bytes(17, 0xEE)), TagItem("deti", deti),
                 TagItem("*dmy", Bytes(5, 0)), est1, TagItem("abcd", {}), est2}),
         true, 2, false, false, 3},
        {"a length in bits that is no multiple of 8",
         Concat({TagItem("deti", deti), TagItem("bits", odd, 17), est1}), true, 1, false, false, 1},
        {"7 bytes of padding at the end", Concat({TagItem("deti", deti), est1, Bytes(7, 0)}), true,
         1, false, false, 0},
        {"an item running past the packet keeps what came before",
         Concat({TagItem("deti", deti), est1, TagItem("est\x02", Est(2, 12, 0x22, 24, 2), 8 * 28)}),
         true, 1, true, false, 0},
        {"a length beyond any packet",
         Concat({TagItem("deti", deti), TagItem("huge", Bytes(4, 0), 0xFFFFFFF8L), est1}), true, 0,
         true, false, 0},
        {"an overrun before deti leaves no header",
         Concat({TagItem("est\x01", Bytes(3, 0), 8000), TagItem("deti", deti)}), false, 0, true,
         false, 0},
        {"another protocol",
         Concat(
             {TagItem("*ptr", Bytes{'D', 'S', 'T', 'I', 0, 0, 0, 0}), TagItem("deti", deti), est1}),
         false, 0, false, true, 0},
        {"no deti", Concat({TagItem("*ptr", kPtr), est1}), false, 1, false, false, 0},
        {"empty payload", {}, false, 0, false, false, 0},
    };
    for (const Case& c : cases) {
        EtiFrame frame;
        DetiFields fields;
        const TagPacketResult result = ParseTagPacket(c.payload, &frame, &fields);
        EXPECT_EQ(result.deti, c.deti) << c.what;
        EXPECT_EQ(frame.headerOk, c.deti) << c.what;
        EXPECT_EQ(frame.streamCount, c.streams) << c.what;
        EXPECT_EQ(result.overrun, c.overrun) << c.what;
        EXPECT_EQ(result.otherProtocol, c.otherProtocol) << c.what;
        EXPECT_EQ(result.unknownItems, c.unknown) << c.what;
    }
}

}  // namespace
}  // namespace korvo::input
