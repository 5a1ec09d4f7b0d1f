#include "input/edi/edi_reader.h"

#include <algorithm>
#include <cstring>

namespace korvo::input {
namespace {

constexpr std::size_t kPftLengthBytes = 12;  // what a PF header needs to say how long it is

bool IsSync(std::span<const std::uint8_t> bytes, std::size_t at) {
    return at + 2 <= bytes.size() && bytes[at + 1] == 'F' && (bytes[at] == 'A' || bytes[at] == 'P');
}

// The first sync at or after `from`; without one, the end of `bytes` less the last byte, which
// may be the first half of a sync that the next bytes complete.
std::size_t FindSync(std::span<const std::uint8_t> bytes, std::size_t from, bool atEnd) {
    const std::uint8_t* data = bytes.data();
    std::size_t at = from;
    while (at + 2 <= bytes.size()) {
        const void* hit = std::memchr(data + at + 1, 'F', bytes.size() - at - 1);
        if (hit == nullptr) {
            break;
        }
        const std::size_t f =
            static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
        if (data[f - 1] == 'A' || data[f - 1] == 'P') {
            return f - 1;
        }
        at = f;
    }
    return atEnd ? bytes.size() : std::max(from, bytes.size() - 1);
}

// Whether the unit is sound by its own check: *hasCrc false for an AF packet without a CRC.
bool UnitIntact(std::span<const std::uint8_t> unit, bool* hasCrc) {
    if (unit[0] == 'A') {
        AfPacket packet;
        const AfStatus status = ParseAfPacket(unit, &packet);
        *hasCrc = status == AfStatus::kOk && packet.crcFlag;
        return status == AfStatus::kOk;
    }
    PftFragment fragment;
    *hasCrc = true;
    return ParsePftFragment(unit, &fragment) == PftStatus::kOk;
}

std::size_t UnitBytes(std::span<const std::uint8_t> bytes) {
    return bytes[0] == 'A' ? AfPacketBytes(bytes) : PftFragmentBytes(bytes);
}

// The stream counters of the framer laid over the decoder's.
void MergeStreamCounters(const EdiCounters& stream, EdiCounters* into) {
    into->skippedBytes = stream.skippedBytes;
    into->syncLosses = stream.syncLosses;
    into->truncatedUnits = stream.truncatedUnits;
}

}  // namespace

EdiFramer::Step EdiFramer::Next(std::span<const std::uint8_t> window, bool atEnd,
                                EdiCounters* counters) {
    if (window.size() < 2) {
        if (!atEnd) {
            return {Step::kNeedMore, 2};
        }
        if (locked_) {
            ++counters->truncatedUnits;
            locked_ = false;
        }
    } else if (IsSync(window, 0)) {
        const std::size_t header = window[0] == 'A' ? kAfHeaderBytes : kPftLengthBytes;
        const std::size_t size = window.size() >= header ? UnitBytes(window) : 0;
        if (window.size() < header || (size != 0 && window.size() < size)) {
            if (!atEnd) {
                return {Step::kNeedMore, window.size() < header ? header : size};
            }
            if (locked_) {
                ++counters->truncatedUnits;
                locked_ = false;  // and no sync loss: the input just ends
            }
        } else if (size != 0) {
            bool hasCrc = false;
            const bool intact = UnitIntact(window.first(size), &hasCrc);
            if (intact && hasCrc) {
                locked_ = true;
                return {Step::kUnit, size};
            }
            // Without a CRC to go by, the next sync decides.
            if (window.size() < size + 2 && !atEnd) {
                return {Step::kNeedMore, size + 2};
            }
            const bool followed = window.size() == size || IsSync(window, size);
            if (followed && intact) {
                locked_ = true;
                return {Step::kUnit, size};
            }
            if (followed && locked_) {
                return {Step::kDamaged, size};
            }
        }
    }
    if (locked_) {
        ++counters->syncLosses;
        locked_ = false;
    }
    const std::size_t skip = window.size() < 2 ? window.size() : FindSync(window, 1, atEnd);
    counters->skippedBytes += static_cast<std::int64_t>(skip);
    return {Step::kSkip, skip};
}

bool LooksLikeEdi(std::span<const std::uint8_t> bytes) {
    for (std::size_t at = FindSync(bytes, 0, true); at < bytes.size();
         at = FindSync(bytes, at + 1, true)) {
        const std::span<const std::uint8_t> rest = bytes.subspan(at);
        const std::size_t header = rest[0] == 'A' ? kAfHeaderBytes : kPftLengthBytes;
        if (rest.size() < header) {
            continue;
        }
        const std::size_t size = UnitBytes(rest);
        if (size == 0 || size > rest.size()) {
            continue;
        }
        bool hasCrc = false;
        if (UnitIntact(rest.first(size), &hasCrc) && hasCrc &&
            (rest.size() == size || IsSync(rest, size))) {
            return true;
        }
    }
    return false;
}

// --- from a ByteReader ------------------------------------------------------------------------

EdiReader::EdiReader(ByteReader* reader, PftSettings pft) : reader_(reader), decoder_(pft) {
    decoder_.SetLive(reader->Transport() != nullptr && reader->Transport()->RealTime());
}

EtiResult EdiReader::Next(EtiFrame* frame) {
    for (;;) {
        if (decoder_.NextFrame(frame)) {
            return EtiResult::kFrame;
        }
        if (ended_) {
            return EtiResult::kEnd;
        }
        const bool atEnd = !reader_->Fill(std::max<std::size_t>(want_, 2));
        if (reader_->Failed()) {
            return EtiResult::kError;
        }
        const std::span<const std::uint8_t> window = reader_->Window();
        if (window.empty()) {
            ended_ = true;
            decoder_.Flush();
            continue;
        }
        const EdiFramer::Step step = framer_.Next(window, atEnd, &stream_);
        want_ = 2;
        switch (step.kind) {
            case EdiFramer::Step::kNeedMore:
                want_ = step.bytes;
                continue;
            case EdiFramer::Step::kUnit:
            case EdiFramer::Step::kDamaged:
                decoder_.PushDatagram(window.first(step.bytes));
                break;
            case EdiFramer::Step::kSkip:
                break;
        }
        reader_->Consume(step.bytes);
    }
}

void EdiReader::Reset() {
    decoder_.Reset();
    framer_.Reset();
    want_ = 0;
    ended_ = false;
}

const EtiCounters& EdiReader::Counters() const {
    frameCounters_ = decoder_.FrameCounters();
    frameCounters_.syncLosses = stream_.syncLosses;
    frameCounters_.skippedBytes = stream_.skippedBytes;
    return frameCounters_;
}

const EdiCounters& EdiReader::Edi() const {
    counters_ = decoder_.Counters();
    MergeStreamCounters(stream_, &counters_);
    return counters_;
}

// --- from pushed bytes ------------------------------------------------------------------------

EdiStreamDecoder::EdiStreamDecoder(PftSettings pft) : decoder_(pft) {}

void EdiStreamDecoder::PushBytes(std::span<const std::uint8_t> bytes) {
    // Drop what was consumed before it costs more to keep than to move.
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void EdiStreamDecoder::EndOfStream() {
    ended_ = true;
}

bool EdiStreamDecoder::NextFrame(EtiFrame* frame) {
    for (;;) {
        if (decoder_.NextFrame(frame)) {
            return true;
        }
        if (flushed_) {
            return false;
        }
        const std::span<const std::uint8_t> window(buffer_.data() + start_,
                                                   buffer_.size() - start_);
        if (window.empty()) {
            if (!ended_) {
                return false;
            }
            decoder_.Flush();
            flushed_ = true;
            continue;
        }
        const EdiFramer::Step step = framer_.Next(window, ended_, &stream_);
        if (step.kind == EdiFramer::Step::kNeedMore) {
            return false;
        }
        if (step.kind != EdiFramer::Step::kSkip) {
            decoder_.PushDatagram(window.first(step.bytes));
        }
        start_ += step.bytes;
    }
}

void EdiStreamDecoder::Reset() {
    decoder_.Reset();
    framer_.Reset();
    buffer_.clear();
    start_ = 0;
    ended_ = false;
    flushed_ = false;
}

const EdiCounters& EdiStreamDecoder::Counters() const {
    counters_ = decoder_.Counters();
    MergeStreamCounters(stream_, &counters_);
    return counters_;
}

}  // namespace korvo::input
