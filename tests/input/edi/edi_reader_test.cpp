#include "input/edi/edi_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "input/gen/stream_generator.h"
#include "tests/input/edi_builders.h"

namespace korvo::input {
namespace {

using edi_test::Bytes;
using edi_test::Concat;
using edi_test::EdiUnitsFromEti;
using edi_test::FrameRecord;
using edi_test::MakeAfPacket;
using edi_test::Record;

// A small ensemble of two services as ETI-NI, and its frames as the reference.
const Bytes& Eti() {
    static const Bytes eti = [] {
        StreamSettings a;
        a.s = 2;
        StreamSettings b;
        b.s = 3;
        b.auCount = 3;
        return MakeEtiEnsemble(DefaultEnsemble({a, b}), 4, {}, 11);
    }();
    return eti;
}

std::vector<FrameRecord> EtiRecords() {
    ByteReader reader(Eti());
    EtiReader eti(&reader);
    EtiFrame frame;
    std::vector<FrameRecord> records;
    while (eti.Next(&frame) == EtiResult::kFrame) {
        records.push_back(Record(frame));
    }
    return records;
}

struct Form {
    const char* name;
    bool pft;
    PftSendOptions send;
};

std::vector<Form> Forms() {
    PftSendOptions fec;
    fec.fec = true;
    fec.rsK = 150;
    fec.fragments = 8;
    PftSendOptions plain;
    plain.fragments = 5;
    plain.addressed = true;
    plain.source = 1;
    plain.dest = 0xFFFF;
    return {{"AF", false, {}}, {"PFT with FEC", true, fec}, {"PFT", true, plain}};
}

struct Read {
    std::vector<FrameRecord> records;
    std::vector<bool> continuous;
    EdiCounters counters;
};

Read Drain(EnsembleFrameReader* reader) {
    Read out;
    EtiFrame frame;
    while (reader->Next(&frame) == EtiResult::kFrame) {
        out.records.push_back(Record(frame));
        out.continuous.push_back(frame.continuous);
    }
    return out;
}

Read ReadWhole(const Bytes& bytes) {
    ByteReader reader(bytes);
    EdiReader edi(&reader);
    Read out = Drain(&edi);
    out.counters = edi.Edi();
    return out;
}

// Pushes the stream in pieces of `piece` bytes, taking the frames out after each.
Read ReadInPieces(const Bytes& bytes, std::size_t piece) {
    EdiStreamDecoder decoder;
    Read out;
    EtiFrame frame;
    auto take = [&] {
        while (decoder.NextFrame(&frame)) {
            out.records.push_back(Record(frame));
            out.continuous.push_back(frame.continuous);
        }
    };
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        decoder.PushBytes(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
        take();
    }
    decoder.EndOfStream();
    take();
    out.counters = decoder.Counters();
    return out;
}

Bytes Garbage(std::size_t bytes, std::uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out(bytes);
    for (std::size_t i = 0; i < bytes; ++i) {
        out[i] = static_cast<std::uint8_t>(random());
        // False syncs, so that the search has something to reject.
        if (i % 97 == 5 && i + 1 < bytes) {
            out[i] = i % 2 ? 'A' : 'P';
            out[++i] = 'F';
        }
    }
    return out;
}

TEST(EdiReaderTest, ConformanceScenariosInEveryForm) {
    const std::vector<FrameRecord> reference = EtiRecords();
    ASSERT_GE(reference.size(), 20u);
    for (const Form& form : Forms()) {
        const std::vector<Bytes> units = EdiUnitsFromEti(Eti(), form.pft, form.send);
        const Bytes whole = Concat(units);

        // Whole input, from memory and from a file; every frame after the first continuous.
        const Read memory = ReadWhole(whole);
        EXPECT_EQ(memory.records, reference) << form.name;
        EXPECT_EQ(memory.continuous.front(), false) << form.name;
        EXPECT_EQ(std::count(memory.continuous.begin(), memory.continuous.end(), true),
                  static_cast<long>(reference.size()) - 1)
            << form.name;
        EXPECT_EQ(memory.counters.afPackets, static_cast<std::int64_t>(reference.size()));
        EXPECT_EQ(memory.counters.pftFragments,
                  form.pft ? static_cast<std::int64_t>(units.size()) : 0);
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(whole.data(), 1, whole.size(), file), whole.size());
        std::rewind(file);
        ByteReader fileReader(file, static_cast<std::int64_t>(whole.size()), true);
        EdiReader fromFile(&fileReader);
        EXPECT_EQ(Drain(&fromFile).records, reference) << form.name;

        // Stop after three frames, rewind, and read everything again.
        ASSERT_TRUE(fileReader.Rewind());
        fromFile.Reset();
        EtiFrame frame;
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(fromFile.Next(&frame), EtiResult::kFrame);
        }
        ASSERT_TRUE(fileReader.Rewind());
        fromFile.Reset();
        const Read again = Drain(&fromFile);
        EXPECT_EQ(again.records, reference) << form.name;
        EXPECT_EQ(again.continuous, memory.continuous) << form.name;

        // Pushed byte by byte, and in pieces that fall at every alignment of the units.
        for (std::size_t piece : {1, 2, 3, 7, 13, 95, 96, 97, 1000, 4096}) {
            EXPECT_EQ(ReadInPieces(whole, piece).records, reference)
                << form.name << " pieces of " << piece;
        }

        // Garbage in front, with false syncs in it.
        for (std::size_t garbage : {1, 2, 7, 95, 1000, 70000}) {
            const Bytes prefixed = Concat({Garbage(garbage, 3), whole});
            const Read out = ReadWhole(prefixed);
            EXPECT_EQ(out.records, reference) << form.name << " garbage " << garbage;
            EXPECT_EQ(out.counters.skippedBytes, static_cast<std::int64_t>(garbage));
            EXPECT_EQ(ReadInPieces(prefixed, 61).records, reference) << form.name << garbage;
        }

        // Cut anywhere: the frames complete before the cut come out; a PFT packet short of
        // fragments at the end only when its FEC can restore it.
        std::size_t end = 0;
        std::vector<std::size_t> unitEnds;
        for (const Bytes& unit : units) {
            unitEnds.push_back(end += unit.size());
        }
        const std::size_t perPacket = units.size() / reference.size();
        for (std::size_t cut : {std::size_t{1}, unitEnds[0] - 1, unitEnds[0], unitEnds[0] + 1,
                                whole.size() / 2, whole.size() / 2 + 1, whole.size() - 1}) {
            const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
            const std::size_t wholeUnits = static_cast<std::size_t>(
                std::upper_bound(unitEnds.begin(), unitEnds.end(), cut) - unitEnds.begin());
            const std::size_t wholePackets = wholeUnits / perPacket;
            const Read out = ReadWhole(part);
            ASSERT_LE(out.records.size(), reference.size());
            EXPECT_TRUE(std::equal(out.records.begin(), out.records.end(), reference.begin()))
                << form.name << " cut " << cut;
            const bool restorable = form.send.fec && wholeUnits % perPacket != 0;
            EXPECT_GE(out.records.size(), wholePackets) << form.name << " cut " << cut;
            EXPECT_LE(out.records.size(), wholePackets + (restorable ? 1 : 0))
                << form.name << " cut " << cut;
            const bool insideUnit = cut != unitEnds[wholeUnits == 0 ? 0 : wholeUnits - 1];
            EXPECT_EQ(out.counters.truncatedUnits, insideUnit && wholeUnits > 0 ? 1 : 0)
                << form.name << " cut " << cut;
            EXPECT_EQ(ReadInPieces(part, 50).records, out.records) << form.name << " cut " << cut;
        }
    }
}

TEST(EdiReaderTest, DamagedUnitsInARunAreCountedAndTheRestIsKept) {
    const std::vector<FrameRecord> reference = EtiRecords();
    std::vector<Bytes> units = EdiUnitsFromEti(Eti(), false);
    // Packet 4: one payload bit (a CRC failure in its place); packet 9: cut short (its LEN
    // points past it, so the stream is searched); packet 13: a lone garbage byte after it.
    units[4][60] ^= 0x08;
    units[9].resize(units[9].size() / 2);
    units[13].push_back(0x33);
    const Read out = ReadWhole(Concat(units));
    std::vector<FrameRecord> expected = reference;
    expected.erase(expected.begin() + 9);
    expected.erase(expected.begin() + 4);
    EXPECT_EQ(out.records, expected);
    EXPECT_EQ(out.counters.afCrcErrors, 1);
    EXPECT_EQ(out.counters.seqGaps, 2);
    EXPECT_EQ(out.counters.seqLostPackets, 2);
    EXPECT_EQ(out.counters.syncLosses, 2);
    EXPECT_EQ(out.counters.skippedBytes, static_cast<std::int64_t>(units[9].size() + 1));
    // The frames after a lost one start a new run.
    EXPECT_FALSE(out.continuous[4]);
    EXPECT_FALSE(out.continuous[8]);
    EXPECT_TRUE(out.continuous[12]);
}

TEST(EdiReaderTest, RecognisesEdiAndRejectsLookalikes) {
    for (const Form& form : Forms()) {
        const Bytes whole = Concat(EdiUnitsFromEti(Eti(), form.pft, form.send));
        EXPECT_TRUE(LooksLikeEdi(whole)) << form.name;
        EXPECT_TRUE(LooksLikeEdi(Concat({Garbage(5000, 1), whole}))) << form.name;
        const std::vector<Bytes> one = edi_test::SplitUnits(whole);
        EXPECT_TRUE(LooksLikeEdi(one[0])) << form.name;  // alone, to the end of the bytes
        Bytes damaged = one[0];
        damaged[form.pft ? 8 : 20] ^= 0x40;
        EXPECT_FALSE(LooksLikeEdi(damaged)) << form.name;
    }
    // Sound but not followed by another unit; without a CRC; garbage; ETI-NI.
    Bytes followed = MakeAfPacket(1, Bytes(30, 1));
    followed.push_back(0);
    EXPECT_FALSE(LooksLikeEdi(followed));
    EXPECT_FALSE(LooksLikeEdi(MakeAfPacket(1, Bytes(30, 1), 0x10)));
    EXPECT_FALSE(LooksLikeEdi(Garbage(100000, 9)));
    EXPECT_FALSE(LooksLikeEdi(Eti()));
    EXPECT_FALSE(LooksLikeEdi({}));
}

// --- datagrams --------------------------------------------------------------------------------

TEST(EdiDecoderTest, DatagramsOneAtATimeWithLossDamageAndStrangers) {
    const std::vector<FrameRecord> reference = EtiRecords();
    std::vector<Bytes> units = EdiUnitsFromEti(Eti(), false);
    EdiDecoder decoder;
    std::vector<FrameRecord> records;
    std::vector<int> lostBefore;
    EtiFrame frame;
    auto push = [&](const Bytes& datagram) {
        const EdiDatagram kind = decoder.PushDatagram(datagram);
        while (decoder.NextFrame(&frame)) {
            records.push_back(Record(frame));
            lostBefore.push_back(frame.continuous ? 0 : frame.lostBefore);
        }
        return kind;
    };
    Bytes crcFailure = units[3];
    crcFailure[40] ^= 1;
    auto payloadOf = [&](std::size_t i) {
        return std::span(units[i]).subspan(kAfHeaderBytes, units[i].size() - 12);
    };
    const Bytes otherProtocol = MakeAfPacket(6, payloadOf(6), 0x90, 'X');
    const Bytes otherRevision = MakeAfPacket(8, payloadOf(8), 0xA0);  // MAJ 2
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (i == 3) {
            EXPECT_EQ(push(crcFailure), EdiDatagram::kDamaged);
        } else if (i == 6) {
            EXPECT_EQ(push(otherProtocol), EdiDatagram::kAfPacket);
        } else if (i == 8) {
            EXPECT_EQ(push(otherRevision), EdiDatagram::kAfPacket);
        } else if (i == 11) {
            continue;  // lost on the way
        } else {
            EXPECT_EQ(push(units[i]), EdiDatagram::kAfPacket);
        }
        if (i == 5) {
            EXPECT_EQ(push(units[i]), EdiDatagram::kAfPacket);  // delivered twice: dropped
        }
        if (i == 12) {
            EXPECT_EQ(push(Bytes{0x47, 0x1F, 0xFF, 0x10}), EdiDatagram::kNotEdi);  // a TS packet
            EXPECT_EQ(push(Bytes{'P', 'F', 1}), EdiDatagram::kDamaged);
        }
    }
    std::vector<FrameRecord> expected;
    std::vector<int> expectedLost;
    int previous = -1;
    for (int i = 0; i < static_cast<int>(reference.size()); ++i) {
        if (i != 3 && i != 6 && i != 8 && i != 11) {
            expected.push_back(reference[static_cast<std::size_t>(i)]);
            expectedLost.push_back(previous < 0 ? 0 : i - previous - 1);
            previous = i;
        }
    }
    EXPECT_EQ(records, expected);
    // A lost frame shows as the count of frames missing before the next one, by FCT.
    EXPECT_EQ(lostBefore, expectedLost);
    const EdiCounters& c = decoder.Counters();
    EXPECT_EQ(c.afCrcErrors, 1);
    EXPECT_EQ(c.afDuplicates, 1);
    EXPECT_EQ(c.unsupported, 2);
    EXPECT_EQ(c.seqGaps, 2);  // around 3 and 11 (6 and 8 arrived, unreadable as they are)
    EXPECT_EQ(c.notEdi, 1);
    EXPECT_EQ(c.pftHeaderErrors, 1);
    EXPECT_EQ(decoder.FrameCounters().frames, static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(decoder.FrameCounters().lostFrames, 4);
}

TEST(EdiDecoderTest, AJumpInSeqBreaksContinuityWhereFctCannotTell) {
    // 250 packets lost between frames 4 and 5 leave FCT running on (it counts modulo 250); SEQ
    // tells the jump, 6 s: longer than a loss, so a discontinuity with no time lost. One packet
    // alone whose SEQ jumps is the stray: nothing happens.
    for (const bool stray : {false, true}) {
        const std::vector<Bytes> before = EdiUnitsFromEti(Eti(), false, {}, 0);
        const std::vector<Bytes> after = EdiUnitsFromEti(Eti(), false, {}, 250);
        EdiDecoder decoder;
        EtiFrame frame;
        std::vector<EtiFrame> frames;
        for (std::size_t i = 0; i < 8; ++i) {
            const bool jumped = stray ? i == 5 : i >= 5;
            ASSERT_EQ(decoder.PushDatagram(jumped ? after[i] : before[i]), EdiDatagram::kAfPacket);
            while (decoder.NextFrame(&frame)) {
                frames.push_back(frame);
            }
        }
        ASSERT_EQ(frames.size(), 8u) << stray;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].fct, static_cast<int>(i)) << stray << i;
            EXPECT_EQ(frames[i].continuous, i != 0 && (stray || i != 5)) << stray << i;
            EXPECT_EQ(frames[i].discontinuity, !stray && i == 5) << stray << i;
            EXPECT_EQ(frames[i].lostBefore, 0) << stray << i;
        }
        EXPECT_EQ(decoder.FrameCounters().discontinuities, stray ? 0 : 1);
        EXPECT_EQ(decoder.FrameCounters().lostFrames, 0);
    }
}

}  // namespace
}  // namespace korvo::input
