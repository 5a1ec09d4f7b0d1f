#include "input/edi/edi_af.h"

#include "core/au_crc.h"

namespace korvo::input {

bool DcpCrcMatches(std::span<const std::uint8_t> covered, const std::uint8_t* stored) {
    // The DCP's CRC is the register of the AU CRC, complemented the same way.
    return CheckAuCrc(covered.data(), stored, static_cast<std::int32_t>(covered.size())) == 1;
}

std::size_t AfPacketBytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < static_cast<std::size_t>(kAfHeaderBytes) || bytes[0] != 'A' ||
        bytes[1] != 'F') {
        return 0;
    }
    const std::uint64_t length = (std::uint64_t{bytes[2]} << 24) | (std::uint64_t{bytes[3]} << 16) |
                                 (std::uint64_t{bytes[4]} << 8) | bytes[5];
    const std::uint64_t total = length + kAfHeaderBytes + kAfCrcBytes;
    return total > kMaxAfPacketBytes ? 0 : static_cast<std::size_t>(total);
}

AfStatus ParseAfPacket(std::span<const std::uint8_t> bytes, AfPacket* out) {
    if (bytes.size() >= 2 && (bytes[0] != 'A' || bytes[1] != 'F')) {
        return AfStatus::kNotAf;
    }
    if (bytes.size() < static_cast<std::size_t>(kAfHeaderBytes)) {
        return AfStatus::kTruncated;
    }
    const std::size_t total = AfPacketBytes(bytes);
    if (total == 0) {
        return AfStatus::kNotAf;
    }
    if (bytes.size() < total) {
        return AfStatus::kTruncated;
    }
    const std::uint8_t* p = bytes.data();
    out->length = static_cast<std::uint32_t>(total - kAfHeaderBytes - kAfCrcBytes);
    out->seq = static_cast<std::uint16_t>((p[6] << 8) | p[7]);
    out->crcFlag = (p[8] & 0x80) != 0;
    out->major = static_cast<std::uint8_t>((p[8] >> 4) & 0x07);
    out->minor = static_cast<std::uint8_t>(p[8] & 0x0F);
    out->protocol = p[9];
    out->payload = bytes.subspan(kAfHeaderBytes, out->length);
    out->bytes = bytes.first(total);
    if (out->crcFlag && !DcpCrcMatches(bytes.first(total - kAfCrcBytes), p + total - kAfCrcBytes)) {
        return AfStatus::kCrcError;
    }
    return AfStatus::kOk;
}

std::vector<std::uint8_t> MakeAfPacket(std::uint16_t seq, std::span<const std::uint8_t> payload,
                                       std::uint8_t ar, std::uint8_t protocol) {
    if (payload.size() + kAfHeaderBytes + kAfCrcBytes > kMaxAfPacketBytes) {
        return {};
    }
    const std::uint32_t length = static_cast<std::uint32_t>(payload.size());
    std::vector<std::uint8_t> out = {'A',
                                     'F',
                                     static_cast<std::uint8_t>(length >> 24),
                                     static_cast<std::uint8_t>(length >> 16),
                                     static_cast<std::uint8_t>(length >> 8),
                                     static_cast<std::uint8_t>(length),
                                     static_cast<std::uint8_t>(seq >> 8),
                                     static_cast<std::uint8_t>(seq),
                                     ar,
                                     protocol};
    out.insert(out.end(), payload.begin(), payload.end());
    std::uint16_t crc = 0;
    if (ar & 0x80) {
        crc = static_cast<std::uint16_t>(
            ~AuCrcRegister(out.data(), static_cast<std::int32_t>(out.size())));
    }
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
    out.push_back(static_cast<std::uint8_t>(crc));
    return out;
}

AfPacketQueue::AfPacketQueue(int capacity)
    : entries_(static_cast<std::size_t>(capacity < 1 ? 1 : capacity)) {
    for (std::vector<std::uint8_t>& entry : entries_) {
        entry.reserve(2048);  // an ETI frame's packet at up to about 200 kbit/s in all
    }
}

void AfPacketQueue::Push(std::span<const std::uint8_t> packet) {
    const int capacity = Capacity();
    if (count_ == capacity) {
        head_ = (head_ + 1) % capacity;
        --count_;
        ++dropped_;
    }
    std::vector<std::uint8_t>& entry =
        entries_[static_cast<std::size_t>((head_ + count_) % capacity)];
    entry.assign(packet.begin(), packet.end());
    ++count_;
}

bool AfPacketQueue::Pop(std::span<const std::uint8_t>* packet) {
    if (count_ == 0) {
        return false;
    }
    *packet = entries_[static_cast<std::size_t>(head_)];
    head_ = (head_ + 1) % Capacity();
    --count_;
    return true;
}

void AfPacketQueue::Clear() {
    head_ = 0;
    count_ = 0;
}

}  // namespace korvo::input
