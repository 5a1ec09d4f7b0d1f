#pragma once
// MOT objects in header mode (ETSI EN 301 234), as the slideshow sends them: data group type 3
// carries segments of an object's header, type 4 segments of its body.
//
// MOT data group (the X-PAD data group, CRC removed):
//
//   byte 0   | extension (1) | CRC (1) | segment (1) | user access (1) | data group type (4) |
//   byte 1   | continuity index (4) | repetition index (4) |
//   [2 bytes extension field, when the extension flag is set]
//   session header, here required:
//     segment field   | last (1) | segment number (15) |
//     user access     | rfa (3) | transport id flag (1) = 1 | length (4) | transport id (16) |
//                     | end user address (length - 2 bytes) |
//   segmentation header | repetition count (3) | segment size (13) |
//   segment data, segment size bytes
//
// MOT header: the core, then extension parameters up to HeaderSize bytes:
//
//   core (7 bytes) | BodySize (28) | HeaderSize (13) | ContentType (6) | ContentSubType (9) |
//   parameter      | PLI (2) | ParamId (6) | data field
//                  PLI 00: no data, 01: 1 byte, 10: 4 bytes, 11: a length indicator follows:
//                  | ext (1) | length (7) |, or with ext 1 | 1 | length (15) |
//   ContentName (ParamId 0x0C): | charset (4) | rfa (4) | name bytes |
//
// Every other parameter is skipped by its length.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvo::pad {

inline constexpr std::uint8_t kMotHeaderDataGroup = 3;
inline constexpr std::uint8_t kMotBodyDataGroup = 4;
inline constexpr std::uint8_t kMotParamContentName = 0x0C;

struct MotSegment {
    std::uint8_t dataGroupType = 0;
    std::uint8_t continuityIndex = 0;
    std::uint8_t repetitionIndex = 0;
    bool last = false;
    std::uint16_t segmentNumber = 0;  // 15 bits
    std::uint16_t transportId = 0;
    std::uint8_t repetitionCount = 0;
    std::span<const std::uint8_t> data;  // segment size bytes, inside the data group
};

// Reads a MOT data group. False when it lacks the segment field, the user access field or its
// transport id, or when a field or the segment runs past the group. Bytes after the segment are
// ignored.
bool ParseMotSegment(std::span<const std::uint8_t> dataGroup, MotSegment* out);

struct MotHeader {
    std::uint32_t bodySize = 0;        // 28 bits
    std::uint16_t headerSize = 0;      // 13 bits, core included
    std::uint8_t contentType = 0;      // 6 bits
    std::uint16_t contentSubType = 0;  // 9 bits
    bool hasContentName = false;
    std::uint8_t contentNameCharset = 0;
    std::string contentName;  // UTF-8, control characters replaced as in text/ebu_latin.h
};

// Reads a whole MOT header. False when it is shorter than the core or than HeaderSize, when
// HeaderSize is below the core, or when a parameter runs past HeaderSize.
bool ParseMotHeader(std::span<const std::uint8_t> header, MotHeader* out);

// The MIME type of a ContentType/ContentSubType pair: image/gif, image/jpeg, image/bmp, image/png,
// text/plain, text/html, and application/octet-stream for the rest.
const char* MotMimeType(std::uint8_t contentType, std::uint16_t contentSubType);

struct MotLimits {
    std::size_t maxObjectsInFlight = 16;
    std::size_t maxBodyBytes = 1 << 20;
};

struct MotObject {
    std::uint16_t transportId = 0;
    MotHeader header;
    std::vector<std::uint8_t> body;  // exactly header.bodySize bytes
    // The same transport id completed before with this header and body: a repetition of an
    // object already delivered.
    bool repeated = false;
};

struct MotCounters {
    std::int64_t complete = 0;    // objects delivered, repetitions included
    std::int64_t repeated = 0;    // of those, repetitions
    std::int64_t incomplete = 0;  // objects given up after body segments had arrived
};

// Reassembles objects from their segments, several at once, keyed by transport id.
//
// An object is complete when its header and every body segment 0..last have arrived and the body
// is exactly BodySize bytes; it is then delivered once and forgotten. A segment already held is
// ignored; one that contradicts what is held (other bytes for a number held, a number past the
// last, a second last) means the transport id now carries another object: the old one is given
// up and assembly starts again from this segment. An object whose header announces more than
// maxBodyBytes, or whose segments add up to more, or whose size does not match, is given up.
// When maxObjectsInFlight objects are in flight, the one touched longest ago is given up for a
// new one. Objects given up after body segments had arrived count as incomplete.
//
// A transport id that completed recently takes body segments again only after its header has
// arrived again, so that late repetitions of single segments start nothing.
class MotAssembler {
  public:
    explicit MotAssembler(MotLimits limits = {});

    // Feeds one segment (types other than 3 and 4 are ignored). True, with *complete filled, when
    // it completed an object.
    bool Push(const MotSegment& segment, MotObject* complete);

    // Gives up every object in flight (the end of the stream).
    void Finish();

    std::size_t ObjectsInFlight() const { return objects_.size(); }
    // Bytes held by the objects in flight.
    std::size_t BytesInFlight() const;
    const MotCounters& Counters() const { return counters_; }

  private:
    // The segments of a header or a body: their bytes back to back in arrival order, and where
    // each lies.
    struct Part {
        struct Piece {
            std::uint16_t number = 0;
            std::uint32_t offset = 0;
            std::uint32_t size = 0;
        };
        std::vector<std::uint8_t> bytes;
        std::vector<Piece> pieces;  // sorted by number
        int last = -1;
        enum class Add { kAdded, kDuplicate, kConflict, kTooLarge };
        Add AddSegment(const MotSegment& segment, std::size_t maxBytes);
        bool Complete() const;
        std::vector<std::uint8_t> Assemble() const;
    };
    struct InFlight {
        std::uint16_t transportId = 0;
        std::uint64_t touched = 0;
        Part header;
        Part body;
        std::optional<MotHeader> parsedHeader;
        bool refused = false;  // given up, kept so that its further segments start nothing
    };
    struct Completed {
        std::uint16_t transportId = 0;
        std::uint64_t headerHash = 0;
        std::uint64_t bodyHash = 0;
    };

    InFlight* Find(std::uint16_t transportId);
    InFlight* Start(std::uint16_t transportId);
    void GiveUp(InFlight* object);
    void Refuse(InFlight* object);
    void Remove(InFlight* object);
    bool TryComplete(InFlight* object, MotObject* complete);
    const Completed* FindCompleted(std::uint16_t transportId) const;

    MotLimits limits_;
    std::vector<InFlight> objects_;
    std::vector<Completed> completed_;  // the last few, oldest first
    std::uint64_t clock_ = 0;
    MotCounters counters_;
};

}  // namespace korvo::pad
