#pragma once
// The dynamic label (X-PAD application types 2 and 3) and its DL Plus tags.
//
// One data group carries one segment of a message or one command, behind a two-byte prefix:
//
//   byte 0  | toggle (1) | first (1) | last (1) | C (1) | field 1 (4) |
//   byte 1  field 2
//   C = 0, a segment: field 1 = character bytes - 1 (1..16 bytes follow)
//     first segment:  field 2 = | charset (4) | rfa (4) |
//     later segments: field 2 = | rfa (1) | segment number (3) | rfu (4) |
//   C = 1, a command in field 1:
//     0001 remove label: field 2 rfa, nothing follows
//     0010 DL Plus:      field 2 = | link (1) | rfu (3) | length (4) |, length + 1 bytes follow
//   then the CRC (checked by the data group assembler)
//
// A message is up to 8 segments (128 bytes) with one toggle value; a new toggle value starts a
// new message. The DL Plus command field (ETSI TS 102 980):
//
//   | CId (4) = 0000 tags | item toggle (1) | item running (1) | tags - 1 (2) |
//   per tag: | rfa (1) | content type (7) | rfa (1) | start (7) | rfa (1) | length marker (7) |
//
// A tag names characters start .. start + length marker of the message whose toggle equals the
// command's link bit; positions count characters (code points) as sent, control codes included.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::pad {

inline constexpr std::size_t kMaxDynamicLabelDataGroupBytes = 2 + 16 + 2;
inline constexpr int kMaxDynamicLabelSegments = 8;
inline constexpr int kMaxDlPlusTags = 4;

inline constexpr std::uint8_t kDlsCommandRemoveLabel = 1;
inline constexpr std::uint8_t kDlsCommandDlPlus = 2;

// The whole data group's size, CRC included, from its first two bytes: 2 + characters + 2 for a
// segment, 2 + command field + 2 for a DL Plus command, 4 for any other command.
std::size_t DynamicLabelDataGroupSize(std::uint8_t prefix0, std::uint8_t prefix1);

struct DlsPrefix {
    bool toggle = false;
    bool first = false;
    bool last = false;
    bool command = false;
    std::uint8_t field1 = 0;         // characters - 1, or the command
    std::uint8_t charset = 0;        // segments with `first`
    std::uint8_t segmentNumber = 0;  // 0 for the first segment, else from field 2
    bool link = false;               // DL Plus command only
    std::uint8_t commandLength = 0;  // DL Plus command only: field bytes - 1
};

DlsPrefix ParseDlsPrefix(std::uint8_t prefix0, std::uint8_t prefix1);

struct DlPlusTagField {
    std::uint8_t contentType = 0;
    std::uint8_t start = 0;
    std::uint8_t lengthMarker = 0;  // characters - 1
};

struct DlPlusCommand {
    bool itemToggle = false;
    bool itemRunning = false;
    std::vector<DlPlusTagField> tags;  // 1..4, as sent
};

// Reads a DL Plus command field. False for another command id, or a field shorter than its
// tags; bytes after the last tag are ignored.
bool ParseDlPlusCommand(std::span<const std::uint8_t> field, DlPlusCommand* out);

// The content type's name as ETSI TS 102 980 lists it ("ITEM.TITLE", "ITEM.ARTIST", ...); empty
// for reserved types and those above 63.
std::string_view DlPlusTypeName(std::uint8_t contentType);

struct DlPlusTag {
    std::uint8_t contentType = 0;
    std::string text;  // UTF-8, control characters replaced as in text/ebu_latin.h
    bool operator==(const DlPlusTag&) const = default;
};

struct DynamicLabel {
    std::string text;             // UTF-8, control characters replaced; empty after a removal
    std::vector<DlPlusTag> tags;  // DUMMY tags and tags reaching past the message left out
    bool itemToggle = false;
    bool itemRunning = false;
    bool operator==(const DynamicLabel&) const = default;
};

// Collects segments into messages and attaches DL Plus tags to them.
//
// A completed message waits for the next dynamic label data group before it is published, so
// that the DL Plus command sent right after it arrives with it: a command linked to it attaches
// its tags, any other data group publishes it untagged (Flush does the same at the end). A
// message repeated unchanged keeps the tags it has; a command linked to the published message
// replaces them; a command that arrives while its message is still being received waits for it.
class DynamicLabelDecoder {
  public:
    DynamicLabelDecoder() = default;

    // Feeds one data group as the assembler gives it (prefix and field, CRC removed) and appends
    // each change of Label() it makes to *changes, in order (a removal can publish a waiting
    // message and then clear it). Groups shorter than their prefix says are ignored.
    void Push(std::span<const std::uint8_t> group, std::vector<DynamicLabel>* changes);

    // Publishes a waiting message, appending the change it makes, if any.
    void Flush(std::vector<DynamicLabel>* changes);

    bool Waiting() const { return candidate_.has_value(); }
    const DynamicLabel& Label() const { return current_; }

  private:
    struct Message {
        DynamicLabel label;
        bool toggle = false;
        std::u32string characters;  // as sent, for resolving tags
    };

    void ClearSegments();
    void StoreSegment(const DlsPrefix& prefix, std::span<const std::uint8_t> characters);
    std::optional<Message> CompleteMessage() const;
    static void AttachTags(const DlPlusCommand& command, Message* message);
    void Publish(Message message, std::vector<DynamicLabel>* changes);
    void PushCommand(const DlsPrefix& prefix, std::span<const std::uint8_t> field,
                     std::vector<DynamicLabel>* changes);

    std::array<std::vector<std::uint8_t>, kMaxDynamicLabelSegments> segments_{};
    std::uint8_t present_ = 0;  // bit n: segment n held
    int lastSegment_ = -1;
    bool segmentsToggle_ = false;
    std::uint8_t charset_ = 0;

    std::optional<Message> candidate_;
    std::optional<DlPlusCommand> earlyCommand_;  // for the message being received
    DynamicLabel current_;
    std::optional<bool> currentToggle_;
    std::u32string currentCharacters_;
};

}  // namespace korvo::pad
