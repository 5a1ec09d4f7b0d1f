#include "input/eti/eti_reader.h"

#include "core/au_crc.h"

namespace korvo::input {
namespace {

std::uint32_t Fsync(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

bool IsFsync(std::uint32_t value) {
    return value == kFsyncEven || value == kFsyncOdd;
}

// CRC-16 CCITT as ETI stores it: complemented register, high byte first. The register is the one
// of the AU CRC, so core's helper serves here.
bool CrcMatches(const std::uint8_t* bytes, std::int32_t length, const std::uint8_t* stored) {
    const std::uint16_t crc = static_cast<std::uint16_t>(~AuCrcRegister(bytes, length));
    return stored[0] == (crc >> 8) && stored[1] == (crc & 0xFF);
}

}  // namespace

const EtiStream* EtiFrame::FindStream(int subchannelId) const {
    for (int i = 0; i < streamCount; ++i) {
        if (streams[i].subchannelId == subchannelId) {
            return &streams[i];
        }
    }
    return nullptr;
}

bool EtiReader::ParseFrame(std::span<const std::uint8_t> frame, EtiFrame* out) {
    out->headerOk = false;
    out->mstCrcOk = false;
    out->streamCount = 0;
    out->fic = {};
    if (frame.size() < static_cast<std::size_t>(kEtiFrameBytes)) {
        return false;
    }
    const std::uint8_t* p = frame.data();
    out->err = p[0];
    out->fsync = Fsync(p + 1);
    const int nst = p[5] & 0x7F;
    // Checked before the CRC: whoever crafts a frame computes its CRC too.
    if (nst > kEtiMaxStreams) {
        return false;
    }
    const int eoh = 8 + 4 * nst;
    if (!CrcMatches(p + 4, eoh + 2 - 4, p + eoh + 2)) {
        return false;
    }
    out->fct = p[4];
    out->ficPresent = (p[5] & 0x80) != 0;
    out->fp = static_cast<std::uint8_t>(p[6] >> 5);
    out->mid = static_cast<std::uint8_t>((p[6] >> 3) & 0x03);
    out->fl = static_cast<std::uint16_t>(((p[6] & 0x07) << 8) | p[7]);
    const int mst = eoh + 4;
    int position = mst;
    if (out->ficPresent) {
        const int ficBytes = out->mid == 3 ? 128 : 96;
        out->fic = frame.subspan(position, ficBytes);
        position += ficBytes;
    }
    for (int i = 0; i < nst; ++i) {
        const std::uint8_t* stc = p + 8 + 4 * i;
        EtiStream& stream = out->streams[i];
        stream.subchannelId = static_cast<std::uint8_t>(stc[0] >> 2);
        stream.startAddress = static_cast<std::uint16_t>(((stc[0] & 0x03) << 8) | stc[1]);
        stream.tpl = static_cast<std::uint8_t>(stc[2] >> 2);
        stream.stl = static_cast<std::uint16_t>(((stc[2] & 0x03) << 8) | stc[3]);
        const int bytes = 8 * stream.stl;
        // The MST, EOF and TIST must fit into the frame; a header CRC that passes over fields
        // that do not fit is a damaged header all the same.
        if (position + bytes + 8 > kEtiFrameBytes) {
            return false;
        }
        stream.data = frame.subspan(position, bytes);
        position += bytes;
    }
    if (out->fl != nst + 1 + (position - mst) / 4) {
        return false;
    }
    out->streamCount = nst;
    out->mstCrcOk = CrcMatches(p + mst, position - mst, p + position);
    out->headerOk = true;
    return true;
}

bool EtiReader::ConfirmSync(std::span<const std::uint8_t> bytes, std::size_t offset) {
    if (offset + kEtiFrameBytes > bytes.size()) {
        return false;
    }
    const std::uint32_t fsync = Fsync(bytes.data() + offset + 1);
    if (!IsFsync(fsync)) {
        return false;
    }
    EtiFrame scratch;
    if (ParseFrame(bytes.subspan(offset, kEtiFrameBytes), &scratch)) {
        return true;
    }
    const std::size_t next = offset + kEtiFrameBytes;
    if (next + 4 > bytes.size()) {
        return false;
    }
    const std::uint32_t other = fsync == kFsyncEven ? kFsyncOdd : kFsyncEven;
    return Fsync(bytes.data() + next + 1) == other;
}

bool EtiReader::LooksLikeEti(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < static_cast<std::size_t>(kEtiFrameBytes)) {
        return false;
    }
    for (std::size_t offset = 0; offset <= bytes.size() - kEtiFrameBytes; ++offset) {
        const std::uint8_t b = bytes[offset + 1];
        if ((b == 0x07 || b == 0xF8) && ConfirmSync(bytes, offset)) {
            return true;
        }
    }
    return false;
}

void EtiReader::Reset() {
    locked_ = false;
    ended_ = false;
    order_.Reset();
}

namespace {

void SetContinuity(const FrameContinuity& c, bool headerOk, EtiFrame* frame) {
    frame->continuous = c.continuous && headerOk;
    frame->lostBefore = c.lostBefore;
    frame->discontinuity = c.discontinuity;
    frame->previousFct = c.previousFct;
}

}  // namespace

EtiResult EtiReader::Next(EtiFrame* frame) {
    for (;;) {
        std::span<const std::uint8_t> kept;
        FrameContinuity continuity;
        FramePlace place;
        if (order_.Next(&kept, &continuity, &place)) {
            const bool ok = ParseFrame(kept, frame);
            frame->offset = place.tag;
            SetContinuity(continuity, ok, frame);
            ++counters_.frames;
            return EtiResult::kFrame;
        }
        if (ended_) {
            return EtiResult::kEnd;
        }
        bool syncKept = false;
        const EtiResult result = NextRaw(frame, &syncKept);
        if (result == EtiResult::kError) {
            return result;
        }
        if (result == EtiResult::kEnd) {
            order_.Flush();
            ended_ = true;
            continue;
        }
        place.known = frame->headerOk;
        place.fct = frame->fct;
        place.afterBreak = !syncKept;
        place.tag = frame->offset;
        // The frame's bytes are still in the reader's window: Consume only moved its start.
        if (order_.Offer(place, rawFrame_, &continuity) == FrameOrder::Verdict::kDeliverNow) {
            SetContinuity(continuity, frame->headerOk, frame);
            ++counters_.frames;
            return EtiResult::kFrame;
        }
    }
}

EtiResult EtiReader::NextRaw(EtiFrame* frame, bool* continuous) {
    // While searching, look one frame ahead so that a damaged header can be confirmed by the
    // following FSYNC; once locked, one frame is enough. No further: a live input's frame is
    // delivered as soon as it is whole (and its sync found as soon as the next one begins).
    constexpr std::size_t kLookAhead = 2 * kEtiFrameBytes + 4;
    *continuous = locked_;
    for (;;) {
        const bool atEnd = !reader_->Fill(locked_ ? kEtiFrameBytes : kLookAhead);
        if (reader_->Failed()) {
            return EtiResult::kError;
        }
        const std::span<const std::uint8_t> window = reader_->Window();
        if (window.size() < static_cast<std::size_t>(kEtiFrameBytes)) {
            if (locked_ && !window.empty()) {
                counters_.cutFrameBytes = static_cast<std::int64_t>(window.size());
            }
            counters_.skippedBytes += static_cast<std::int64_t>(window.size());
            reader_->Consume(window.size());
            locked_ = false;
            return EtiResult::kEnd;
        }
        if (locked_ && !IsFsync(Fsync(window.data() + 1))) {
            ++counters_.syncLosses;
            locked_ = false;
            *continuous = false;
            continue;  // the search needs its look-ahead
        }
        if (!locked_) {
            // Search: FSYNC bytes first (cheap), then the confirmation.
            // Short of the end, only offsets whose confirmation (the next FSYNC) is in the window.
            std::size_t offset = 0;
            const std::size_t last = window.size() - kEtiFrameBytes - (atEnd ? 0 : 4);
            bool found = false;
            for (; offset <= last; ++offset) {
                const std::uint8_t b = window[offset + 1];
                if ((b == 0x07 || b == 0xF8) && ConfirmSync(window, offset)) {
                    found = true;
                    break;
                }
            }
            if (!found) {
                // Keep the tail: an FSYNC may begin in it once more bytes arrive.
                counters_.skippedBytes += static_cast<std::int64_t>(offset);
                reader_->Consume(offset);
                if (atEnd) {
                    counters_.skippedBytes += static_cast<std::int64_t>(reader_->Available());
                    reader_->Consume(reader_->Available());
                    return EtiResult::kEnd;
                }
                continue;
            }
            counters_.skippedBytes += static_cast<std::int64_t>(offset);
            reader_->Consume(offset);
            locked_ = true;
            continue;  // the window moved; parse from its start
        }

        frame->offset = reader_->Position();
        rawFrame_ = window.first(kEtiFrameBytes);
        const bool ok = ParseFrame(rawFrame_, frame);
        if (!ok) {
            ++counters_.headerCrcErrors;
        } else if (!frame->mstCrcOk) {
            ++counters_.mstCrcErrors;
        }
        // The spans stay valid: Consume only moves the window's start.
        reader_->Consume(kEtiFrameBytes);
        return EtiResult::kFrame;
    }
}

}  // namespace korvo::input
