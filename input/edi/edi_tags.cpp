#include "input/edi/edi_tags.h"

#include <cstring>

namespace korvo::input {
namespace {

constexpr std::size_t kItemHeaderBytes = 8;
constexpr std::size_t kDetiFixedBytes = 6;
constexpr std::size_t kTimeStampBytes = 8;
constexpr std::size_t kRfudBytes = 3;
constexpr std::size_t kEstHeaderBytes = 3;

std::uint32_t Big32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

std::uint32_t Big24(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

bool NameIs(const std::uint8_t* name, const char* expected, std::size_t length) {
    return std::memcmp(name, expected, length) == 0;
}

// Fills the header fields of *frame from a deti value; false when the value is too short for
// the parts its flags announce.
bool ReadDeti(std::span<const std::uint8_t> value, EtiFrame* frame, DetiFields* deti) {
    if (value.size() < kDetiFixedBytes) {
        return false;
    }
    const std::uint8_t* v = value.data();
    const bool timeStamp = (v[0] & 0x80) != 0;
    const bool ficPresent = (v[0] & 0x40) != 0;
    const bool rfud = (v[0] & 0x20) != 0;
    const std::uint8_t mid = static_cast<std::uint8_t>(v[3] >> 6);
    const std::size_t ficBytes = ficPresent ? (mid == 3 ? 128 : 96) : 0;
    const std::size_t needed =
        kDetiFixedBytes + (timeStamp ? kTimeStampBytes : 0) + ficBytes + (rfud ? kRfudBytes : 0);
    if (value.size() < needed) {
        return false;
    }
    frame->err = v[2];
    frame->fct = v[1];
    frame->ficPresent = ficPresent;
    frame->mid = mid;
    frame->fp = static_cast<std::uint8_t>((v[3] >> 3) & 0x07);
    deti->fcth = static_cast<std::uint8_t>(v[0] & 0x1F);
    deti->mnsc = static_cast<std::uint16_t>((v[4] << 8) | v[5]);
    std::size_t at = kDetiFixedBytes;
    deti->timeStamp = timeStamp;
    if (timeStamp) {
        deti->utco = v[at];
        deti->seconds = Big32(v + at + 1);
        deti->tsta = Big24(v + at + 5);
        at += kTimeStampBytes;
    }
    frame->fic = value.subspan(at, ficBytes);
    at += ficBytes;
    deti->rfudPresent = rfud;
    if (rfud) {
        deti->rfud = Big24(v + at);
    }
    return true;
}

void AppendItem(const char* name, std::span<const std::uint8_t> value,
                std::vector<std::uint8_t>* out) {
    out->insert(out->end(), name, name + 4);
    const std::uint32_t bits = static_cast<std::uint32_t>(8 * value.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
        out->push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    out->insert(out->end(), value.begin(), value.end());
}

}  // namespace

std::vector<std::uint8_t> MakeEtiTagPayload(const EtiFrame& frame) {
    std::vector<std::uint8_t> out;
    static constexpr std::uint8_t kPtr[] = {'D', 'E', 'T', 'I', 0, 0, 0, 0};
    AppendItem("*ptr", kPtr, &out);
    std::vector<std::uint8_t> value = {
        static_cast<std::uint8_t>(frame.ficPresent ? 0x40 : 0x00),
        frame.fct,
        frame.err,
        static_cast<std::uint8_t>((frame.mid << 6) | ((frame.fp & 0x07) << 3)),
        0,
        0};
    value.insert(value.end(), frame.fic.begin(), frame.fic.end());
    AppendItem("deti", value, &out);
    for (int i = 0; i < frame.streamCount; ++i) {
        const EtiStream& stream = frame.streams[static_cast<std::size_t>(i)];
        value = {static_cast<std::uint8_t>((stream.subchannelId << 2) |
                                           ((stream.startAddress >> 8) & 0x03)),
                 static_cast<std::uint8_t>(stream.startAddress),
                 static_cast<std::uint8_t>(stream.tpl << 2)};
        value.insert(value.end(), stream.data.begin(), stream.data.end());
        const char name[4] = {'e', 's', 't', static_cast<char>(i + 1)};
        AppendItem(name, value, &out);
    }
    return out;
}

TagPacketResult ParseTagPacket(std::span<const std::uint8_t> payload, EtiFrame* frame,
                               DetiFields* deti) {
    TagPacketResult result;
    // Nothing of an earlier frame may show through a packet without a sound deti.
    frame->err = 0;
    frame->fct = 0;
    frame->fp = 0;
    frame->mid = 0;
    frame->fl = 0;
    frame->headerOk = false;
    frame->mstCrcOk = false;
    frame->ficPresent = false;
    frame->fic = {};
    frame->streamCount = 0;
    *deti = DetiFields{};
    std::span<const std::uint8_t> detiValue;
    bool haveDeti = false;
    std::size_t at = 0;
    while (payload.size() - at >= kItemHeaderBytes) {
        const std::uint8_t* name = payload.data() + at;
        const std::uint64_t bytes = (std::uint64_t{Big32(name + 4)} + 7) / 8;
        if (bytes > payload.size() - at - kItemHeaderBytes) {
            result.overrun = true;
            break;
        }
        const std::span<const std::uint8_t> value =
            payload.subspan(at + kItemHeaderBytes, static_cast<std::size_t>(bytes));
        at += kItemHeaderBytes + static_cast<std::size_t>(bytes);
        if (NameIs(name, "*ptr", 4)) {
            if (value.size() >= 4 && !NameIs(value.data(), "DETI", 4)) {
                result.otherProtocol = true;
                frame->streamCount = 0;
                return result;
            }
        } else if (NameIs(name, "deti", 4)) {
            if (!haveDeti) {
                detiValue = value;
                haveDeti = true;
            }
        } else if (NameIs(name, "est", 3)) {
            if (value.size() < kEstHeaderBytes ||
                frame->streamCount == static_cast<int>(frame->streams.size())) {
                ++result.droppedStreams;
                continue;
            }
            const std::uint8_t* v = value.data();
            EtiStream& stream = frame->streams[static_cast<std::size_t>(frame->streamCount++)];
            stream.subchannelId = static_cast<std::uint8_t>(v[0] >> 2);
            stream.startAddress = static_cast<std::uint16_t>(((v[0] & 0x03) << 8) | v[1]);
            stream.tpl = static_cast<std::uint8_t>(v[2] >> 2);
            stream.data = value.subspan(kEstHeaderBytes);
            stream.stl = static_cast<std::uint16_t>(stream.data.size() / 8);
        } else {
            ++result.unknownItems;
        }
    }
    if (!haveDeti || !ReadDeti(detiValue, frame, deti)) {
        return result;
    }
    // FL as an ETI header would give it: STC and EOH words, then the MST's.
    std::size_t mstBytes = frame->fic.size();
    for (int i = 0; i < frame->streamCount; ++i) {
        mstBytes += frame->streams[static_cast<std::size_t>(i)].data.size();
    }
    frame->fl = static_cast<std::uint16_t>(frame->streamCount + 1 + mstBytes / 4);
    frame->headerOk = true;
    result.deti = true;
    return result;
}

}  // namespace korvo::input
