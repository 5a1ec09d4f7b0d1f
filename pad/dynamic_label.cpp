#include "pad/dynamic_label.h"

#include <algorithm>

#include "text/ebu_latin.h"

namespace korvo::pad {
namespace {

// ETSI TS 102 980, the content types 0..63 (54 and 55 reserved).
constexpr std::array<std::string_view, 64> kDlPlusTypeNames = {
    "DUMMY",
    "ITEM.TITLE",
    "ITEM.ALBUM",
    "ITEM.TRACKNUMBER",
    "ITEM.ARTIST",
    "ITEM.COMPOSITION",
    "ITEM.MOVEMENT",
    "ITEM.CONDUCTOR",
    "ITEM.COMPOSER",
    "ITEM.BAND",
    "ITEM.COMMENT",
    "ITEM.GENRE",
    "INFO.NEWS",
    "INFO.NEWS.LOCAL",
    "INFO.STOCKMARKET",
    "INFO.SPORT",
    "INFO.LOTTERY",
    "INFO.HOROSCOPE",
    "INFO.DAILY_DIVERSION",
    "INFO.HEALTH",
    "INFO.EVENT",
    "INFO.SCENE",
    "INFO.CINEMA",
    "INFO.STUPIDITY_MACHINE",
    "INFO.DATE_TIME",
    "INFO.WEATHER",
    "INFO.TRAFFIC",
    "INFO.ALARM",
    "INFO.ADVERTISEMENT",
    "INFO.URL",
    "INFO.OTHER",
    "STATIONNAME.SHORT",
    "STATIONNAME.LONG",
    "PROGRAMME.NOW",
    "PROGRAMME.NEXT",
    "PROGRAMME.PART",
    "PROGRAMME.HOST",
    "PROGRAMME.EDITORIAL_STAFF",
    "PROGRAMME.FREQUENCY",
    "PROGRAMME.HOMEPAGE",
    "PROGRAMME.SUBCHANNEL",
    "PHONE.HOTLINE",
    "PHONE.STUDIO",
    "PHONE.OTHER",
    "SMS.STUDIO",
    "SMS.OTHER",
    "EMAIL.HOTLINE",
    "EMAIL.STUDIO",
    "EMAIL.OTHER",
    "MMS.OTHER",
    "CHAT",
    "CHAT.CENTRE",
    "VOTE.QUESTION",
    "VOTE.CENTRE",
    "",
    "",
    "PRIVATE.1",
    "PRIVATE.2",
    "PRIVATE.3",
    "DESCRIPTOR.PLACE",
    "DESCRIPTOR.APPOINTMENT",
    "DESCRIPTOR.IDENTIFIER",
    "DESCRIPTOR.PURCHASE",
    "DESCRIPTOR.GET_DATA",
};

constexpr std::size_t kPrefixBytes = 2;
constexpr std::size_t kCrcBytes = 2;
constexpr std::uint8_t kDlPlusTagsCommandId = 0;
constexpr std::uint8_t kDummyContentType = 0;

}  // namespace

std::size_t DynamicLabelDataGroupSize(std::uint8_t prefix0, std::uint8_t prefix1) {
    const DlsPrefix prefix = ParseDlsPrefix(prefix0, prefix1);
    std::size_t field = 0;
    if (!prefix.command) {
        field = prefix.field1 + 1u;
    } else if (prefix.field1 == kDlsCommandDlPlus) {
        field = prefix.commandLength + 1u;
    }
    return kPrefixBytes + field + kCrcBytes;
}

DlsPrefix ParseDlsPrefix(std::uint8_t prefix0, std::uint8_t prefix1) {
    DlsPrefix prefix;
    prefix.toggle = (prefix0 >> 7) & 1;
    prefix.first = (prefix0 >> 6) & 1;
    prefix.last = (prefix0 >> 5) & 1;
    prefix.command = (prefix0 >> 4) & 1;
    prefix.field1 = prefix0 & 0x0F;
    if (prefix.command) {
        if (prefix.field1 == kDlsCommandDlPlus) {
            prefix.link = (prefix1 >> 7) & 1;
            prefix.commandLength = prefix1 & 0x0F;
        }
    } else if (prefix.first) {
        prefix.charset = prefix1 >> 4;
    } else {
        prefix.segmentNumber = (prefix1 >> 4) & 0x07;
    }
    return prefix;
}

bool ParseDlPlusCommand(std::span<const std::uint8_t> field, DlPlusCommand* out) {
    if (field.empty() || (field[0] >> 4) != kDlPlusTagsCommandId) {
        return false;
    }
    const std::size_t tags = (field[0] & 0x03) + 1u;
    if (field.size() < 1 + 3 * tags) {
        return false;
    }
    out->itemToggle = (field[0] >> 3) & 1;
    out->itemRunning = (field[0] >> 2) & 1;
    out->tags.clear();
    for (std::size_t i = 0; i < tags; ++i) {
        const std::uint8_t* tag = &field[1 + 3 * i];
        out->tags.push_back({static_cast<std::uint8_t>(tag[0] & 0x7F),
                             static_cast<std::uint8_t>(tag[1] & 0x7F),
                             static_cast<std::uint8_t>(tag[2] & 0x7F)});
    }
    return true;
}

std::string_view DlPlusTypeName(std::uint8_t contentType) {
    return contentType < kDlPlusTypeNames.size() ? kDlPlusTypeNames[contentType]
                                                 : std::string_view();
}

void DynamicLabelDecoder::Push(std::span<const std::uint8_t> group,
                               std::vector<DynamicLabel>* changes) {
    if (group.size() < kPrefixBytes) {
        return;
    }
    const DlsPrefix prefix = ParseDlsPrefix(group[0], group[1]);
    const std::size_t fieldBytes =
        DynamicLabelDataGroupSize(group[0], group[1]) - kPrefixBytes - kCrcBytes;
    if (group.size() < kPrefixBytes + fieldBytes) {
        return;
    }
    const std::span<const std::uint8_t> field = group.subspan(kPrefixBytes, fieldBytes);
    if (prefix.command) {
        PushCommand(prefix, field, changes);
        return;
    }

    // Any data group but the DL Plus command for it publishes the waiting message.
    Flush(changes);
    StoreSegment(prefix, field);
    if (std::optional<Message> message = CompleteMessage()) {
        if (currentToggle_ == message->toggle && message->label.text == current_.text) {
            // The same message again keeps the tags it has.
            message->label.tags = current_.tags;
            message->label.itemToggle = current_.itemToggle;
            message->label.itemRunning = current_.itemRunning;
        } else if (earlyCommand_) {
            AttachTags(*earlyCommand_, &*message);
        }
        earlyCommand_.reset();
        candidate_ = std::move(message);
    }
}

void DynamicLabelDecoder::PushCommand(const DlsPrefix& prefix, std::span<const std::uint8_t> field,
                                      std::vector<DynamicLabel>* changes) {
    if (prefix.field1 == kDlsCommandRemoveLabel) {
        Flush(changes);
        ClearSegments();
        Publish(Message{}, changes);
        currentToggle_.reset();
        return;
    }
    DlPlusCommand command;
    if (prefix.field1 != kDlsCommandDlPlus || !ParseDlPlusCommand(field, &command)) {
        Flush(changes);
        return;
    }
    if (candidate_ && candidate_->toggle == prefix.link) {
        Message message = std::move(*candidate_);
        candidate_.reset();
        AttachTags(command, &message);
        Publish(std::move(message), changes);
        return;
    }
    Flush(changes);
    if (currentToggle_ == prefix.link) {
        Message message{current_, prefix.link, currentCharacters_};
        AttachTags(command, &message);
        Publish(std::move(message), changes);
    } else if (present_ != 0 && segmentsToggle_ == prefix.link) {
        earlyCommand_ = std::move(command);
    }
}

void DynamicLabelDecoder::Flush(std::vector<DynamicLabel>* changes) {
    if (!candidate_) {
        return;
    }
    Message message = std::move(*candidate_);
    candidate_.reset();
    Publish(std::move(message), changes);
}

void DynamicLabelDecoder::ClearSegments() {
    present_ = 0;
    lastSegment_ = -1;
    earlyCommand_.reset();
}

void DynamicLabelDecoder::StoreSegment(const DlsPrefix& prefix,
                                       std::span<const std::uint8_t> characters) {
    const int number = prefix.first ? 0 : prefix.segmentNumber;
    if (present_ != 0 && segmentsToggle_ != prefix.toggle) {
        ClearSegments();  // a new message
    }
    std::vector<std::uint8_t>& slot = segments_[static_cast<std::size_t>(number)];
    const bool held = (present_ >> number) & 1;
    if (held && !std::equal(slot.begin(), slot.end(), characters.begin(), characters.end())) {
        // Other characters under the same toggle: the message changed without it.
        const std::optional<DlPlusCommand> early = std::move(earlyCommand_);
        ClearSegments();
        earlyCommand_ = early;
    }
    segmentsToggle_ = prefix.toggle;
    slot.assign(characters.begin(), characters.end());
    present_ |= static_cast<std::uint8_t>(1u << number);
    if (prefix.first) {
        charset_ = prefix.charset;
    }
    if (prefix.last) {
        lastSegment_ = number;
    }
}

std::optional<DynamicLabelDecoder::Message> DynamicLabelDecoder::CompleteMessage() const {
    if (lastSegment_ < 0) {
        return std::nullopt;
    }
    const auto needed = static_cast<std::uint8_t>((1u << (lastSegment_ + 1)) - 1);
    if ((present_ & needed) != needed) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i <= lastSegment_; ++i) {
        const std::vector<std::uint8_t>& segment = segments_[static_cast<std::size_t>(i)];
        bytes.insert(bytes.end(), segment.begin(), segment.end());
    }
    Message message;
    message.toggle = segmentsToggle_;
    message.characters = input::DecodeLabelCharacters(bytes, charset_);
    message.label.text = input::CharactersToUtf8(message.characters);
    return message;
}

void DynamicLabelDecoder::AttachTags(const DlPlusCommand& command, Message* message) {
    DynamicLabel& label = message->label;
    label.itemToggle = command.itemToggle;
    label.itemRunning = command.itemRunning;
    label.tags.clear();
    const std::u32string_view characters = message->characters;
    for (const DlPlusTagField& field : command.tags) {
        const std::size_t end = std::size_t{field.start} + field.lengthMarker + 1;
        if (field.contentType == kDummyContentType || end > characters.size()) {
            continue;
        }
        label.tags.push_back(
            {field.contentType, input::CharactersToUtf8(characters.substr(
                                    field.start, std::size_t{field.lengthMarker} + 1))});
    }
}

void DynamicLabelDecoder::Publish(Message message, std::vector<DynamicLabel>* changes) {
    currentToggle_ = message.toggle;
    currentCharacters_ = std::move(message.characters);
    if (message.label == current_) {
        return;
    }
    current_ = std::move(message.label);
    changes->push_back(current_);
}

}  // namespace korvo::pad
