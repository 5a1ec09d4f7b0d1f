#include "input/dabplus/super_frame_file.h"

#include <algorithm>
#include <cstring>

#include "input/dabplus/firecode.h"

namespace korvo::input {
namespace {

// How far one refill moves the search on. Small, so that the first super frame of a slow live
// input is found as soon as the header after it has arrived (64 KiB would be 7 s at 72 kbit/s).
constexpr std::size_t kSearchSpan = 1024;

bool FirecodeAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return offset + kFirecodeHeaderBytes <= bytes.size() &&
           CheckFirecode(bytes.subspan(offset, kFirecodeHeaderBytes));
}

// True when the RS-protected super frame at `offset` decodes without an uncorrectable codeword.
bool ParityChecksOut(std::span<const std::uint8_t> bytes, std::size_t offset, int s,
                     RsDecoder* rs) {
    const std::size_t size = static_cast<std::size_t>(120 * s);
    if (offset + size > bytes.size()) {
        return false;
    }
    std::vector<std::uint8_t> copy(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
    return rs->Decode(copy).uncorrectableCodewords == 0;
}

bool LoneSuperFramePasses(std::span<const std::uint8_t> bytes, std::size_t offset, bool rsProtected,
                          int s) {
    const std::size_t size = static_cast<std::size_t>((rsProtected ? 120 : 110) * s);
    if (offset + size > bytes.size()) {
        return false;
    }
    std::vector<std::uint8_t> copy(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
    if (rsProtected) {
        RsDecoder rs;
        rs.Decode(copy);
    }
    return AccessUnitsPass(
        std::span<const std::uint8_t>(copy).first(static_cast<std::size_t>(110 * s)));
}

}  // namespace

bool DetectSuperFrameFile(std::span<const std::uint8_t> bytes, bool atEnd,
                          const SuperFrameFileQuery& query, SuperFrameFileLayout* layout) {
    struct Candidate {
        bool rsProtected;
        int s;
        std::size_t size;
    };
    std::vector<Candidate> candidates;
    for (int s = kMinS; s <= kMaxS; ++s) {
        if (query.s != 0 && s != query.s) {
            continue;
        }
        if (query.tryRsProtected) {
            candidates.push_back({true, s, static_cast<std::size_t>(120 * s)});
        }
        if (query.tryPlain) {
            candidates.push_back({false, s, static_cast<std::size_t>(110 * s)});
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.size < b.size; });
    RsDecoder rs;
    const std::size_t limit = std::min(bytes.size(), query.maxSearch + 1);
    for (std::size_t offset = 0; offset < limit; ++offset) {
        if (!FirecodeAt(bytes, offset)) {
            continue;
        }
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const Candidate& c = candidates[i];
            if (offset + c.size > bytes.size()) {
                continue;
            }
            // Every following header within reach must match, and at least one must be within
            // reach unless the input ends right after this super frame.
            int confirmations = 0;
            bool broken = false;
            for (int k = 1; k <= 2; ++k) {
                const std::size_t next = offset + k * c.size;
                if (next + kFirecodeHeaderBytes > bytes.size()) {
                    break;
                }
                if (FirecodeAt(bytes, next)) {
                    ++confirmations;
                } else {
                    broken = true;
                    break;
                }
            }
            // With no following header in reach at the end of the input, the AUs must vouch.
            const bool alone = atEnd && confirmations == 0 &&
                               offset + c.size + kFirecodeHeaderBytes > bytes.size() &&
                               LoneSuperFramePasses(bytes, offset, c.rsProtected, c.s);
            if (broken || (confirmations == 0 && !alone)) {
                continue;
            }
            const bool twin = i + 1 < candidates.size() && candidates[i + 1].size == c.size;
            if (c.rsProtected && twin && !ParityChecksOut(bytes, offset, c.s, &rs)) {
                continue;  // the plain reading of the same size comes next
            }
            layout->rsProtected = c.rsProtected;
            layout->s = c.s;
            layout->firstOffset = static_cast<std::int64_t>(offset);
            layout->headerByte2 = bytes[offset + 2];
            return true;
        }
    }
    return false;
}

SuperFrameFileReader::SuperFrameFileReader(ByteReader* reader, bool rsProtected, int s,
                                           bool rsEnabled)
    : reader_(reader),
      rsEnabled_(rsProtected && rsEnabled),
      s_(std::clamp(s, kMinS, kMaxS)),
      frameBytes_(static_cast<std::size_t>((rsProtected ? 120 : 110) * s_)),
      work_(frameBytes_) {}

void SuperFrameFileReader::Reset() {
    locked_ = false;
}

bool SuperFrameFileReader::Candidate(std::span<const std::uint8_t> window, std::size_t offset,
                                     bool atEnd) {
    if (!FirecodeAt(window, offset)) {
        return false;
    }
    if (rsEnabled_) {
        RsResult rs;
        if (!CheckSuperFrame(window.subspan(offset, frameBytes_), work_, &rs_, true, &rs)) {
            ++counters_.sync.searchWindows;
            return false;
        }
    }
    const std::size_t next = offset + frameBytes_;
    if (next + kFirecodeHeaderBytes > window.size()) {
        // Nothing follows to confirm with: the AUs must vouch for it.
        if (!atEnd) {
            return false;
        }
        if (!rsEnabled_) {
            std::memcpy(work_.data(), window.data() + offset, frameBytes_);
        }
        return AccessUnitsPass(
            std::span<const std::uint8_t>(work_).first(static_cast<std::size_t>(110 * s_)));
    }
    if (!FirecodeAt(window, next)) {
        ++counters_.sync.searchWindows;
        return false;
    }
    return true;
}

FileReadResult SuperFrameFileReader::Next(SyncedSuperFrame* out, std::int64_t* offset) {
    for (;;) {
        if (locked_) {
            reader_->Fill(frameBytes_);
            if (reader_->Failed()) {
                return FileReadResult::kError;
            }
            if (reader_->Available() < frameBytes_) {
                counters_.skippedBytes += static_cast<std::int64_t>(reader_->Available());
                reader_->Consume(reader_->Available());
                locked_ = false;
                return FileReadResult::kEnd;
            }
            RsResult rs;
            if (CheckSuperFrame({reader_->Data(), frameBytes_}, work_, rsEnabled_ ? &rs_ : nullptr,
                                false, &rs)) {
                *offset = reader_->Position();
                reader_->Consume(frameBytes_);
                SyncCounters& sync = counters_.sync;
                ++sync.superFrames;
                sync.rsCorrectedSymbols += rs.correctedSymbols;
                sync.rsUncorrectableCodewords += rs.uncorrectableCodewords;
                out->bytes =
                    std::span<const std::uint8_t>(work_.data(), static_cast<std::size_t>(110 * s_));
                out->rsCorrectedSymbols = rs.correctedSymbols;
                out->rsUncorrectableCodewords = rs.uncorrectableCodewords;
                return FileReadResult::kFrame;
            }
            ++counters_.sync.firecodeFailures;
            ++counters_.sync.syncLosses;
            locked_ = false;
            counters_.skippedBytes += 1;
            reader_->Consume(1);
            continue;
        }
        const std::size_t want = frameBytes_ + kFirecodeHeaderBytes + kSearchSpan;
        const bool atEnd = !reader_->Fill(want);
        if (reader_->Failed()) {
            return FileReadResult::kError;
        }
        const std::span<const std::uint8_t> window = reader_->Window();
        if (window.size() < frameBytes_) {
            counters_.skippedBytes += static_cast<std::int64_t>(window.size());
            reader_->Consume(window.size());
            return FileReadResult::kEnd;
        }
        // Without the end in view, stop where the next header would be out of the window.
        const std::size_t last = atEnd ? window.size() - frameBytes_
                                       : window.size() - frameBytes_ - kFirecodeHeaderBytes;
        std::size_t at = 0;
        bool found = false;
        for (; at <= last; ++at) {
            if (Candidate(window, at, atEnd)) {
                found = true;
                break;
            }
        }
        counters_.skippedBytes += static_cast<std::int64_t>(at);
        reader_->Consume(at);
        locked_ = found;
    }
}

}  // namespace korvo::input
