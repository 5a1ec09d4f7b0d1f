#include "pad/mot.h"

#include <algorithm>

#include "text/ebu_latin.h"

namespace korvo::pad {
namespace {

constexpr std::size_t kHeaderCoreBytes = 7;
// HeaderSize is 13 bits: no header is longer.
constexpr std::size_t kMaxHeaderBytes = 0x1FFF;
// Enough to recognise the repetitions of the objects a slideshow cycles through.
constexpr std::size_t kCompletedRemembered = 32;

std::uint64_t Fnv1a(std::span<const std::uint8_t> bytes) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (std::uint8_t b : bytes) {
        hash = (hash ^ b) * 0x100000001B3ull;
    }
    return hash ^ bytes.size();
}

}  // namespace

bool ParseMotSegment(std::span<const std::uint8_t> dataGroup, MotSegment* out) {
    const std::span<const std::uint8_t> g = dataGroup;
    if (g.size() < 2) {
        return false;
    }
    const bool extension = (g[0] >> 7) & 1;
    const bool segmentField = (g[0] >> 5) & 1;
    const bool userAccess = (g[0] >> 4) & 1;
    if (!segmentField || !userAccess) {
        return false;
    }
    MotSegment segment;
    segment.dataGroupType = g[0] & 0x0F;
    segment.continuityIndex = g[1] >> 4;
    segment.repetitionIndex = g[1] & 0x0F;
    std::size_t p = extension ? 4 : 2;
    if (g.size() < p + 3) {
        return false;
    }
    segment.last = (g[p] >> 7) & 1;
    segment.segmentNumber = static_cast<std::uint16_t>((g[p] & 0x7F) << 8 | g[p + 1]);
    p += 2;
    const bool hasTransportId = (g[p] >> 4) & 1;
    const std::size_t accessLength = g[p] & 0x0F;
    if (!hasTransportId || accessLength < 2 || g.size() < p + 1 + accessLength) {
        return false;
    }
    segment.transportId = static_cast<std::uint16_t>(g[p + 1] << 8 | g[p + 2]);
    p += 1 + accessLength;
    if (g.size() < p + 2) {
        return false;
    }
    segment.repetitionCount = g[p] >> 5;
    const std::size_t size = static_cast<std::size_t>((g[p] & 0x1F) << 8 | g[p + 1]);
    p += 2;
    if (g.size() - p < size) {
        return false;
    }
    segment.data = g.subspan(p, size);
    *out = segment;
    return true;
}

bool ParseMotHeader(std::span<const std::uint8_t> header, MotHeader* out) {
    const std::span<const std::uint8_t> h = header;
    if (h.size() < kHeaderCoreBytes) {
        return false;
    }
    MotHeader parsed;
    parsed.bodySize = static_cast<std::uint32_t>(h[0]) << 20 |
                      static_cast<std::uint32_t>(h[1]) << 12 |
                      static_cast<std::uint32_t>(h[2]) << 4 | static_cast<std::uint32_t>(h[3] >> 4);
    parsed.headerSize = static_cast<std::uint16_t>((h[3] & 0x0F) << 9 | h[4] << 1 | h[5] >> 7);
    parsed.contentType = (h[5] >> 1) & 0x3F;
    parsed.contentSubType = static_cast<std::uint16_t>((h[5] & 1) << 8 | h[6]);
    if (parsed.headerSize < kHeaderCoreBytes || parsed.headerSize > h.size()) {
        return false;
    }
    std::size_t p = kHeaderCoreBytes;
    const std::size_t end = parsed.headerSize;
    while (p < end) {
        const std::uint8_t pli = h[p] >> 6;
        const std::uint8_t paramId = h[p] & 0x3F;
        ++p;
        std::size_t length = 0;
        switch (pli) {
            case 0:
                break;
            case 1:
                length = 1;
                break;
            case 2:
                length = 4;
                break;
            default:
                if (p >= end) {
                    return false;
                }
                if ((h[p] >> 7) == 0) {
                    length = h[p] & 0x7F;
                    p += 1;
                } else {
                    if (p + 1 >= end) {
                        return false;
                    }
                    length = static_cast<std::size_t>((h[p] & 0x7F) << 8 | h[p + 1]);
                    p += 2;
                }
                break;
        }
        if (end - p < length) {
            return false;
        }
        if (paramId == kMotParamContentName && length >= 1) {
            parsed.hasContentName = true;
            parsed.contentNameCharset = h[p] >> 4;
            parsed.contentName =
                input::LabelToUtf8(h.subspan(p + 1, length - 1), parsed.contentNameCharset);
        }
        p += length;
    }
    *out = std::move(parsed);
    return true;
}

const char* MotMimeType(std::uint8_t contentType, std::uint16_t contentSubType) {
    if (contentType == 2) {
        switch (contentSubType) {
            case 0:
                return "image/gif";
            case 1:
                return "image/jpeg";
            case 2:
                return "image/bmp";
            case 3:
                return "image/png";
            default:
                break;
        }
    } else if (contentType == 1) {
        switch (contentSubType) {
            case 0:
            case 1:
                return "text/plain";
            case 2:
                return "text/html";
            default:
                break;
        }
    }
    return "application/octet-stream";
}

MotAssembler::Part::Add MotAssembler::Part::AddSegment(const MotSegment& segment,
                                                       std::size_t maxBytes) {
    const std::uint16_t number = segment.segmentNumber;
    if (last >= 0 && (number > last || (segment.last && number != last))) {
        return Add::kConflict;
    }
    const auto at = std::lower_bound(pieces.begin(), pieces.end(), number,
                                     [](const Piece& p, std::uint16_t n) { return p.number < n; });
    if (at != pieces.end() && at->number == number) {
        const auto held = bytes.begin() + at->offset;
        return std::equal(held, held + at->size, segment.data.begin(), segment.data.end())
                   ? Add::kDuplicate
                   : Add::kConflict;
    }
    if (segment.last && !pieces.empty() && pieces.back().number > number) {
        return Add::kConflict;
    }
    if (segment.data.size() > maxBytes - bytes.size()) {
        return Add::kTooLarge;
    }
    pieces.insert(at, Piece{number, static_cast<std::uint32_t>(bytes.size()),
                            static_cast<std::uint32_t>(segment.data.size())});
    bytes.insert(bytes.end(), segment.data.begin(), segment.data.end());
    if (segment.last) {
        last = number;
    }
    return Add::kAdded;
}

bool MotAssembler::Part::Complete() const {
    return last >= 0 && pieces.size() == static_cast<std::size_t>(last) + 1;
}

std::vector<std::uint8_t> MotAssembler::Part::Assemble() const {
    std::vector<std::uint8_t> out;
    out.reserve(bytes.size());
    for (const Piece& piece : pieces) {
        out.insert(out.end(), bytes.begin() + piece.offset,
                   bytes.begin() + piece.offset + piece.size);
    }
    return out;
}

MotAssembler::MotAssembler(MotLimits limits) : limits_(limits) {
    limits_.maxObjectsInFlight = std::max<std::size_t>(limits_.maxObjectsInFlight, 1);
    objects_.reserve(limits_.maxObjectsInFlight);
}

std::size_t MotAssembler::BytesInFlight() const {
    std::size_t total = 0;
    for (const InFlight& object : objects_) {
        total += object.header.bytes.size() + object.body.bytes.size();
    }
    return total;
}

MotAssembler::InFlight* MotAssembler::Find(std::uint16_t transportId) {
    for (InFlight& object : objects_) {
        if (object.transportId == transportId) {
            return &object;
        }
    }
    return nullptr;
}

const MotAssembler::Completed* MotAssembler::FindCompleted(std::uint16_t transportId) const {
    for (auto it = completed_.rbegin(); it != completed_.rend(); ++it) {
        if (it->transportId == transportId) {
            return &*it;
        }
    }
    return nullptr;
}

MotAssembler::InFlight* MotAssembler::Start(std::uint16_t transportId) {
    if (objects_.size() >= limits_.maxObjectsInFlight) {
        auto oldest = std::min_element(
            objects_.begin(), objects_.end(),
            [](const InFlight& a, const InFlight& b) { return a.touched < b.touched; });
        GiveUp(&*oldest);
        Remove(&*oldest);
    }
    InFlight& object = objects_.emplace_back();
    object.transportId = transportId;
    object.touched = ++clock_;
    return &object;
}

void MotAssembler::GiveUp(InFlight* object) {
    if (object->refused) {
        return;
    }
    if (!object->body.pieces.empty()) {
        ++counters_.incomplete;
    }
    object->refused = true;
    object->body = Part();
}

void MotAssembler::Remove(InFlight* object) {
    const auto index = object - objects_.data();
    objects_.erase(objects_.begin() + index);
}

void MotAssembler::Finish() {
    for (InFlight& object : objects_) {
        GiveUp(&object);
    }
    objects_.clear();
}

bool MotAssembler::Push(const MotSegment& segment, MotObject* complete) {
    const bool isHeader = segment.dataGroupType == kMotHeaderDataGroup;
    if (!isHeader && segment.dataGroupType != kMotBodyDataGroup) {
        return false;
    }
    InFlight* object = Find(segment.transportId);
    if (object == nullptr) {
        if (!isHeader && FindCompleted(segment.transportId) != nullptr) {
            return false;  // a late repetition of an object delivered
        }
        object = Start(segment.transportId);
    }
    object->touched = ++clock_;

    const std::size_t maxBytes = isHeader ? kMaxHeaderBytes : limits_.maxBodyBytes;
    auto add = [&](InFlight* to) {
        return (isHeader ? to->header : to->body).AddSegment(segment, maxBytes);
    };
    Part::Add added;
    if (object->refused) {
        // Only a header that contradicts the one held revives a transport id given up.
        if (!isHeader || add(object) != Part::Add::kConflict) {
            return false;
        }
        Remove(object);
        object = Start(segment.transportId);
        added = add(object);
    } else {
        added = add(object);
        if (added == Part::Add::kConflict) {
            GiveUp(object);
            Remove(object);
            object = Start(segment.transportId);
            added = add(object);
        }
    }
    if (added == Part::Add::kTooLarge) {
        Refuse(object);
        return false;
    }
    if (added != Part::Add::kAdded) {
        return false;
    }
    return TryComplete(object, complete);
}

void MotAssembler::Refuse(InFlight* object) {
    // An object announced, or partly received, that will not be delivered counts as incomplete.
    if (!object->refused) {
        ++counters_.incomplete;
    }
    object->refused = true;
    object->body = Part();
}

bool MotAssembler::TryComplete(InFlight* object, MotObject* complete) {
    auto refuse = [&] {
        Refuse(object);
        return false;
    };
    if (!object->parsedHeader && object->header.Complete()) {
        MotHeader header;
        if (!ParseMotHeader(object->header.Assemble(), &header)) {
            object->refused = true;
            object->body = Part();
            return false;
        }
        if (header.bodySize == 0 || header.bodySize > limits_.maxBodyBytes) {
            return refuse();
        }
        object->body.bytes.reserve(header.bodySize);
        object->parsedHeader = std::move(header);
    }
    if (object->parsedHeader && object->body.bytes.size() > object->parsedHeader->bodySize) {
        return refuse();
    }
    if (!object->parsedHeader || !object->body.Complete()) {
        return false;
    }
    if (object->body.bytes.size() != object->parsedHeader->bodySize) {
        return refuse();
    }

    MotObject result;
    result.transportId = object->transportId;
    result.header = std::move(*object->parsedHeader);
    result.body = object->body.Assemble();
    const Completed record{object->transportId, Fnv1a(object->header.Assemble()),
                           Fnv1a(result.body)};
    const Completed* before = FindCompleted(record.transportId);
    result.repeated = before != nullptr && before->headerHash == record.headerHash &&
                      before->bodyHash == record.bodyHash;
    if (completed_.size() >= kCompletedRemembered) {
        completed_.erase(completed_.begin());
    }
    completed_.push_back(record);
    ++counters_.complete;
    if (result.repeated) {
        ++counters_.repeated;
    }
    Remove(object);
    *complete = std::move(result);
    return true;
}

}  // namespace korvo::pad
