#include "input/eti/eti_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "core/au_crc.h"
#include "input/gen/stream_generator.h"

namespace korvo::input {
namespace {

std::vector<std::uint8_t> Ensemble(int superFrames, const Damage& damage = {}) {
    StreamSettings a;
    a.s = 4;
    StreamSettings b;
    b.s = 9;
    b.auCount = 3;
    return MakeEtiEnsemble(DefaultEnsemble({a, b}), superFrames, damage, 3);
}

struct ReadAll {
    std::vector<EtiFrame> frames;  // spans are not kept valid: only the fields are compared
    EtiCounters counters;
};

ReadAll Read(std::vector<std::uint8_t> bytes) {
    ByteReader reader(std::move(bytes));
    EtiReader eti(&reader);
    ReadAll all;
    EtiFrame frame;
    while (eti.Next(&frame) == EtiResult::kFrame) {
        all.frames.push_back(frame);
    }
    all.counters = eti.Counters();
    return all;
}

// One frame written field by field, both CRCs computed over what was written, as whoever crafts a
// frame would do:
//
//   ERR FSYNC | FCT | FICF NST | FP MID FL | STC x NST | MNSC CRC | MST (FIC, streams) | CRC RFU
struct Crafted {
    int nst = 1;
    int stl = 0;       // of every stream, in 64-bit words
    bool fic = false;  // 96 bytes (mode I)
    int flOffset = 0;  // added to the FL that matches the streams
    bool oddFsync = false;
};

std::vector<std::uint8_t> Craft(const Crafted& c) {
    std::vector<std::uint8_t> f(kEtiFrameBytes, 0x55);
    const std::uint32_t fsync = c.oddFsync ? kFsyncOdd : kFsyncEven;
    f[0] = 0xFF;
    f[1] = static_cast<std::uint8_t>(fsync >> 16);
    f[2] = static_cast<std::uint8_t>(fsync >> 8);
    f[3] = static_cast<std::uint8_t>(fsync);
    f[4] = c.oddFsync ? 1 : 0;
    f[5] = static_cast<std::uint8_t>((c.fic ? 0x80 : 0) | (c.nst & 0x7F));
    const int mstBytes = (c.fic ? 96 : 0) + 8 * c.nst * c.stl;
    const int fl = c.nst + 1 + mstBytes / 4 + c.flOffset;
    f[6] = static_cast<std::uint8_t>((1 << 3) | ((fl >> 8) & 0x07));
    f[7] = static_cast<std::uint8_t>(fl);
    for (int i = 0; i < c.nst; ++i) {
        std::uint8_t* stc = f.data() + 8 + 4 * i;
        stc[0] = static_cast<std::uint8_t>((i % 64) << 2);
        stc[1] = 0;
        stc[2] = static_cast<std::uint8_t>((c.stl >> 8) & 0x03);
        stc[3] = static_cast<std::uint8_t>(c.stl);
    }
    const int eoh = 8 + 4 * c.nst;
    f[eoh] = f[eoh + 1] = 0;  // MNSC
    const auto crc = static_cast<std::uint16_t>(~AuCrcRegister(f.data() + 4, eoh + 2 - 4));
    f[eoh + 2] = static_cast<std::uint8_t>(crc >> 8);
    f[eoh + 3] = static_cast<std::uint8_t>(crc);
    const int mst = eoh + 4;
    if (mst + mstBytes + 4 <= kEtiFrameBytes) {
        const auto mstCrc = static_cast<std::uint16_t>(~AuCrcRegister(f.data() + mst, mstBytes));
        f[mst + mstBytes] = static_cast<std::uint8_t>(mstCrc >> 8);
        f[mst + mstBytes + 1] = static_cast<std::uint8_t>(mstCrc);
    }
    return f;
}

TEST(EtiReaderTest, CraftedHeadersWithValidCrcsAreCheckedAgainstTheFrame) {
    struct Case {
        const char* what;
        Crafted frame;
        bool accepted;
    };
    const Case cases[] = {
        {"NST 64, the most a frame carries", {.nst = 64}, true},
        {"NST 65", {.nst = 65}, false},
        {"NST 127, the field's largest", {.nst = 127}, false},
        {"NST 64 with FIC and streams", {.nst = 64, .stl = 11, .fic = true}, true},
        {"streams end exactly before EOF and TIST", {.nst = 1, .stl = 765}, true},
        {"streams run into EOF", {.nst = 1, .stl = 766}, false},
        {"STL sum beyond the frame", {.nst = 2, .stl = 1023}, false},
        {"FL one word short", {.nst = 3, .stl = 4, .flOffset = -1}, false},
        {"FL one word long", {.nst = 3, .stl = 4, .flOffset = 1}, false},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> bytes = Craft(c.frame);
        EtiFrame parsed;
        EtiStream untouched;
        untouched.subchannelId = 99;
        parsed.streams.fill(untouched);  // to see what is written
        EXPECT_EQ(EtiReader::ParseFrame(bytes, &parsed), c.accepted) << c.what;
        EXPECT_EQ(parsed.headerOk, c.accepted) << c.what;
        EXPECT_EQ(parsed.streamCount, c.accepted ? c.frame.nst : 0) << c.what;
        if (c.frame.nst > kEtiMaxStreams) {
            for (const EtiStream& stream : parsed.streams) {
                EXPECT_EQ(stream.subchannelId, 99) << c.what;
            }
        }
        if (c.accepted) {
            EXPECT_TRUE(parsed.mstCrcOk) << c.what;
            EXPECT_EQ(parsed.streams[c.frame.nst - 1].data.size(),
                      static_cast<std::size_t>(8 * c.frame.stl))
                << c.what;
        }
    }
    // In a stream, frames with too many streams keep their sync by FSYNC alone and are read as
    // damaged headers.
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < 4; ++i) {
        const auto frame = Craft({.nst = 100, .oddFsync = i % 2 == 1});
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    const ReadAll all = Read(stream);
    ASSERT_EQ(all.frames.size(), 4u);
    EXPECT_EQ(all.counters.headerCrcErrors, 4);
    for (const EtiFrame& frame : all.frames) {
        EXPECT_FALSE(frame.headerOk);
        EXPECT_EQ(frame.streamCount, 0);
    }
}

TEST(EtiReaderTest, ReadsHeaderStreamsAndFic) {
    const auto bytes = Ensemble(2);  // 2 super frames, phases 0 and 1: 11 frames
    ASSERT_EQ(bytes.size(), 11u * kEtiFrameBytes);
    ByteReader reader(bytes);
    EtiReader eti(&reader);
    EtiFrame frame;
    ASSERT_EQ(eti.Next(&frame), EtiResult::kFrame);
    EXPECT_TRUE(frame.headerOk);
    EXPECT_TRUE(frame.mstCrcOk);
    EXPECT_FALSE(frame.continuous);  // nothing before it
    EXPECT_EQ(frame.fsync, kFsyncEven);
    EXPECT_EQ(frame.fct, 0);
    EXPECT_EQ(frame.mid, 1);
    EXPECT_TRUE(frame.ficPresent);
    EXPECT_EQ(frame.fic.size(), 96u);
    EXPECT_EQ(frame.fl, 2 + 1 + 24 + 6 * 4 + 6 * 9);
    ASSERT_EQ(frame.streamCount, 2);
    EXPECT_EQ(frame.streams[0].subchannelId, 1);
    EXPECT_EQ(frame.streams[0].startAddress, 0);
    EXPECT_EQ(frame.streams[0].stl, 12);
    EXPECT_EQ(frame.streams[1].subchannelId, 2);
    EXPECT_EQ(frame.streams[1].startAddress, 24);
    EXPECT_EQ(frame.streams[1].data.size(), 24u * 9);
    EXPECT_EQ(frame.FindStream(2), &frame.streams[1]);
    EXPECT_EQ(frame.FindStream(3), nullptr);
    ASSERT_EQ(eti.Next(&frame), EtiResult::kFrame);
    EXPECT_EQ(frame.fsync, kFsyncOdd);
    EXPECT_EQ(frame.fct, 1);
    EXPECT_TRUE(frame.continuous);
}

TEST(EtiReaderTest, CountsCrcErrorsAndKeepsSyncThroughThem) {
    auto bytes = Ensemble(2);
    bytes[3 * kEtiFrameBytes + 9] ^= 0x04;    // frame 3: STC, so the EOH CRC fails
    bytes[5 * kEtiFrameBytes + 300] ^= 0x80;  // frame 5: inside the MST
    const ReadAll all = Read(bytes);
    ASSERT_EQ(all.frames.size(), 11u);
    EXPECT_EQ(all.counters.headerCrcErrors, 1);
    EXPECT_EQ(all.counters.mstCrcErrors, 1);
    EXPECT_EQ(all.counters.syncLosses, 0);
    EXPECT_FALSE(all.frames[3].headerOk);
    EXPECT_EQ(all.frames[3].streamCount, 0);
    EXPECT_FALSE(all.frames[4].continuous);  // follows a frame that could not be read
    EXPECT_TRUE(all.frames[5].headerOk);
    EXPECT_FALSE(all.frames[5].mstCrcOk);
    EXPECT_TRUE(all.frames[5].continuous);
    EXPECT_EQ(all.counters.gaps, 0);  // FCT 2 -> (3) -> 4 is no gap: 3 was there
}

TEST(EtiReaderTest, ReportsLostFramesByFct) {
    Damage damage;
    damage.dropEtiFrames = {4, 7, 8};
    const ReadAll all = Read(Ensemble(2, damage));
    ASSERT_EQ(all.frames.size(), 8u);
    EXPECT_EQ(all.counters.gaps, 2);
    EXPECT_EQ(all.counters.lostFrames, 3);
    EXPECT_EQ(all.frames[4].fct, 5);
    EXPECT_EQ(all.frames[4].lostBefore, 1);
    EXPECT_FALSE(all.frames[4].continuous);
    EXPECT_EQ(all.frames[6].fct, 9);
    EXPECT_EQ(all.frames[6].lostBefore, 2);
}

TEST(EtiReaderTest, ResyncsAfterGarbageAndDropsATruncatedFrame) {
    const auto clean = Ensemble(2);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::size_t frames;
        std::int64_t skipped;
    };
    std::vector<std::uint8_t> prefixed(1000, 0x07);  // looks like FSYNC's first byte throughout
    prefixed.insert(prefixed.end(), clean.begin(), clean.end());
    std::vector<std::uint8_t> inserted(clean.begin(), clean.begin() + 4 * kEtiFrameBytes);
    inserted.insert(inserted.end(), 777, 0xA5);
    inserted.insert(inserted.end(), clean.begin() + 4 * kEtiFrameBytes, clean.end());
    std::vector<std::uint8_t> cut(clean.begin(), clean.end() - 100);
    std::vector<std::uint8_t> midCut(clean.begin(), clean.begin() + 2 * kEtiFrameBytes + 3000);
    midCut.insert(midCut.end(), clean.begin() + 3 * kEtiFrameBytes, clean.end());
    const Case cases[] = {
        {"garbage prefix", prefixed, 11, 1000},
        {"garbage between frames", inserted, 11, 777},
        {"truncated last frame", cut, 10, kEtiFrameBytes - 100},
        // Frame 2 is cut after 3000 bytes: read as a whole frame it runs into frame 3 (and fails
        // its MST CRC); frame 4 is then not where it should be, and the search finds it.
        {"frame cut in the middle", midCut, 10, 3000},
    };
    for (const Case& c : cases) {
        const ReadAll all = Read(c.bytes);
        EXPECT_EQ(all.frames.size(), c.frames) << c.what;
        EXPECT_EQ(all.counters.skippedBytes, c.skipped) << c.what;
        for (const EtiFrame& frame : all.frames) {
            EXPECT_TRUE(frame.headerOk) << c.what;
        }
    }
}

TEST(EtiReaderTest, SearchesAcrossRefillsOfAFileReader) {
    // Long garbage before a first frame whose header is damaged: the search runs over several
    // refills of the reader's buffer, at each alignment of the frame to its edge.
    const auto clean = Ensemble(2);
    for (std::size_t garbage : {65536 + 6144, 65536 + 2 * 6144 - 2, 65536 + 2 * 6144 + 3, 200000}) {
        std::vector<std::uint8_t> bytes(garbage, 0xF8);
        bytes.insert(bytes.end(), clean.begin(), clean.end());
        bytes[garbage + 9] ^= 0x01;  // frame 0's STC
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        std::rewind(file);
        ByteReader reader(file, static_cast<std::int64_t>(bytes.size()), true);
        EtiReader eti(&reader);
        EtiFrame frame;
        int frames = 0;
        int damaged = 0;
        while (eti.Next(&frame) == EtiResult::kFrame) {
            ++frames;
            damaged += frame.headerOk ? 0 : 1;
        }
        EXPECT_EQ(frames, 11) << garbage;
        EXPECT_EQ(damaged, 1) << garbage;
        EXPECT_EQ(eti.Counters().skippedBytes, static_cast<std::int64_t>(garbage));
    }
}

TEST(EtiReaderTest, RecognisesEtiAndRejectsLookalikes) {
    const auto bytes = Ensemble(1);
    EXPECT_TRUE(EtiReader::LooksLikeEti(bytes));
    std::vector<std::uint8_t> fake(3 * kEtiFrameBytes, 0);
    // FSYNC without a valid header and without the alternate one a frame later is no ETI.
    fake[1] = 0x07, fake[2] = 0x3A, fake[3] = 0xB6;
    EXPECT_FALSE(EtiReader::LooksLikeEti(fake));
    // With the alternate FSYNC a frame later, a damaged header is still accepted as sync.
    fake[kEtiFrameBytes + 1] = 0xF8, fake[kEtiFrameBytes + 2] = 0xC5,
                          fake[kEtiFrameBytes + 3] = 0x49;
    EXPECT_TRUE(EtiReader::ConfirmSync(fake, 0));
    for (std::size_t size : {0, 1, 100, kEtiFrameBytes - 1}) {
        EXPECT_FALSE(EtiReader::LooksLikeEti(std::span<const std::uint8_t>(bytes).first(size)));
    }
}

}  // namespace
}  // namespace korvo::input
