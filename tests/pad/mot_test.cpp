// MOT: the data group and session header, the header core and its parameters, and the
// reassembly of objects from segments.
//
//   | ext | CRC | seg | UA | type (4) | CI (4) | RI (4) | [ext 16] | last | seg number (15) |
//   | rfa (3) | TId flag | length (4) | TId (16) | [end user address] | rep (3) | size (13) | data
//   core | BodySize (28) | HeaderSize (13) | ContentType (6) | ContentSubType (9) |
//   parameter | PLI (2) | ParamId (6) | [| ext | length (7 or 15) |] data |
#include "pad/mot.h"

#include <gtest/gtest.h>

#include <numeric>

#include "tests/pad/pad_builders.h"

namespace korvo::pad {
namespace {

using testing::Bytes;

Bytes WithoutCrc(const Bytes& group) {
    return Bytes(group.begin(), group.end() - 2);
}

TEST(MotTest, DataGroupAndSessionHeader) {
    MotSegment s;
    const Bytes body = WithoutCrc(testing::MotGroup(4, 0xBEEF, 0x1234, true, {9, 8, 7}));
    ASSERT_TRUE(ParseMotSegment(body, &s));
    EXPECT_EQ(s.dataGroupType, 4);
    EXPECT_TRUE(s.last);
    EXPECT_EQ(s.segmentNumber, 0x1234);
    EXPECT_EQ(s.transportId, 0xBEEF);
    EXPECT_EQ(Bytes(s.data.begin(), s.data.end()), (Bytes{9, 8, 7}));

    // Extension field, an end user address after the transport id, continuity and repetition
    // indices, a repetition count: all read past or into their fields.
    const Bytes full = {0xF3, 0xA5, 0x11, 0x22, 0x00, 0x07, 0x14, 0x00,
                        0x2A, 0xAA, 0xBB, 0x40, 0x02, 5,    6,    0xFF};
    ASSERT_TRUE(ParseMotSegment(full, &s));
    EXPECT_EQ(s.dataGroupType, 3);
    EXPECT_EQ(s.continuityIndex, 0xA);
    EXPECT_EQ(s.repetitionIndex, 0x5);
    EXPECT_FALSE(s.last);
    EXPECT_EQ(s.segmentNumber, 7);
    EXPECT_EQ(s.transportId, 0x002A);
    EXPECT_EQ(s.repetitionCount, 2);
    EXPECT_EQ(Bytes(s.data.begin(), s.data.end()), (Bytes{5, 6}));  // the byte after is ignored

    const Bytes refused[] = {
        {0x54, 0x00, 0x80, 0x00, 0x12, 0x00, 0x01, 0x00, 0x01, 9},        // no segment field
        {0x64, 0x00, 0x80, 0x00, 0x12, 0x00, 0x01, 0x00, 0x01, 9},        // no user access
        {0x74, 0x00, 0x80, 0x00, 0x02, 0x00, 0x01, 0x00, 0x01, 9},        // no transport id
        {0x74, 0x00, 0x80, 0x00, 0x12, 0x00, 0x01, 0x00, 0x05, 9, 9, 9},  // segment past the end
        {0x74, 0x00, 0x80, 0x00, 0x1F, 0x00, 0x01},                       // address past the end
        {0x74, 0x00, 0x80},                                               // cut
    };
    for (const Bytes& group : refused) {
        EXPECT_FALSE(ParseMotSegment(group, &s)) << ::testing::PrintToString(group);
    }
}

TEST(MotTest, HeaderCoreAndContentName) {
    // The fixture's first header: 9112 bytes, HeaderSize 23, image/JFIF, TriggerTime, name.
    const Bytes header = {0x00, 0x02, 0x39, 0x80, 0x0B, 0x84, 0x01, 0x85, 0x00, 0x00, 0x00, 0x00,
                          0xCC, 0x09, 0x00, '0',  '0',  '0',  '0',  '.',  'j',  'p',  'g'};
    MotHeader h;
    ASSERT_TRUE(ParseMotHeader(header, &h));
    EXPECT_EQ(h.bodySize, 9112u);
    EXPECT_EQ(h.headerSize, 23);
    EXPECT_EQ(h.contentType, 2);
    EXPECT_EQ(h.contentSubType, 1);
    EXPECT_TRUE(h.hasContentName);
    EXPECT_EQ(h.contentName, "0000.jpg");

    // Every field at its extremes, through the builder's bit packing.
    ASSERT_TRUE(ParseMotHeader(testing::MotHeaderBytes(0x0FFFFFFF, 0x3F, 0x1FF, "x"), &h));
    EXPECT_EQ(h.bodySize, 0x0FFFFFFFu);
    EXPECT_EQ(h.contentType, 0x3F);
    EXPECT_EQ(h.contentSubType, 0x1FF);
}

TEST(MotTest, ParametersAreSkippedByTheirLengths) {
    auto header = [](Bytes extension) {
        const auto size = static_cast<std::uint16_t>(7 + extension.size());
        Bytes h = {0x00,
                   0x00,
                   0x01,
                   0x00,
                   static_cast<std::uint8_t>(size >> 1),
                   static_cast<std::uint8_t>((size & 1) << 7 | 2 << 1),
                   0x03};
        h.insert(h.end(), extension.begin(), extension.end());
        return h;
    };
    Bytes longParam = {0xE5, 0x80, 0x90};  // PLI 11 with a 15-bit length of 144
    longParam.resize(3 + 144, 0x77);
    longParam.insert(longParam.end(), {0xCC, 0x04, 0x40, 'a', 0x8D, 'c'});  // ISO 8859-1 name
    MotHeader h;
    ASSERT_TRUE(ParseMotHeader(header(longParam), &h));
    EXPECT_EQ(h.contentNameCharset, 4);
    EXPECT_EQ(h.contentName,
              "a\xEF\xBF\xBD"
              "c");  // a C1 control never passes

    // PLI 00, 01 and 10, then a UTF-8 name with an escape sequence.
    ASSERT_TRUE(ParseMotHeader(
        header({0x0A, 0x41, 0x07, 0x8B, 1, 2, 3, 4, 0xCC, 0x05, 0xF0, 0x1B, ']', '0', ';'}), &h));
    EXPECT_EQ(h.contentName, "\xEF\xBF\xBD]0;");
    EXPECT_EQ(h.contentNameCharset, 15);

    const Bytes lying[] = {
        header({0xCC, 0x09, 0x00, 'a'}),             // the name runs past HeaderSize
        header({0xC5}),                              // the length indicator is missing
        header({0xC5, 0x80}),                        // half a 15-bit length indicator
        header({0x85, 0, 0}),                        // four bytes, two there
        {0x00, 0x00, 0x01, 0x00, 0x02, 0x04, 0x03},  // HeaderSize 4, below the core
        {0x00, 0x00, 0x01, 0x00, 0x05},              // shorter than the core
    };
    for (const Bytes& bytes : lying) {
        EXPECT_FALSE(ParseMotHeader(bytes, &h)) << ::testing::PrintToString(bytes);
    }
}

TEST(MotTest, MimeTypes) {
    EXPECT_STREQ(MotMimeType(2, 1), "image/jpeg");
    EXPECT_STREQ(MotMimeType(2, 3), "image/png");
    EXPECT_STREQ(MotMimeType(2, 0), "image/gif");
    EXPECT_STREQ(MotMimeType(2, 2), "image/bmp");
    EXPECT_STREQ(MotMimeType(1, 2), "text/html");
    EXPECT_STREQ(MotMimeType(2, 9), "application/octet-stream");
    EXPECT_STREQ(MotMimeType(7, 1), "application/octet-stream");
}

// Segments of one object: its header (one segment) and its body cut into `segmentSize` pieces.
struct ObjectSegments {
    std::vector<Bytes> groups;  // MOT data groups without their CRC
    Bytes body;
};

ObjectSegments MakeObject(std::uint16_t transportId, std::size_t bodySize, const std::string& name,
                          std::size_t segmentSize = 100, std::uint8_t seed = 0) {
    ObjectSegments object;
    object.body.resize(bodySize);
    std::iota(object.body.begin(), object.body.end(), seed);
    object.groups.push_back(WithoutCrc(testing::MotGroup(
        3, transportId, 0, true,
        testing::MotHeaderBytes(static_cast<std::uint32_t>(bodySize), 2, 1, name))));
    const std::size_t count = (bodySize + segmentSize - 1) / segmentSize;
    for (std::size_t i = 0; i < count; ++i) {
        const auto begin = object.body.begin() + static_cast<std::ptrdiff_t>(i * segmentSize);
        const auto end = object.body.begin() +
                         static_cast<std::ptrdiff_t>(std::min(bodySize, (i + 1) * segmentSize));
        object.groups.push_back(WithoutCrc(testing::MotGroup(
            4, transportId, static_cast<std::uint16_t>(i), i + 1 == count, Bytes(begin, end))));
    }
    return object;
}

// Pushes groups; returns the objects completed.
std::vector<MotObject> Feed(MotAssembler* assembler, const std::vector<Bytes>& groups) {
    std::vector<MotObject> complete;
    for (const Bytes& group : groups) {
        MotSegment segment;
        EXPECT_TRUE(ParseMotSegment(group, &segment));
        MotObject object;
        if (assembler->Push(segment, &object)) {
            complete.push_back(std::move(object));
        }
    }
    return complete;
}

TEST(MotTest, ObjectsInterleavedAndOutOfOrderComplete) {
    const ObjectSegments a = MakeObject(1, 950, "a.jpg");
    const ObjectSegments b = MakeObject(2, 300, "b.jpg", 64, 7);
    std::vector<Bytes> groups;
    // b's body first, backwards, then a's segments interleaved with b's header, a's header last.
    for (std::size_t i = b.groups.size() - 1; i >= 1; --i) {
        groups.push_back(b.groups[i]);
    }
    for (std::size_t i = 1; i < a.groups.size(); ++i) {
        groups.push_back(a.groups[i]);
        groups.push_back(a.groups[i]);  // each segment twice: repetitions are ignored
        if (i == 3) {
            groups.push_back(b.groups[0]);
        }
    }
    groups.push_back(a.groups[0]);
    MotAssembler assembler;
    const auto complete = Feed(&assembler, groups);
    ASSERT_EQ(complete.size(), 2u);
    EXPECT_EQ(complete[0].transportId, 2);
    EXPECT_EQ(complete[0].body, b.body);
    EXPECT_EQ(complete[0].header.contentName, "b.jpg");
    EXPECT_EQ(complete[1].transportId, 1);
    EXPECT_EQ(complete[1].body, a.body);
    EXPECT_FALSE(complete[1].repeated);
    EXPECT_EQ(assembler.ObjectsInFlight(), 0u);
    EXPECT_EQ(assembler.Counters().incomplete, 0);
}

TEST(MotTest, RepeatedTransmissionIsRecognised) {
    const ObjectSegments a = MakeObject(5, 500, "a.png");
    std::vector<Bytes> twice = a.groups;
    twice.push_back(a.groups.back());  // a late repetition of one segment starts nothing
    twice.insert(twice.end(), a.groups.begin(), a.groups.end());
    MotAssembler assembler;
    auto complete = Feed(&assembler, twice);
    ASSERT_EQ(complete.size(), 2u);
    EXPECT_FALSE(complete[0].repeated);
    EXPECT_TRUE(complete[1].repeated);
    EXPECT_EQ(complete[1].body, a.body);

    // Other bytes under the same transport id are a new object, not a repetition.
    complete = Feed(&assembler, MakeObject(5, 500, "a.png", 100, 1).groups);
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_FALSE(complete[0].repeated);
    EXPECT_EQ(assembler.Counters().complete, 3);
    EXPECT_EQ(assembler.Counters().repeated, 1);
    EXPECT_EQ(assembler.Counters().incomplete, 0);
}

TEST(MotTest, AnObjectIsCompleteOnlyWithEverySegmentAndTheRightSize) {
    const ObjectSegments a = MakeObject(9, 1000, "a.jpg");
    struct Case {
        const char* what;
        std::vector<Bytes> groups;
        std::int64_t incomplete;
    };
    std::vector<Bytes> missingMiddle = a.groups;
    missingMiddle.erase(missingMiddle.begin() + 5);
    std::vector<Bytes> noHeader(a.groups.begin() + 1, a.groups.end());
    std::vector<Bytes> shortBody = MakeObject(9, 900, "a.jpg").groups;
    shortBody[0] = a.groups[0];  // the header says 1000 bytes, the segments hold 900
    std::vector<Bytes> longBody = MakeObject(9, 1100, "a.jpg").groups;
    longBody[0] = a.groups[0];
    std::vector<Bytes> noLast(a.groups.begin(), a.groups.end() - 1);
    const Case cases[] = {
        {"a body segment missing", missingMiddle, 1},
        {"no header", noHeader, 1},
        {"segments shorter than BodySize", shortBody, 1},
        {"segments longer than BodySize", longBody, 1},
        {"the last segment missing", noLast, 1},
    };
    for (const Case& c : cases) {
        MotAssembler assembler;
        EXPECT_TRUE(Feed(&assembler, c.groups).empty()) << c.what;
        assembler.Finish();
        EXPECT_EQ(assembler.Counters().incomplete, c.incomplete) << c.what;
        EXPECT_EQ(assembler.ObjectsInFlight(), 0u);
    }
}

TEST(MotTest, ContradictingSegmentsRestartTheObject) {
    const ObjectSegments old = MakeObject(3, 400, "old.jpg");
    const ObjectSegments fresh = MakeObject(3, 400, "new.jpg", 100, 50);
    // Half of the old object, then the new one under the same transport id.
    std::vector<Bytes> groups(old.groups.begin(), old.groups.begin() + 3);
    groups.insert(groups.end(), fresh.groups.begin() + 1, fresh.groups.end());
    groups.push_back(fresh.groups[0]);
    MotAssembler assembler;
    const auto complete = Feed(&assembler, groups);
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].header.contentName, "new.jpg");
    EXPECT_EQ(complete[0].body, fresh.body);
    EXPECT_EQ(assembler.Counters().incomplete, 1);
}

TEST(MotTest, ObjectsAndSizesAreCapped) {
    MotLimits limits;
    limits.maxObjectsInFlight = 4;
    limits.maxBodyBytes = 2000;
    MotAssembler assembler(limits);
    // Twenty objects, one body segment each, never completed: at most four in flight.
    for (std::uint16_t id = 0; id < 20; ++id) {
        Feed(&assembler, {MakeObject(id, 1000, "x").groups[1]});
        EXPECT_LE(assembler.ObjectsInFlight(), 4u);
    }
    EXPECT_EQ(assembler.Counters().incomplete, 16);
    // The ones given up were the oldest: the four touched last complete without the segment each
    // already had, while the first one's segment is gone.
    const auto withoutFirstSegment = [](std::uint16_t id) {
        std::vector<Bytes> groups = MakeObject(id, 1000, "x").groups;
        groups.erase(groups.begin() + 1);
        return groups;
    };
    for (std::uint16_t id = 16; id < 20; ++id) {
        EXPECT_EQ(Feed(&assembler, withoutFirstSegment(id)).size(), 1u) << "object " << id;
    }
    EXPECT_TRUE(Feed(&assembler, withoutFirstSegment(0)).empty());

    // A header announcing more than the limit, and segments adding up to more without one.
    MotAssembler capped(limits);
    EXPECT_TRUE(Feed(&capped, MakeObject(1, 2001, "big").groups).empty());
    std::vector<Bytes> headless = MakeObject(2, 5000, "big").groups;
    headless.erase(headless.begin());
    EXPECT_TRUE(Feed(&capped, headless).empty());
    EXPECT_LE(capped.BytesInFlight(), 2 * (2000 + 100u));
    EXPECT_EQ(capped.Counters().incomplete, 2);
    // The transport id given up takes nothing more until another header comes.
    EXPECT_TRUE(Feed(&capped, MakeObject(1, 2001, "big").groups).empty());
    EXPECT_EQ(capped.Counters().incomplete, 2);
    const auto complete = Feed(&capped, MakeObject(1, 2000, "fits").groups);
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].header.contentName, "fits");
}

}  // namespace
}  // namespace korvo::pad
