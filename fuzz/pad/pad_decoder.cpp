// Fuzzes the PAD decoder. Bits 0-1 of the first byte pick how the rest becomes access units:
//   mode 0  AUs as they are: | length (16, big-endian) | bytes |..., length 0xFFFF a discontinuity
//   mode 1  data groups the harness completes: | kind | length (16) | bytes |... with kind bit 0
//           MOT (else dynamic label), bits 1-3 the start subfield's length index, bits 4-7 the
//           continuation X-PAD size (4 + 4·n bytes); the harness appends the CRC, sends a length
//           indicator before a MOT group and packs it into X-PAD the way an encoder does, so that
//           mutations reach the label, DL Plus and MOT logic behind the CRC
//   mode 2, 3  super frames: byte 1 is s (1..24), then frames of 110·s bytes, the AU CRCs written
//           correct first (the fixture's own super frames seed this mode)
// Bit 2 of the first byte selects small limits (3 objects of 4 KB) so that eviction and the size
// caps are reached quickly. Bit 3 makes mode 0's units DAB (MPEG Layer II) frames, their PAD at
// their end, with 4 ScF-CRC bytes when bit 4 is set, else 2.
//
// Invariants: objects in flight and their bytes stay within the limits; every slide is between 1
// byte and the body limit, with a MIME type; no label, tag or content name holds a control
// character or invalid UTF-8; a sanitised slide name is a single safe file name; the counters
// match the events.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "core/au_crc.h"
#include "core/super_frame_parser.h"
#include "pad/pad_decoder.h"
#include "pad/slide_name.h"

namespace {

using namespace korvo::pad;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
}

void Check(bool condition, const char* what) {
    if (!condition) {
        Fail(what);
    }
}

// Valid UTF-8 without C0 (below 0x20), DEL or C1 characters.
bool CleanUtf8(const std::string& text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const std::uint8_t lead = s[i];
        int extra = 0;
        char32_t cp = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, cp = lead & 0x07;
        } else {
            return false;
        }
        if (extra > 0 && i + static_cast<std::size_t>(extra) >= text.size()) {
            return false;
        }
        for (int k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                return false;
            }
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
            return false;
        }
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

struct Harness {
    explicit Harness(const PadLimits& limits) : limits(limits), decoder(limits) {}

    void Push(std::span<const std::uint8_t> au) {
        if (mpegScfCrcBytes > 0) {
            decoder.PushMpegFrame(au, mpegScfCrcBytes);
        } else {
            decoder.PushAccessUnit(au);
        }
        Drain();
    }

    void Drain() {
        Check(decoder.MotObjectsInFlight() <= limits.mot.maxObjectsInFlight, "objects in flight");
        Check(decoder.MotBytesInFlight() <=
                  limits.mot.maxObjectsInFlight * (limits.mot.maxBodyBytes + 0x2000),
              "bytes in flight");
        for (const PadEvent& event : decoder.TakeEvents()) {
            Check(event.accessUnit >= 0 && event.accessUnit < decoder.Stats().accessUnits + 1,
                  "event unit");
            if (const auto* label = std::get_if<LabelChange>(&event.what)) {
                ++labels;
                Check(CleanUtf8(label->label.text), "label text");
                Check(label->label.tags.size() <= kMaxDlPlusTags, "tag count");
                for (const DlPlusTag& tag : label->label.tags) {
                    Check(CleanUtf8(tag.text), "tag text");
                    Check(tag.contentType != 0, "a DUMMY tag reported");
                }
            } else {
                const auto& slide = std::get<SlideComplete>(event.what);
                ++slides;
                Check(!slide.bytes.empty() && slide.bytes.size() <= limits.mot.maxBodyBytes,
                      "slide size");
                Check(!slide.mimeType.empty(), "mime type");
                Check(CleanUtf8(slide.contentName), "content name");
                const std::string name = SanitizeSlideName(slide.contentName);
                Check(!name.empty() && name.size() <= kMaxSlideNameBytes, "name length");
                Check(name.find('/') == std::string::npos && name.find('\\') == std::string::npos,
                      "separator");
                Check(name.find("..") == std::string::npos && name[0] != '.', "dots");
                Check(CleanUtf8(name), "name characters");
            }
        }
    }

    void Finish() {
        decoder.Finish();
        Drain();
        const PadStats& stats = decoder.Stats();
        Check(decoder.MotObjectsInFlight() == 0, "objects after the end");
        Check(stats.labels == labels, "label count");
        Check(stats.slidesComplete == slides, "slide count");
        Check(stats.slidesRepeated <= stats.slidesComplete, "repeated count");
        Check(stats.accessUnitsWithPad <= stats.accessUnits, "unit count");
    }

    PadLimits limits;
    PadDecoder decoder;
    int mpegScfCrcBytes = 0;  // DAB frames instead of DAB+ units when not 0
    std::int64_t labels = 0;
    std::int64_t slides = 0;
};

void RawUnits(Harness* h, std::span<const std::uint8_t> in) {
    while (in.size() >= 2) {
        const std::size_t length = static_cast<std::size_t>(in[0] << 8 | in[1]);
        in = in.subspan(2);
        if (length == 0xFFFF) {
            h->decoder.Discontinuity();
            continue;
        }
        const std::size_t take = std::min(length, in.size());
        h->Push(in.first(take));
        in = in.subspan(take);
    }
}

Bytes WithCrc(Bytes bytes) {
    const auto crc = static_cast<std::uint16_t>(
        ~AuCrcRegister(bytes.data(), static_cast<std::int32_t>(bytes.size())));
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return bytes;
}

// An AU whose data stream element carries `xpad` (transmission order) behind a variable-size
// F-PAD.
void PushXpad(Harness* h, const Bytes& xpad, bool contentsIndicator) {
    Bytes au = {0x80};
    const std::size_t payload = xpad.size() + 2;
    if (payload >= 255) {
        au.push_back(255);
        au.push_back(static_cast<std::uint8_t>(payload - 255));
    } else {
        au.push_back(static_cast<std::uint8_t>(payload));
    }
    au.insert(au.end(), xpad.rbegin(), xpad.rend());
    au.push_back(0x20);
    au.push_back(contentsIndicator ? 0x02 : 0x00);
    au.push_back(0x21);
    h->Push(au);
}

void DataGroups(Harness* h, std::span<const std::uint8_t> in) {
    static constexpr std::size_t kLengths[8] = {4, 6, 8, 12, 16, 24, 32, 48};
    while (in.size() >= 3) {
        const std::uint8_t kind = in[0];
        const std::size_t length = std::min<std::size_t>(in[1] << 8 | in[2], in.size() - 3);
        Bytes group = WithCrc(Bytes(in.begin() + 3, in.begin() + 3 + length));
        in = in.subspan(3 + length);

        const bool mot = kind & 1;
        const std::size_t startLength = kLengths[(kind >> 1) & 7];
        const std::size_t chunk = 4 + 4 * static_cast<std::size_t>(kind >> 4);
        Bytes xpad;
        std::size_t at = 0;
        if (mot) {
            xpad = {0x01, static_cast<std::uint8_t>(((kind >> 1) & 7) << 5 | 12), 0x00};
            const Bytes indicator = WithCrc({static_cast<std::uint8_t>(group.size() >> 8 & 0x3F),
                                             static_cast<std::uint8_t>(group.size() & 0xFF)});
            xpad.insert(xpad.end(), indicator.begin(), indicator.end());
        } else {
            xpad = {static_cast<std::uint8_t>(((kind >> 1) & 7) << 5 | 2), 0x00};
        }
        for (std::size_t i = 0; i < startLength; ++i) {
            xpad.push_back(at < group.size() ? group[at++] : 0x00);
        }
        PushXpad(h, xpad, true);
        while (at < group.size()) {
            Bytes piece;
            for (std::size_t i = 0; i < chunk; ++i) {
                piece.push_back(at < group.size() ? group[at++] : 0x00);
            }
            PushXpad(h, piece, false);
        }
    }
}

void SuperFrames(Harness* h, std::span<const std::uint8_t> in) {
    if (in.empty()) {
        return;
    }
    const int s = in[0] % 24 + 1;
    in = in.subspan(1);
    const std::size_t frameBytes = static_cast<std::size_t>(110 * s);
    SuperFrameParser parser;
    while (!in.empty()) {
        Bytes frame(in.begin(),
                    in.begin() + static_cast<std::ptrdiff_t>(std::min(frameBytes, in.size())));
        in = in.subspan(frame.size());
        const auto length = static_cast<std::int32_t>(frame.size());
        AccessUnitDirectory directory;
        if (ReadAccessUnitDirectory(frame.data(), length, &directory) != 1) {
            continue;
        }
        for (int i = 0; i < directory.auCount; ++i) {
            const std::int64_t start = directory.auStart[i];
            const std::int64_t unit = directory.auLength[i];
            if (unit < 0 || start < 0 || start + unit + 2 > length) {
                continue;
            }
            const auto crc = static_cast<std::uint16_t>(
                ~AuCrcRegister(frame.data() + start, static_cast<std::int32_t>(unit)));
            frame[static_cast<std::size_t>(start + unit)] = static_cast<std::uint8_t>(crc >> 8);
            frame[static_cast<std::size_t>(start + unit + 1)] = static_cast<std::uint8_t>(crc);
        }
        std::int32_t total = 0;
        if (parser.ParseSuperFrame(frame.data(), length, &total) != 1) {
            h->decoder.Discontinuity();
            continue;
        }
        const std::uint8_t* units = parser.GetUnitBuffer();
        for (int i = 0; i < directory.auCount; ++i) {
            h->Push({units, static_cast<std::size_t>(directory.auLength[i])});
            units += directory.auLength[i];
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    PadLimits limits;
    if (data[0] & 0x04) {
        limits.mot.maxObjectsInFlight = 3;
        limits.mot.maxBodyBytes = 4096;
    }
    Harness harness(limits);
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    switch (data[0] & 3) {
        case 0:
            if (data[0] & 0x08) {
                harness.mpegScfCrcBytes = data[0] & 0x10 ? 4 : 2;
            }
            RawUnits(&harness, rest);
            break;
        case 1:
            DataGroups(&harness, rest);
            break;
        default:
            SuperFrames(&harness, rest);
            break;
    }
    harness.Finish();
    return 0;
}
