#include "input/edi/edi_af.h"

#include <gtest/gtest.h>

#include "tests/input/edi_builders.h"

namespace korvo::input {
namespace {

using edi_test::Bytes;
using edi_test::MakeAfPacket;

//   byte  0      1      2 .. 5     6 .. 7   8                       9     10 ..       +LEN
//       +------+------+----------+--------+-----------------------+-----+-----------+-------+
//       | 'A'  | 'F'  | LEN (32) | SEQ 16 | CF 1 | MAJ 3 | MIN 4   | PT  | payload   | CRC16 |
//       +------+------+----------+--------+-----------------------+-----+-----------+-------+

TEST(EdiAfTest, ReadsEveryHeaderField) {
    struct Case {
        const char* what;
        Bytes packet;
        std::uint32_t length;
        std::uint16_t seq;
        bool crcFlag;
        int major;
        int minor;
        std::uint8_t protocol;
    };
    const Bytes payload = {1, 2, 3, 4, 5};
    Bytes noCrc = MakeAfPacket(0x1234, payload, 0x10);
    noCrc[noCrc.size() - 1] = 0x77;  // not computed with CF = 0, so never checked
    const Case cases[] = {
        {"as multiplexers send it", MakeAfPacket(7, payload), 5, 7, true, 1, 0, 'T'},
        {"highest SEQ, other revision", MakeAfPacket(0xFFFF, payload, 0xAF, 'T'), 5, 0xFFFF, true,
         2, 15, 'T'},
        {"empty payload, other protocol", MakeAfPacket(0x8000, {}, 0x90, 'X'), 0, 0x8000, true, 1,
         0, 'X'},
        {"no CRC", noCrc, 5, 0x1234, false, 1, 0, 'T'},
        // By hand: LEN 2, SEQ 0x0102, AR 0x1F (CF 0, MAJ 1, MIN 15), PT 'T', AB CD, CRC 0.
        {"by hand",
         {'A', 'F', 0, 0, 0, 2, 0x01, 0x02, 0x1F, 'T', 0xAB, 0xCD, 0, 0},
         2,
         0x0102,
         false,
         1,
         15,
         'T'},
    };
    for (const Case& c : cases) {
        Bytes withTail = c.packet;
        withTail.insert(withTail.end(), {'A', 'F', 0});  // the next packet's start is ignored
        AfPacket af;
        ASSERT_EQ(ParseAfPacket(withTail, &af), AfStatus::kOk) << c.what;
        EXPECT_EQ(af.length, c.length) << c.what;
        EXPECT_EQ(af.seq, c.seq) << c.what;
        EXPECT_EQ(af.crcFlag, c.crcFlag) << c.what;
        EXPECT_EQ(af.major, c.major) << c.what;
        EXPECT_EQ(af.minor, c.minor) << c.what;
        EXPECT_EQ(af.protocol, c.protocol) << c.what;
        EXPECT_EQ(af.payload.size(), c.length) << c.what;
        EXPECT_EQ(af.payload.data(), withTail.data() + kAfHeaderBytes) << c.what;
        EXPECT_EQ(af.bytes.size(), c.packet.size()) << c.what;
        EXPECT_EQ(AfPacketBytes(withTail), c.packet.size()) << c.what;
    }
}

TEST(EdiAfTest, RefusesWhatIsNotAWholeSoundPacket) {
    const Bytes good = MakeAfPacket(3, Bytes(40, 0x5A));
    auto flipped = [&](std::size_t at, std::uint8_t mask = 0x01) {
        Bytes bytes = good;
        bytes[at] ^= mask;
        return bytes;
    };
    Bytes huge = good;
    huge[2] = 0x01;  // LEN = 16 MiB + 40: beyond the bound
    struct Case {
        const char* what;
        Bytes bytes;
        AfStatus status;
    };
    const Case cases[] = {
        {"other sync", flipped(1), AfStatus::kNotAf},
        {"PFT sync", Bytes{'P', 'F', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, AfStatus::kNotAf},
        {"LEN beyond the bound", huge, AfStatus::kNotAf},
        {"one byte", Bytes{'A'}, AfStatus::kTruncated},
        {"header cut", Bytes(good.begin(), good.begin() + 9), AfStatus::kTruncated},
        {"CRC cut", Bytes(good.begin(), good.end() - 1), AfStatus::kTruncated},
        {"SEQ flipped", flipped(7), AfStatus::kCrcError},
        {"payload flipped", flipped(30), AfStatus::kCrcError},
        {"CRC flipped", flipped(good.size() - 1), AfStatus::kCrcError},
        {"MIN changed", flipped(8), AfStatus::kCrcError},
        {"CF cleared: nothing to check", flipped(8, 0x80), AfStatus::kOk},
    };
    for (const Case& c : cases) {
        AfPacket af;
        EXPECT_EQ(ParseAfPacket(c.bytes, &af), c.status) << c.what;
    }
    EXPECT_EQ(AfPacketBytes(huge), 0u);
    EXPECT_EQ(AfPacketBytes(Bytes(good.begin(), good.begin() + 9)), 0u);
}

TEST(EdiAfTest, QueueKeepsOrderAndDropsTheOldestWhenFull) {
    AfPacketQueue queue(3);
    std::span<const std::uint8_t> packet;
    EXPECT_FALSE(queue.Pop(&packet));
    for (std::uint8_t i = 0; i < 5; ++i) {
        queue.Push(Bytes(i + 1, i));  // packet i: i + 1 bytes of value i
    }
    EXPECT_EQ(queue.Size(), 3);
    EXPECT_EQ(queue.Dropped(), 2);
    for (std::uint8_t i = 2; i < 5; ++i) {
        ASSERT_TRUE(queue.Pop(&packet));
        EXPECT_EQ(Bytes(packet.begin(), packet.end()), Bytes(i + 1, i));
    }
    EXPECT_FALSE(queue.Pop(&packet));
    queue.Push(Bytes{9});
    queue.Clear();
    EXPECT_FALSE(queue.Pop(&packet));
}

}  // namespace
}  // namespace korvo::input
