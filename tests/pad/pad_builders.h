#pragma once
// Builders for PAD tests: data groups with their CRC, X-PAD fields, and access units that carry
// them in a data stream element the way a DAB+ encoder writes it (X-PAD reversed, F-PAD last).

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/au_crc.h"
#include "input/source/super_frame_source.h"

namespace korvo::pad::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes WithCrc(Bytes bytes) {
    const auto crc = static_cast<std::uint16_t>(
        ~AuCrcRegister(bytes.data(), static_cast<std::int32_t>(bytes.size())));
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return bytes;
}

inline Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// One AU: a data stream element holding `xpad` (transmission order) and the F-PAD, then a few
// bytes standing in for the audio elements.
inline Bytes MakeAu(const Bytes& xpad, int xpadIndicator, bool contentsIndicator) {
    Bytes payload(xpad.rbegin(), xpad.rend());
    payload.push_back(static_cast<std::uint8_t>(xpadIndicator << 4));
    payload.push_back(contentsIndicator ? 0x02 : 0x00);
    Bytes au = {0x80};  // id_syn_ele 4, element_instance_tag 0, data_byte_align_flag 0
    if (payload.size() >= 255) {
        au.push_back(255);
        au.push_back(static_cast<std::uint8_t>(payload.size() - 255));
    } else {
        au.push_back(static_cast<std::uint8_t>(payload.size()));
    }
    au.insert(au.end(), payload.begin(), payload.end());
    au.insert(au.end(), {0x21, 0x10, 0x05, 0x00});
    return au;
}

inline constexpr int kVariable = 2;
inline constexpr int kShort = 1;

struct Subfield {
    int lengthIndex = 0;
    std::uint8_t appType = 0;
    Bytes data;  // padded with zeros to the indexed length
};

// A variable-size X-PAD with contents indicators (an end marker when fewer than four).
inline Bytes VariableXpad(const std::vector<Subfield>& subfields) {
    static constexpr int kLengths[8] = {4, 6, 8, 12, 16, 24, 32, 48};
    Bytes xpad;
    for (const Subfield& s : subfields) {
        xpad.push_back(static_cast<std::uint8_t>(s.lengthIndex << 5 | s.appType));
    }
    if (subfields.size() < 4) {
        xpad.push_back(0x00);
    }
    for (const Subfield& s : subfields) {
        Bytes data = s.data;
        data.resize(static_cast<std::size_t>(kLengths[s.lengthIndex]), 0x00);
        xpad.insert(xpad.end(), data.begin(), data.end());
    }
    return xpad;
}

// The AUs that carry one data group: the first subfield with an indicator of `startApp` (after a
// data group length indicator when `withLength`), then continuations without indicators, every
// X-PAD `chunk` bytes long.
inline std::vector<Bytes> DataGroupAus(const Bytes& group, std::uint8_t startApp, bool withLength,
                                       std::size_t chunk = 32) {
    std::vector<Bytes> aus;
    std::vector<Subfield> first;
    if (withLength) {
        first.push_back({0, 1,
                         WithCrc({static_cast<std::uint8_t>(group.size() >> 8 & 0x3F),
                                  static_cast<std::uint8_t>(group.size() & 0xFF)})});
    }
    const std::size_t head = std::min<std::size_t>(group.size(), 24);
    first.push_back({5, startApp, Bytes(group.begin(), group.begin() + head)});
    aus.push_back(MakeAu(VariableXpad(first), kVariable, true));
    for (std::size_t at = head; at < group.size(); at += chunk) {
        Bytes piece(group.begin() + at, group.begin() + std::min(group.size(), at + chunk));
        piece.resize(chunk, 0x00);
        aus.push_back(MakeAu(piece, kVariable, false));
    }
    return aus;
}

// An X-PAD field as a DAB audio frame carries it, and what its F-PAD says of it.
struct XpadField {
    Bytes xpad;  // transmission order
    int indicator = kVariable;
    bool contentsIndicator = true;
};

// The X-PADs that carry `group` in DAB audio frames, where only the indicators give an X-PAD's
// length: the first with indicators (a data group length indicator before it when `withLength`,
// then `startApp` in a subfield of `lengthIndex`), then continuations without indicators, each as
// long as that subfield.
inline std::vector<XpadField> DataGroupXpads(const Bytes& group, std::uint8_t startApp,
                                             bool withLength, int lengthIndex = 5) {
    static constexpr std::size_t kLengths[8] = {4, 6, 8, 12, 16, 24, 32, 48};
    const std::size_t chunk = kLengths[lengthIndex];
    std::vector<Subfield> first;
    if (withLength) {
        first.push_back({0, 1,
                         WithCrc({static_cast<std::uint8_t>(group.size() >> 8 & 0x3F),
                                  static_cast<std::uint8_t>(group.size() & 0xFF)})});
    }
    const std::size_t head = std::min(group.size(), chunk);
    first.push_back({lengthIndex, startApp, Bytes(group.begin(), group.begin() + head)});
    std::vector<XpadField> fields = {{VariableXpad(first), kVariable, true}};
    for (std::size_t at = head; at < group.size(); at += chunk) {
        Bytes piece(group.begin() + at, group.begin() + std::min(group.size(), at + chunk));
        piece.resize(chunk, 0x00);
        fields.push_back({piece, kVariable, false});
    }
    return fields;
}

// `frame`, a DAB audio frame, carrying `field` at its end:
//
//   ... | X-PAD, last byte first | ScF-CRC (scfCrcBytes, kept) | F-PAD L-1 | F-PAD L |
//
// An empty X-PAD gives an F-PAD that announces none.
inline Bytes WithMpegPad(Bytes frame, const XpadField& field, int scfCrcBytes) {
    const std::size_t end = frame.size() - 2 - static_cast<std::size_t>(scfCrcBytes);
    std::copy(field.xpad.rbegin(), field.xpad.rend(),
              frame.begin() + static_cast<std::ptrdiff_t>(end - field.xpad.size()));
    const bool any = !field.xpad.empty();
    frame[frame.size() - 2] = static_cast<std::uint8_t>(any ? field.indicator << 4 : 0);
    frame[frame.size() - 1] = any && field.contentsIndicator ? 0x02 : 0x00;
    return frame;
}

// Frames of a DAB service with `fields` written into them one per frame, in order, from the first
// frame on; the frames after the last field carry an F-PAD without X-PAD.
inline std::vector<Bytes> WithMpegPad(std::vector<Bytes> frames,
                                      const std::vector<XpadField>& fields, int scfCrcBytes) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        frames[i] = WithMpegPad(std::move(frames[i]), i < fields.size() ? fields[i] : XpadField{},
                                scfCrcBytes);
    }
    return frames;
}

// A dynamic label segment data group (CRC included).
inline Bytes DlsSegment(bool toggle, int number, bool last, const Bytes& characters,
                        int charset = 0) {
    const bool first = number == 0;
    Bytes group = {
        static_cast<std::uint8_t>(toggle << 7 | first << 6 | last << 5 | (characters.size() - 1)),
        static_cast<std::uint8_t>(first ? charset << 4 : number << 4)};
    for (std::uint8_t c : characters) {  // (insert trips a false array-bounds warning in GCC 12)
        group.push_back(c);
    }
    return WithCrc(group);
}

// A DL Plus command data group: tags as (content type, start, length marker).
inline Bytes DlPlusCommandGroup(bool toggle, bool link,
                                const std::vector<std::array<std::uint8_t, 3>>& tags,
                                bool itemToggle = false, bool itemRunning = true) {
    Bytes field = {
        static_cast<std::uint8_t>(itemToggle << 3 | itemRunning << 2 | (tags.size() - 1))};
    for (const auto& tag : tags) {
        field.insert(field.end(), tag.begin(), tag.end());
    }
    Bytes group = {static_cast<std::uint8_t>(toggle << 7 | 0x60 | 0x10 | 0x02),
                   static_cast<std::uint8_t>(link << 7 | (field.size() - 1))};
    group.insert(group.end(), field.begin(), field.end());
    return WithCrc(group);
}

// A MOT data group of one segment (CRC included).
inline Bytes MotGroup(std::uint8_t type, std::uint16_t transportId, std::uint16_t number, bool last,
                      const Bytes& segment) {
    Bytes group = {static_cast<std::uint8_t>(0x70 | type),
                   0x00,
                   static_cast<std::uint8_t>(last << 7 | number >> 8),
                   static_cast<std::uint8_t>(number & 0xFF),
                   0x12,
                   static_cast<std::uint8_t>(transportId >> 8),
                   static_cast<std::uint8_t>(transportId & 0xFF),
                   static_cast<std::uint8_t>(segment.size() >> 8),
                   static_cast<std::uint8_t>(segment.size() & 0xFF)};
    for (std::uint8_t b : segment) {  // (insert trips a false array-bounds warning in GCC 12)
        group.push_back(b);
    }
    return WithCrc(group);
}

// A MOT header: the core, a TriggerTime "now" and a ContentName in EBU Latin (charset 0).
inline Bytes MotHeaderBytes(std::uint32_t bodySize, std::uint8_t contentType, std::uint16_t subType,
                            const std::string& name) {
    Bytes extension = {0x85, 0x00, 0x00, 0x00, 0x00};
    extension.push_back(0xCC);
    extension.push_back(static_cast<std::uint8_t>(name.size() + 1));
    extension.push_back(0x00);
    extension.insert(extension.end(), name.begin(), name.end());
    const std::uint32_t headerSize = static_cast<std::uint32_t>(7 + extension.size());
    Bytes header = {
        static_cast<std::uint8_t>(bodySize >> 20),
        static_cast<std::uint8_t>(bodySize >> 12),
        static_cast<std::uint8_t>(bodySize >> 4),
        static_cast<std::uint8_t>((bodySize & 0x0F) << 4 | headerSize >> 9),
        static_cast<std::uint8_t>(headerSize >> 1),
        static_cast<std::uint8_t>((headerSize & 1) << 7 | contentType << 1 | subType >> 8),
        static_cast<std::uint8_t>(subType & 0xFF)};
    header.insert(header.end(), extension.begin(), extension.end());
    return header;
}

// The X-PADs of a short programme for DAB audio frames: the label `text` (one segment, at most 16
// characters), then a JPEG slide `name` holding `body` (its MOT header, then the body in one
// segment) under `transportId`.
inline std::vector<XpadField> LabelAndSlideXpads(const std::string& text, const std::string& name,
                                                 const Bytes& body, std::uint16_t transportId = 1) {
    std::vector<XpadField> fields =
        DataGroupXpads(DlsSegment(false, 0, true, Text(text)), 2, false);
    for (const Bytes& group :
         {MotGroup(3, transportId, 0, true,
                   MotHeaderBytes(static_cast<std::uint32_t>(body.size()), 2, 1, name)),
          MotGroup(4, transportId, 0, true, body)}) {
        for (XpadField& field : DataGroupXpads(group, 12, true)) {
            fields.push_back(std::move(field));
        }
    }
    return fields;
}

// The AUs of a super-frame recording, in order, as the splitter would deliver them.
std::vector<Bytes> ReadAccessUnits(const std::string& path, const input::SourceOptions& options);

}  // namespace korvo::pad::testing
