#include "host/feed/demuxed_sources.h"

#include <algorithm>

namespace korvo::host {

using korvo::input::ReadResult;

namespace {

template <typename Totals>
void CopyEtiCounts(const InputSnapshot& input, Totals& totals) {
    totals.inputBytes = input.bytesRead;
    korvo::input::CopyEtiCounters(input.eti, &totals);
}

// A queue that its consumer left before the input ended has no final snapshot: the counts
// stay as of the last share.
template <typename Totals>
bool Older(const InputSnapshot& input, const Totals& totals) {
    return input.bytesRead < totals.inputBytes;
}

ReadResult EndOf(FrameRing::PopResult result, bool* interrupted) {
    *interrupted = result == FrameRing::PopResult::kCancelled;
    return result == FrameRing::PopResult::kError ? ReadResult::kError : ReadResult::kEnd;
}

}  // namespace

FrameRing::PopResult ShareTurns::Pop(FrameRing::Consumer& queue, const SubchannelShare** share) {
    if (wait == FrameRing::Wait::kWait) {
        return queue.Pop(share, wait);
    }
    if (framesThisTurn == kFramesPerTurn) {
        framesThisTurn = 0;
        return FrameRing::PopResult::kNone;
    }
    const FrameRing::PopResult popped = queue.Pop(share, wait);
    framesThisTurn = popped == FrameRing::PopResult::kNone ? 0 : framesThisTurn + 1;
    return popped;
}

DemuxedSuperFrameSource::DemuxedSuperFrameSource(FrameRing::Consumer& queue,
                                                 korvo::input::StreamInfo info,
                                                 FrameRing::Wait wait)
    : queue(queue), turns(wait), info(std::move(info)) {
    assembler.Configure(this->info.s, this->info.rsEnabled);
}

void DemuxedSuperFrameSource::TakeInput(const InputSnapshot& input) {
    CopyEtiCounts(input, totals);
    const korvo::input::SyncCounters& s = assembler.Counters();
    totals.superFrames = s.superFrames;
    totals.superFrameSyncLosses = s.syncLosses;
    totals.firecodeFailures = s.firecodeFailures;
    totals.rsCorrectedSymbols = s.rsCorrectedSymbols;
    totals.rsUncorrectableCodewords = s.rsUncorrectableCodewords;
    progress = input.progress;
}

ReadResult DemuxedSuperFrameSource::Next(std::span<const std::uint8_t>* frame,
                                         korvo::input::SuperFrameStats* stats) {
    interrupted = false;
    for (;;) {
        const SubchannelShare* share = nullptr;
        const FrameRing::PopResult popped = turns.Pop(queue, &share);
        if (popped == FrameRing::PopResult::kNone) {
            return ReadResult::kPending;
        }
        if (popped != FrameRing::PopResult::kShare) {
            if (popped != FrameRing::PopResult::kCancelled && !Older(share->Input(), totals)) {
                TakeInput(share->Input());
            }
            return EndOf(popped, &interrupted);
        }
        etiClock += 1 + share->Input().lostBefore;
        korvo::input::SyncedSuperFrame out;
        const bool ready = assembler.Push(share->Share(), share->continuous, &out);
        if (assembler.S() != 0 && assembler.S() != info.s) {
            info.s = assembler.S();  // the ensemble was reconfigured
            info.bitrateKbps = 8 * info.s;
        }
        TakeInput(share->Input());
        if (!ready) {
            continue;
        }
        *frame = out.bytes;
        stats->firecodeOk = true;
        stats->rsCorrectedSymbols = out.rsCorrectedSymbols;
        stats->rsUncorrectableCodewords = out.rsUncorrectableCodewords;
        stats->index = index++;
        stats->inputOffset = -1;
        // Super frames follow each other every 5 frames; more between two means some were lost.
        stats->lostBefore =
            lastEndClock < 0 ? 0 : std::max<std::int64_t>(0, (etiClock - lastEndClock + 2) / 5 - 1);
        lastEndClock = etiClock;
        return ReadResult::kFrame;
    }
}

DemuxedMpegSource::DemuxedMpegSource(FrameRing::Consumer& queue, korvo::input::MpegStreamInfo info,
                                     FrameRing::Wait wait)
    : queue(queue), turns(wait), info(std::move(info)) {}

void DemuxedMpegSource::TakeInput(const InputSnapshot& input) {
    CopyEtiCounts(input, totals);
    progress = input.progress;
    TakeSyncCounts();
}

void DemuxedMpegSource::TakeSyncCounts() {
    const korvo::input::MpegSyncCounters& m = assembler.Counters();
    totals.frames = m.frames;
    totals.crcFailures = m.crcFailures;
    totals.unprotectedFrames = m.unprotectedFrames;
    totals.syncLosses = m.syncLosses;
    totals.skippedBytes = m.skippedBytes;
}

ReadResult DemuxedMpegSource::Next(std::span<const std::uint8_t>* frame,
                                   korvo::input::MpegFrameStats* stats) {
    interrupted = false;
    korvo::input::SyncedMpegFrame out;
    while (!assembler.Next(&out)) {
        const SubchannelShare* share = nullptr;
        const FrameRing::PopResult popped = turns.Pop(queue, &share);
        if (popped == FrameRing::PopResult::kNone) {
            return ReadResult::kPending;
        }
        if (popped != FrameRing::PopResult::kShare) {
            if (popped != FrameRing::PopResult::kCancelled && !Older(share->Input(), totals)) {
                TakeInput(share->Input());
            }
            return EndOf(popped, &interrupted);
        }
        assembler.Push(share->Share(), share->continuous);
        etiClock += 1 + share->Input().lostBefore;
        lastShareBytes = share->Share().size();
        TakeInput(share->Input());
    }
    TakeSyncCounts();
    *frame = out.bytes;
    stats->crc = out.crc;
    stats->header = out.header;
    stats->index = index++;
    stats->position = etiClock - 1 - assembler.SharesBack(out.bytes.size(), lastShareBytes);
    return ReadResult::kFrame;
}

}  // namespace korvo::host
