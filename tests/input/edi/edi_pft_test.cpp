#include "input/edi/edi_pft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/au_crc.h"
#include "tests/input/edi_builders.h"

namespace korvo::input {
namespace {

using edi_test::Big;
using edi_test::Bytes;
using edi_test::Concat;
using edi_test::MakeAfPacket;

//   byte  0 .. 1   2 .. 3   4 .. 6      7 .. 9      10 .. 11
//       +--------+--------+-----------+-----------+-----+------+----------+
//       | "PF"   | Pseq   | Findex 24 | Fcount 24 | FEC | Addr | Plen 14  |
//       +--------+--------+-----------+-----------+-----+------+----------+
//   with FEC = 1:   | RSk 8 | RSz 8 |
//   with Addr = 1:  | Source 16 | Dest 16 |
//   then:           | HCRC 16 | payload, Plen bytes |

struct HeaderFields {
    std::uint16_t pseq = 0;
    std::uint32_t findex = 0;
    std::uint32_t fcount = 1;
    bool fec = false;
    bool addressed = false;
    std::uint16_t plen = 1;
    std::uint8_t rsK = 0;
    std::uint8_t rsZ = 0;
    std::uint16_t source = 0;
    std::uint16_t dest = 0;
};

// A fragment written field by field, with its HCRC and Plen payload bytes (0xA5).
Bytes HandMadeFragment(const HeaderFields& h) {
    Bytes out = Concat({Bytes{'P', 'F'}, Big(h.pseq, 2), Big(h.findex, 3), Big(h.fcount, 3),
                        Big((h.fec ? 0x8000u : 0u) | (h.addressed ? 0x4000u : 0u) | h.plen, 2)});
    if (h.fec) {
        out.push_back(h.rsK);
        out.push_back(h.rsZ);
    }
    if (h.addressed) {
        out = Concat({out, Big(h.source, 2), Big(h.dest, 2)});
    }
    const std::uint16_t crc = static_cast<std::uint16_t>(
        ~AuCrcRegister(out.data(), static_cast<std::int32_t>(out.size())));
    out = Concat({out, Big(crc, 2), Bytes(h.plen, 0xA5)});
    return out;
}

TEST(EdiPftTest, ReadsEveryHeaderField) {
    struct Case {
        const char* what;
        HeaderFields h;
        std::size_t header;
    };
    const Case cases[] = {
        {"plain", {0x0102, 3, 7, false, false, 80}, 14},
        {"FEC", {0xFFFF, 14, 15, true, false, 80, 192, 4}, 16},
        {"addresses", {0, 0, 1, false, true, 1, 0, 0, 0xFFFF, 0x1234}, 18},
        {"FEC and addresses", {0x8000, 1, 2, true, true, 300, 207, 206, 0x0A0B, 0xFFFF}, 20},
        {"widest fields", {0x7FFF, 0xFFFFFE, 0xFFFFFF, false, false, 0x3FFF}, 14},
    };
    for (const Case& c : cases) {
        Bytes bytes = HandMadeFragment(c.h);
        const std::size_t size = bytes.size();
        bytes.insert(bytes.end(), {'P', 'F'});  // the next fragment's start is ignored
        EXPECT_EQ(PftFragmentBytes(bytes), size) << c.what;
        PftFragment f;
        ASSERT_EQ(ParsePftFragment(bytes, &f), PftStatus::kOk) << c.what;
        EXPECT_EQ(f.pseq, c.h.pseq) << c.what;
        EXPECT_EQ(f.findex, c.h.findex) << c.what;
        EXPECT_EQ(f.fcount, c.h.fcount) << c.what;
        EXPECT_EQ(f.fec, c.h.fec) << c.what;
        EXPECT_EQ(f.addressed, c.h.addressed) << c.what;
        EXPECT_EQ(f.plen, c.h.plen) << c.what;
        EXPECT_EQ(f.rsK, c.h.rsK) << c.what;
        EXPECT_EQ(f.rsZ, c.h.rsZ) << c.what;
        EXPECT_EQ(f.source, c.h.source) << c.what;
        EXPECT_EQ(f.dest, c.h.dest) << c.what;
        EXPECT_EQ(f.payload.data(), bytes.data() + c.header) << c.what;
        EXPECT_EQ(f.payload.size(), c.h.plen) << c.what;
        EXPECT_EQ(f.bytes.size(), size) << c.what;
    }
}

TEST(EdiPftTest, RefusesDamagedOrImpossibleHeaders) {
    const HeaderFields good{5, 2, 4, true, false, 20, 100, 3};
    auto with = [&](auto change) {
        HeaderFields h = good;
        change(h);
        return HandMadeFragment(h);
    };
    Bytes flipped = HandMadeFragment(good);
    flipped[5] ^= 0x10;
    const Bytes whole = HandMadeFragment(good);
    struct Case {
        const char* what;
        Bytes bytes;
        PftStatus status;
    };
    const Case cases[] = {
        {"AF sync", Bytes{'A', 'F', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, PftStatus::kNotPft},
        {"Findex flipped", flipped, PftStatus::kHeaderCrcError},
        {"cut in the header", Bytes(whole.begin(), whole.begin() + 15), PftStatus::kTruncated},
        {"cut in the payload", Bytes(whole.begin(), whole.end() - 1), PftStatus::kTruncated},
        {"Fcount 0", with([](HeaderFields& h) { h.fcount = 0, h.findex = 0; }),
         PftStatus::kImpossibleField},
        {"Findex = Fcount", with([](HeaderFields& h) { h.findex = 4; }),
         PftStatus::kImpossibleField},
        {"Plen 0", with([](HeaderFields& h) { h.plen = 0; }), PftStatus::kImpossibleField},
        {"RSk 0", with([](HeaderFields& h) { h.rsK = 0, h.rsZ = 0; }), PftStatus::kImpossibleField},
        {"RSk 208", with([](HeaderFields& h) { h.rsK = 208; }), PftStatus::kImpossibleField},
        {"RSz = RSk", with([](HeaderFields& h) { h.rsZ = 100; }), PftStatus::kImpossibleField},
    };
    for (const Case& c : cases) {
        PftFragment f;
        EXPECT_EQ(ParsePftFragment(c.bytes, &f), c.status) << c.what;
    }
}

// --- reassembly ------------------------------------------------------------------------------

// An AF packet of `bytes` bytes in all whose payload depends on `seed`.
Bytes TestPacket(std::uint16_t seq, std::size_t bytes, std::uint32_t seed) {
    std::mt19937 random(seed);
    Bytes payload(bytes - kAfHeaderBytes - kAfCrcBytes);
    for (std::uint8_t& b : payload) {
        b = static_cast<std::uint8_t>(random());
    }
    return MakeAfPacket(seq, payload);
}

struct Reassembled {
    std::vector<Bytes> packets;
    PftCounters counters;
};

Reassembled Reassemble(const std::vector<Bytes>& fragments, PftSettings settings = {},
                       bool flush = true) {
    Reassembled out;
    PftReassembler reassembler(settings);
    AfPacketQueue queue(settings.windowPackets + 1);
    std::span<const std::uint8_t> packet;
    for (const Bytes& bytes : fragments) {
        PftFragment fragment;
        EXPECT_EQ(ParsePftFragment(bytes, &fragment), PftStatus::kOk);
        reassembler.Push(fragment, &queue);
        while (queue.Pop(&packet)) {
            out.packets.emplace_back(packet.begin(), packet.end());
        }
    }
    if (flush) {
        reassembler.Flush(&queue);
        while (queue.Pop(&packet)) {
            out.packets.emplace_back(packet.begin(), packet.end());
        }
    }
    out.counters = reassembler.Counters();
    return out;
}

TEST(EdiPftTest, FecRecoversExactlyAsManyLostFragmentsAsTheParityAllows) {
    // RSk + 48 bytes per chunk spread over f fragments: each lost fragment erases
    // ceil((RSk + 48) / f) bytes of a chunk, and 48 erasures per chunk can be filled.
    struct Case {
        std::size_t afBytes;
        int rsK;
        int f;
        int recoverable;
    };
    const Case cases[] = {
        {956, 192, 15, 3},   // as the recorded multiplexer sends: 16 bytes per chunk each
        {956, 192, 17, 3},   // 15 per chunk, and padding at the end of the last fragment
        {500, 72, 10, 4},    // 12 per chunk
        {290, 100, 37, 12},  // 4 per chunk
        {240, 207, 5, 0},    // 51 per chunk: not even one
        {60, 2, 50, 48},     // one byte per chunk each: the whole parity
    };
    for (const Case& c : cases) {
        const Bytes packet = TestPacket(9, c.afBytes, static_cast<std::uint32_t>(c.rsK));
        PftSendOptions send;
        send.fec = true;
        send.rsK = c.rsK;
        send.fragments = c.f;
        const std::vector<Bytes> all = MakePftFragments(packet, 100, send);
        ASSERT_EQ(all.size(), static_cast<std::size_t>(c.f)) << c.rsK;
        const std::string what = "RSk " + std::to_string(c.rsK) + " f " + std::to_string(c.f);
        // Lose fragments spread over the packet, then one more.
        for (int lost = 1; lost <= c.recoverable + 1; ++lost) {
            std::vector<Bytes> kept;
            for (int i = 0; i < c.f; ++i) {
                if (i * lost / c.f == (i + 1) * lost / c.f) {  // keeps f - lost of them
                    kept.push_back(all[static_cast<std::size_t>(i)]);
                }
            }
            ASSERT_EQ(kept.size(), static_cast<std::size_t>(c.f - lost)) << what;
            std::reverse(kept.begin(), kept.end());
            const Reassembled out = Reassemble(kept);
            if (lost <= c.recoverable) {
                ASSERT_EQ(out.packets.size(), 1u) << what << " lost " << lost;
                EXPECT_EQ(out.packets[0], packet) << what << " lost " << lost;
                EXPECT_EQ(out.counters.fecRecoveredFragments, lost) << what;
                EXPECT_EQ(out.counters.fecRecoveredPackets, 1) << what;
            } else {
                EXPECT_TRUE(out.packets.empty()) << what << " lost " << lost;
                EXPECT_EQ(out.counters.givenUp, 1) << what << " lost " << lost;
            }
        }
    }
}

TEST(EdiPftTest, FecRepairsDamageInFragmentsThatArrived) {
    const Bytes packet = TestPacket(1, 956, 3);
    PftSendOptions send;
    send.fec = true;
    send.rsK = 192;
    send.fragments = 15;
    std::vector<Bytes> fragments = MakePftFragments(packet, 0, send);
    // 10 bytes of one fragment's payload wrong: 2 per chunk, well within 24 errors a chunk.
    for (std::size_t i = 0; i < 10; ++i) {
        fragments[6][16 + 7 * i] ^= 0x5A;
    }
    Reassembled out = Reassemble(fragments);
    ASSERT_EQ(out.packets.size(), 1u);
    EXPECT_EQ(out.packets[0], packet);
    EXPECT_EQ(out.counters.fecCorrectedPackets, 1);
    // Damage and a lost fragment together: the erasures leave room for the errors.
    fragments.erase(fragments.begin() + 2);
    out = Reassemble(fragments);
    ASSERT_EQ(out.packets.size(), 1u);
    EXPECT_EQ(out.packets[0], packet);
    EXPECT_EQ(out.counters.fecRecoveredFragments, 1);
}

std::vector<std::vector<Bytes>> FragmentedPackets(int count, std::uint16_t firstPseq,
                                                  const PftSendOptions& send,
                                                  std::vector<Bytes>* packets) {
    std::vector<std::vector<Bytes>> fragmented;
    for (int i = 0; i < count; ++i) {
        const std::uint16_t pseq = static_cast<std::uint16_t>(firstPseq + i);
        packets->push_back(TestPacket(pseq, 200 + 37 * (i % 5), static_cast<std::uint32_t>(i)));
        fragmented.push_back(MakePftFragments(packets->back(), pseq, send));
    }
    return fragmented;
}

TEST(EdiPftTest, ReassemblesInAnyOrderAndIgnoresDuplicates) {
    for (const bool fec : {false, true}) {
        PftSendOptions send;
        send.fec = fec;
        send.rsK = 100;
        send.fragments = 6;
        std::vector<Bytes> packets;
        // Across the Pseq wrap, so that the window's arithmetic wraps too.
        const auto fragmented = FragmentedPackets(30, 65520, send, &packets);
        // Two packets at a time, their fragments interleaved and each packet's reversed, every
        // third fragment sent twice, a few fragments of a finished packet sent again late.
        std::vector<Bytes> sent;
        for (std::size_t p = 0; p + 1 < fragmented.size(); p += 2) {
            for (std::size_t i = fragmented[p].size(); i-- > 0;) {
                sent.push_back(fragmented[p + 1][i]);
                sent.push_back(fragmented[p][i]);
                if (i % 3 == 0) {
                    sent.push_back(fragmented[p][i]);
                }
            }
            if (p >= 4) {
                sent.push_back(fragmented[p - 4][0]);
            }
        }
        const Reassembled out = Reassemble(sent, {}, false);
        EXPECT_EQ(out.packets, packets) << "fec " << fec;
        EXPECT_EQ(out.counters.givenUp, 0);
        EXPECT_EQ(out.counters.fecRecoveredPackets, 0);
        EXPECT_EQ(out.counters.duplicates, 15 * 2 + 13);
        EXPECT_EQ(out.counters.fragments, static_cast<std::int64_t>(sent.size()));
    }
}

// Pushes fragments one at a time into a reassembler and keeps what comes out.
class Feeder {
  public:
    explicit Feeder(PftSettings settings)
        : reassembler_(settings), queue_(settings.windowPackets + 1) {}
    void Push(const Bytes& bytes) {
        PftFragment fragment;
        ASSERT_EQ(ParsePftFragment(bytes, &fragment), PftStatus::kOk);
        reassembler_.Push(fragment, &queue_);
        Take();
    }
    void PushAll(const std::vector<Bytes>& fragments) {
        for (const Bytes& f : fragments) {
            Push(f);
        }
    }
    void Flush() {
        reassembler_.Flush(&queue_);
        Take();
    }
    const PftCounters& Counters() const { return reassembler_.Counters(); }
    std::vector<Bytes> out;

  private:
    void Take() {
        std::span<const std::uint8_t> packet;
        while (queue_.Pop(&packet)) {
            out.emplace_back(packet.begin(), packet.end());
        }
    }
    PftReassembler reassembler_;
    AfPacketQueue queue_;
};

TEST(EdiPftTest, APacketShortOfFragmentsWaitsUntilTheyAreOverdue) {
    // Sent in order, fragments of a packet one arrival apart: a missing one is overdue once
    // more than 2 gaps and two packets' worth (8) have arrived since the packet's latest.
    PftSendOptions send;
    send.fragments = 4;
    std::vector<Bytes> packets;
    const auto fragmented = FragmentedPackets(6, 0, send, &packets);
    Feeder feeder({});
    feeder.PushAll(fragmented[0]);
    feeder.PushAll(fragmented[1]);
    feeder.PushAll({fragmented[2].begin(), fragmented[2].end() - 1});  // loses its last
    feeder.PushAll(fragmented[3]);
    feeder.PushAll(fragmented[4]);
    EXPECT_EQ(feeder.out, (std::vector<Bytes>{packets[0], packets[1]}));  // 2 may still come
    EXPECT_EQ(feeder.Counters().givenUp, 0);
    feeder.PushAll(fragmented[5]);
    EXPECT_EQ(feeder.Counters().givenUp, 1);
    EXPECT_EQ(feeder.out,
              (std::vector<Bytes>{packets[0], packets[1], packets[3], packets[4], packets[5]}));
    feeder.Push(fragmented[2].back());  // too late: its packet is finished
    EXPECT_EQ(feeder.Counters().duplicates, 1);
}

// Fragment i of packet p sent `delay` * i packets after its fragment 0, as multiplexers spread
// a packet over time.
std::vector<Bytes> Interleaved(const std::vector<std::vector<Bytes>>& packets, int delay) {
    std::vector<Bytes> out;
    const int count = static_cast<int>(packets.size());
    const int f = static_cast<int>(packets[0].size());
    for (int t = 0; t < count + delay * (f - 1); ++t) {
        for (int i = 0; i < f; ++i) {
            const int p = t - delay * i;
            if (p >= 0 && p < count) {
                out.push_back(packets[static_cast<std::size_t>(p)][static_cast<std::size_t>(i)]);
            }
        }
    }
    return out;
}

TEST(EdiPftTest, AnInterleavingSenderIsWaitedFor) {
    PftSendOptions send;
    send.fragments = 4;
    std::vector<Bytes> packets;
    auto fragmented = FragmentedPackets(30, 0, send, &packets);
    // Eight packets in flight at a time, from the start: nothing is finished too early.
    const Reassembled whole = Reassemble(Interleaved(fragmented, 2), {}, false);
    EXPECT_EQ(whole.packets, packets);
    EXPECT_EQ(whole.counters.givenUp, 0);

    // Packet 10 loses its last two fragments: only it is missing.
    std::vector<Bytes> expected = packets;
    expected.erase(expected.begin() + 10);
    auto lossy = fragmented;
    lossy[10].resize(2);
    lossy[10].push_back(fragmented[9][0]);  // stand-ins that keep the timing: duplicates
    lossy[10].push_back(fragmented[9][1]);
    const Reassembled lost = Reassemble(Interleaved(lossy, 2), {}, false);
    EXPECT_EQ(lost.packets, expected);
    EXPECT_EQ(lost.counters.givenUp, 1);

    // With a settle of 2 packets, packet 12 (its first fragment only) is given up as soon as
    // packet 14 is complete, before its missing fragments are overdue.
    lossy = fragmented;
    for (int i = 1; i < 4; ++i) {
        lossy[12][static_cast<std::size_t>(i)] = fragmented[0][0];  // late duplicates instead
    }
    PftSettings settings;
    settings.settlePackets = 2;
    Feeder feeder(settings);
    for (const Bytes& fragment : Interleaved(lossy, 2)) {
        feeder.Push(fragment);
        if (fragment == fragmented[14][3]) {
            EXPECT_EQ(feeder.Counters().givenUp, 1);
            EXPECT_EQ(feeder.out.back(), packets[14]);
        }
    }
    EXPECT_EQ(feeder.Counters().givenUp, 1);
}

TEST(EdiPftTest, ASenderThatStopsInterleavingIsFollowed) {
    // 40 packets spread over ten packets' time each (fragments 40 arrivals apart), then 60 sent
    // in order, of which packet 80 loses its last fragment: the long gaps are forgotten, and 80
    // is given up a few packets later, not 80 arrivals later.
    PftSendOptions send;
    send.fragments = 4;
    std::vector<Bytes> packets;
    const auto fragmented = FragmentedPackets(100, 0, send, &packets);
    std::vector<Bytes> sent = Interleaved({fragmented.begin(), fragmented.begin() + 40}, 10);
    for (std::size_t p = 40; p < fragmented.size(); ++p) {
        sent.insert(sent.end(), fragmented[p].begin(), fragmented[p].end() - (p == 80 ? 1 : 0));
    }
    Feeder feeder({});
    std::size_t completeAfter80 = 0;
    for (const Bytes& fragment : sent) {
        feeder.Push(fragment);
        if (feeder.Counters().givenUp == 1) {
            break;
        }
        completeAfter80 += fragment == fragmented[81][3] || fragment == fragmented[82][3] ||
                           fragment == fragmented[83][3] || fragment == fragmented[84][3];
    }
    EXPECT_EQ(feeder.Counters().givenUp, 1);
    EXPECT_LE(completeAfter80, 3u);
    ASSERT_GT(feeder.out.size(), 80u);  // those that waited behind it came out with it
    EXPECT_TRUE(std::equal(feeder.out.begin(), feeder.out.begin() + 80, packets.begin()));
    EXPECT_EQ(feeder.out[80], packets[81]);
}

TEST(EdiPftTest, AFragmentBeyondTheWindowFinishesWhatFallsOutOfIt) {
    PftSendOptions send;
    send.fragments = 4;
    PftSettings settings;
    settings.windowPackets = 8;
    Feeder feeder(settings);
    feeder.Push(MakePftFragments(TestPacket(0, 100, 1), 0, send)[0]);
    feeder.Push(MakePftFragments(TestPacket(7, 100, 1), 7, send)[0]);
    EXPECT_EQ(feeder.Counters().givenUp, 0);
    feeder.Push(MakePftFragments(TestPacket(8, 100, 1), 8, send)[0]);  // 0 falls out
    EXPECT_EQ(feeder.Counters().givenUp, 1);
    feeder.Flush();  // the input ends: 7 and 8 as well
    EXPECT_EQ(feeder.Counters().givenUp, 3);
}

TEST(EdiPftTest, PacketsEachShortOfAFragmentFlowWithoutWaitingForTheWindow) {
    // No packet ever completes: each one is finished once its missing fragment is overdue, two
    // packets' worth of fragments later, not when the window runs out.
    PftSendOptions send;
    send.fec = true;
    send.rsK = 192;
    send.fragments = 15;
    std::vector<Bytes> packets;
    const auto fragmented = FragmentedPackets(40, 0, send, &packets);
    std::vector<Bytes> sent;
    for (std::size_t p = 0; p < fragmented.size(); ++p) {
        for (std::size_t i = 0; i < fragmented[p].size(); ++i) {
            if (i != p % 15) {
                sent.push_back(fragmented[p][i]);
            }
        }
    }
    const Reassembled flowing = Reassemble(sent, {}, false);
    EXPECT_GE(flowing.packets.size(), 40u - 3u);
    EXPECT_TRUE(std::equal(flowing.packets.begin(), flowing.packets.end(), packets.begin()));
    EXPECT_EQ(Reassemble(sent).packets, packets);
}

TEST(EdiPftTest, FollowsASenderThatStartsOverOrJumps) {
    PftSendOptions send;
    send.fragments = 3;
    std::vector<Bytes> packets;
    const auto run = FragmentedPackets(10, 500, send, &packets);
    std::vector<Bytes> again;
    const auto restart = FragmentedPackets(10, 3, send, &again);  // Pseq back to 3
    std::vector<Bytes> later;
    const auto jump = FragmentedPackets(10, 20000, send, &later);  // far ahead
    std::vector<Bytes> sent;
    for (const auto* block : {&run, &restart, &jump}) {
        for (const auto& fragments : *block) {
            sent.insert(sent.end(), fragments.begin(), fragments.end());
        }
    }
    const Reassembled out = Reassemble(sent);
    std::vector<Bytes> expected = packets;
    expected.insert(expected.end(), again.begin(), again.end());
    expected.insert(expected.end(), later.begin(), later.end());
    EXPECT_EQ(out.packets, expected);
    EXPECT_EQ(out.counters.restarts, 1);
    EXPECT_EQ(out.counters.givenUp, 0);
}

TEST(EdiPftTest, StrayFragmentsFarFromTheWindowCostTheStreamNothing) {
    // The stream: 300 packets of 15 FEC fragments, sent in order. Mixed into it: lone fragments
    // whose Pseq lies far ahead or behind (stray datagrams), and a second sender's packets
    // (another Pseq range, the same fragment sizes) at 5 % of the datagrams, each of its packets'
    // fragments back to back. Every packet of the stream comes out, none is given up, and the
    // strays are counted.
    PftSendOptions send;
    send.fec = true;
    send.rsK = 192;
    send.fragments = 15;
    std::vector<Bytes> packets;
    const auto stream = FragmentedPackets(300, 1000, send, &packets);
    std::vector<Bytes> others;
    const auto second = FragmentedPackets(40, 40000, send, &others);
    struct Case {
        const char* what;
        int strayEvery;       // a lone fragment far away after every n-th fragment; 0: none
        bool secondSender;    // a packet of the second sender after every 20th packet
        std::int64_t strays;  // fragments counted out of the window
    };
    const Case cases[] = {
        {"one stray far ahead", -1, false, 1},
        {"a stray every 20 fragments", 20, false, 225},
        {"a second sender", 0, true, 15 * 15},
        {"both", 20, true, 225 + 15 * 15},
    };
    for (const Case& c : cases) {
        std::vector<Bytes> sent;
        std::mt19937 random(5);
        std::size_t n = 0;
        std::size_t nextOther = 0;
        for (std::size_t p = 0; p < stream.size(); ++p) {
            for (const Bytes& fragment : stream[p]) {
                sent.push_back(fragment);
                ++n;
                const bool stray = c.strayEvery > 0 ? n % c.strayEvery == 0 : n == 700;
                if (c.strayEvery != 0 && stray) {
                    // A copy of a fragment of the stream, under a Pseq at least 2000 away.
                    Bytes copy = MakePftFragments(
                        packets[p], static_cast<std::uint16_t>(1000 + p + 2000 + random() % 60000),
                        send)[random() % 15];
                    sent.push_back(copy);
                }
            }
            if (c.secondSender && p % 20 == 19 && nextOther < second.size()) {
                for (const Bytes& fragment : second[nextOther]) {
                    sent.push_back(fragment);
                }
                ++nextOther;
            }
        }
        const Reassembled out = Reassemble(sent);
        EXPECT_EQ(out.packets, packets) << c.what;
        EXPECT_EQ(out.counters.givenUp, 0) << c.what;
        EXPECT_EQ(out.counters.outOfWindow, c.strays) << c.what;
        EXPECT_EQ(out.counters.restarts, 0) << c.what;
    }
}

TEST(EdiPftTest, RefusesFragmentsThatDisagreeWithTheirPacket) {
    PftSendOptions send;
    send.fragments = 4;
    const Bytes packet = TestPacket(0, 400, 5);
    const std::vector<Bytes> fragments = MakePftFragments(packet, 0, send);
    send.fragments = 5;
    const std::vector<Bytes> otherCount = MakePftFragments(packet, 0, send);
    HeaderFields tooMany;
    tooMany.pseq = 1;
    tooMany.fcount = kMaxPftFragments + 1;
    const Reassembled out = Reassemble({fragments[0], otherCount[1], fragments[1],
                                        HandMadeFragment(tooMany), fragments[2], fragments[3]});
    ASSERT_EQ(out.packets.size(), 1u);
    EXPECT_EQ(out.packets[0], packet);
    EXPECT_EQ(out.counters.inconsistent, 2);
}

}  // namespace
}  // namespace korvo::input
