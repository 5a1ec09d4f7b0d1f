#pragma once
// Programme-associated data (PAD) as a DAB+ access unit carries it, split into X-PAD data
// subfields and assembled into X-PAD data groups.
//
// Where the PAD is: the AU is an AAC raw_data_block; PAD is present when it begins with a data
// stream element (id_syn_ele 4). Its header is two or three bytes, so the payload is byte-aligned
// whatever data_byte_align_flag says:
//
//   byte 0   | id_syn_ele = 4 (3) | element_instance_tag (4) | data_byte_align_flag (1) |
//   byte 1   count; 255 means esc_count follows and the payload has 255 + esc_count bytes
//   byte 2   esc_count (only when count is 255)
//   payload  X-PAD bytes, last byte first ...................... | F-PAD byte L-1 | byte L |
//
// The F-PAD is the last two payload bytes. The X-PAD precedes it in reverse byte order: its first
// byte (the first contents indicator) is the byte just before the F-PAD.
//
//   F-PAD byte L-1  | F-PAD type = 00 (2) | X-PAD Ind (2) | byte L-1 indicator (4) |
//                     X-PAD Ind: 00 none, 01 short (4 bytes), 10 variable size, 11 reserved
//   F-PAD byte L    | byte L data (6) | CI flag (1) | Z (1) |
//                     CI flag 1: this X-PAD begins with contents indicators
//
// Short X-PAD, 4 bytes: with the CI flag, | rfu (3) | AppTy (5) | then 3 data bytes; without,
// 4 bytes that continue the application of the X-PAD before.
//
// Variable-size X-PAD with the CI flag: up to four contents indicators, the list ended early by
// one with AppTy 0 (end marker), then one data subfield per indicator, in the same order:
//
//   CI  | length index (3) | AppTy (5) |   length index 0..7: 4, 6, 8, 12, 16, 24, 32, 48 bytes
//
// Without the CI flag the whole X-PAD continues the application of the last subfield before.
//
// Application types used here: 1 data group length indicator, 2/3 dynamic label start and
// continuation, 12/13 MOT start and continuation. Others are passed on and ignored.
//
// A DAB (MPEG Layer II) audio frame carries the same PAD at its end, the scale-factor CRC of
// the next frame between the X-PAD and the F-PAD:
//
//   | header | audio data ... | X-PAD, last byte first | ScF-CRC (2 or 4) | F-PAD L-1 | F-PAD L |
//
// Nothing there says how long the X-PAD is: a short X-PAD has 4 bytes, a variable-size one with
// the CI flag as many as its indicators announce, and one without the CI flag continues with a
// single subfield as long as the last subfield of the X-PAD before it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvo::pad {

inline constexpr std::uint8_t kAppTypeEndMarker = 0;
inline constexpr std::uint8_t kAppTypeDataGroupLength = 1;
inline constexpr std::uint8_t kAppTypeDynamicLabelStart = 2;
inline constexpr std::uint8_t kAppTypeDynamicLabelContinuation = 3;
inline constexpr std::uint8_t kAppTypeMotStart = 12;
inline constexpr std::uint8_t kAppTypeMotContinuation = 13;

// The PAD bytes of one AU: the payload of the data stream element it begins with. Empty when the
// AU does not begin with one, when the payload would run past the AU, or when it is shorter than
// the two F-PAD bytes.
std::span<const std::uint8_t> FindPadInAccessUnit(std::span<const std::uint8_t> au);

enum class XpadKind : std::uint8_t { kNone, kShort, kVariable, kReserved };

struct Fpad {
    std::uint8_t type = 0;  // 0 is the only type defined; the others carry no X-PAD indication
    XpadKind xpad = XpadKind::kNone;
    bool contentsIndicator = false;  // the CI flag
};

// Reads the two F-PAD bytes (byte L-1 first).
Fpad ParseFpad(std::uint8_t byteLMinus1, std::uint8_t byteL);

// The largest variable-size X-PAD: four indicators and four subfields of 48 bytes.
inline constexpr std::size_t kMaxMpegXpadBytes = 4 + 4 * 48;

// The ScF-CRC bytes of a DAB audio frame: 4 at 48 kHz from 56 kbit/s per channel up, else 2.
int MpegScfCrcBytes(int sampleRateHz, int bitrateKbps, int channels);

// The PAD of a DAB audio frame laid out as XpadReader::Read takes it, into `out`: the bytes that
// may hold X-PAD (at most kMaxMpegXpadBytes, the header's 4 never), in frame order, then the two
// F-PAD bytes. Returns the bytes written; 0 when the frame is shorter than its header, ScF-CRC and
// F-PAD, or `out` has no room for the F-PAD.
std::size_t GatherMpegPad(std::span<const std::uint8_t> frame, int scfCrcBytes,
                          std::span<std::uint8_t> out);

// The data bytes of a variable-size X-PAD subfield for a length index 0..7 (others: 0).
int XpadSubfieldLength(int lengthIndex);

// How far an X-PAD reaches: to the F-PAD (in a DAB+ access unit, where the data stream element
// bounds the PAD), or as far as its indicators say (in a DAB audio frame, see above).
enum class XpadExtent : std::uint8_t { kWholeField, kIndicated };

struct XpadSubfield {
    std::uint8_t appType = 0;
    bool fromContentsIndicator = false;   // false: a continuation without an indicator
    std::span<const std::uint8_t> bytes;  // in transmission order
};

// Splits the PAD of successive AUs into data subfields. It remembers the application type of the
// last subfield for the continuations of the next X-PAD.
class XpadReader {
  public:
    static constexpr std::size_t kMaxPadBytes = 255 + 255;

    // The subfields of one AU's PAD (from FindPadInAccessUnit), valid until the next call. An
    // indicated length that runs past the X-PAD is cut at its end; a continuation with no
    // application before it (the first X-PAD, or after Reset) gives no subfield; an F-PAD of
    // another type or a reserved X-PAD indication gives none and forgets the application.
    // With kIndicated, a variable-size continuation is as long as the last subfield before it,
    // and gives none when that length is not known.
    std::span<const XpadSubfield> Read(std::span<const std::uint8_t> pad,
                                       XpadExtent extent = XpadExtent::kWholeField);

    // Forgets the last application type and subfield length (after lost AUs).
    void Reset() {
        lastAppType_ = kAppTypeEndMarker;
        lastSubfieldLength_ = 0;
    }

  private:
    std::array<std::uint8_t, kMaxPadBytes> xpad_{};  // the X-PAD in transmission order
    std::array<XpadSubfield, 4> subfields_{};
    std::uint8_t lastAppType_ = kAppTypeEndMarker;
    std::size_t lastSubfieldLength_ = 0;  // as indicated, of the last subfield read
};

// An X-PAD data group whose CRC passed, without its CRC.
struct XpadDataGroup {
    enum class Kind : std::uint8_t { kDynamicLabel, kMot };
    Kind kind = Kind::kDynamicLabel;
    std::span<const std::uint8_t> bytes;  // valid until the next Push or Reset
};

struct DataGroupCounters {
    std::int64_t dynamicLabel = 0;      // whole dynamic label data groups with a good CRC
    std::int64_t mot = 0;               // whole MOT data groups with a good (or no) CRC
    std::int64_t crcFailures = 0;       // data groups (length indicators included) failing the CRC
    std::int64_t motWithoutLength = 0;  // MOT starts with no length indicator before them
    // Groups dropped unfinished: a new start (or Reset) came before they were whole.
    std::int64_t cut = 0;
    // Groups still unfinished when the stream ended (Finish): cut by the end, not by a loss.
    std::int64_t openAtEnd = 0;
};

// Assembles data groups from subfields: a dynamic label group is as long as its prefix says
// (prefix, characters or command field, CRC); a MOT group is as long as the data group length
// indicator before it announced. The CRC is CRC-16 (polynomial 0x1021, preset 0xFFFF, result
// complemented, high byte first) over everything before it. A MOT group must have its header's
// CRC flag set (X-PAD always sends the CRC); one without it is counted as a failure.
//
//   data group length indicator | rfa (2) | length (14) | CRC (16) over the first 2 bytes |
//
// A start begins a new group, dropping the one in progress; a continuation appends to the open
// group of its application and is ignored when there is none. Bytes beyond a group's length
// are padding and ignored, so an endless continuation ends with the group it continues.
class DataGroupAssembler {
  public:
    static constexpr std::size_t kMaxMotDataGroupBytes = 0x3FFF;  // the 14-bit length

    DataGroupAssembler();

    // Feeds one subfield; returns the data group it completed, if any (at most one).
    std::optional<XpadDataGroup> Push(const XpadSubfield& subfield);

    // Drops the groups in progress and the announced length (after lost AUs).
    void Reset();
    // The end of the stream: the groups in progress are dropped and counted as open at the end.
    void Finish();

    const DataGroupCounters& Counters() const { return counters_; }

  private:
    struct Group {
        bool open = false;
        std::size_t expected = 0;  // 0 until known
        std::vector<std::uint8_t> bytes;
    };
    std::optional<XpadDataGroup> PushLengthIndicator(const XpadSubfield& subfield);
    std::optional<XpadDataGroup> PushDynamicLabel(const XpadSubfield& subfield);
    std::optional<XpadDataGroup> PushMot(const XpadSubfield& subfield);

    Group lengthIndicator_;
    Group dynamicLabel_;
    Group mot_;
    std::size_t announcedMotLength_ = 0;  // from the last length indicator, 0 when none
    DataGroupCounters counters_;
};

}  // namespace korvo::pad
