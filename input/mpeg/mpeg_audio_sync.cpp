#include "input/mpeg/mpeg_audio_sync.h"

namespace korvo::input {
namespace {

// The longest Layer II frame: 384 kbit/s at 32 kHz, padded.
constexpr std::size_t kMaxFrameBytes = 144 * 384000 / 32000 + 1;
// The most one push brings: a sub-channel's share of an ETI frame.
constexpr std::size_t kMaxPushBytes = 6144;

bool SameStream(const MpegAudioHeader& a, const MpegAudioHeader& b) {
    return a.version == b.version && a.sampleRateHz == b.sampleRateHz;
}

}  // namespace

MpegAudioSync::MpegAudioSync() {
    // Held bytes stay below one frame and a header, so this is the most the buffer ever holds.
    buffer_.reserve(kMaxFrameBytes + 4 + kMaxPushBytes);
}

void MpegAudioSync::Reset() {
    counters_.skippedBytes += static_cast<std::int64_t>(buffer_.size() - start_);
    buffer_.clear();
    start_ = 0;
    locked_ = false;
}

void MpegAudioSync::Push(std::span<const std::uint8_t> bytes) {
    if (start_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

bool MpegAudioSync::Next(SyncedMpegFrame* out) {
    const std::span<const std::uint8_t> all(buffer_);
    if (locked_) {
        MpegAudioHeader header;
        const MpegHeaderStatus status = ParseMpegAudioHeader(all.subspan(start_), &header);
        if (status == MpegHeaderStatus::kTooShort) {
            return false;
        }
        if (status == MpegHeaderStatus::kOk && SameStream(header, lockedHeader_)) {
            if (all.size() - start_ < static_cast<std::size_t>(header.frameBytes)) {
                return false;
            }
            const MpegCrcStatus crc = CheckLayerIICrc(
                all.subspan(start_, static_cast<std::size_t>(header.frameBytes)), header);
            return Deliver(start_, header, crc, out);
        }
        locked_ = false;
        ++counters_.syncLosses;
    }
    for (std::size_t pos = start_;; ++pos) {
        auto wait = [&] {
            counters_.skippedBytes += static_cast<std::int64_t>(pos - start_);
            start_ = pos;
            return false;
        };
        if (all.size() - pos < 4) {
            return wait();
        }
        MpegAudioHeader header;
        if (ParseMpegAudioHeader(all.subspan(pos), &header) != MpegHeaderStatus::kOk) {
            continue;
        }
        const std::size_t length = static_cast<std::size_t>(header.frameBytes);
        if (all.size() - pos < length) {
            return wait();
        }
        const MpegCrcStatus crc = CheckLayerIICrc(all.subspan(pos, length), header);
        bool needMore = false;
        if (!Confirmed(pos, header, crc, &needMore)) {
            if (needMore) {
                return wait();
            }
            continue;
        }
        counters_.skippedBytes += static_cast<std::int64_t>(pos - start_);
        locked_ = true;
        lockedHeader_ = header;
        return Deliver(pos, header, crc, out);
    }
}

bool MpegAudioSync::Confirmed(std::size_t pos, const MpegAudioHeader& header, MpegCrcStatus crc,
                              bool* needMore) const {
    if (crc == MpegCrcStatus::kOk) {
        return true;
    }
    const std::size_t next = pos + static_cast<std::size_t>(header.frameBytes);
    if (buffer_.size() < next + 4) {
        *needMore = true;
        return false;
    }
    MpegAudioHeader following;
    return ParseMpegAudioHeader(std::span<const std::uint8_t>(buffer_).subspan(next), &following) ==
               MpegHeaderStatus::kOk &&
           SameStream(header, following);
}

bool MpegAudioSync::Deliver(std::size_t pos, const MpegAudioHeader& header, MpegCrcStatus crc,
                            SyncedMpegFrame* out) {
    out->bytes = std::span<const std::uint8_t>(buffer_).subspan(
        pos, static_cast<std::size_t>(header.frameBytes));
    out->header = header;
    out->crc = crc;
    start_ = pos + static_cast<std::size_t>(header.frameBytes);
    ++counters_.frames;
    if (crc == MpegCrcStatus::kMismatch) {
        ++counters_.crcFailures;
    } else if (crc == MpegCrcStatus::kUnprotected) {
        ++counters_.unprotectedFrames;
    }
    return true;
}

}  // namespace korvo::input
