#include "host/jobs/run_tally.h"

#include <utility>

namespace korvo::host {

using korvo::input::ReadResult;

TallyingSource::TallyingSource(korvo::input::SuperFrameSource& inner,
                               std::function<std::int64_t()> acceptedSoFar)
    : inner(inner), acceptedSoFar(std::move(acceptedSoFar)) {}

ReadResult TallyingSource::Next(std::span<const std::uint8_t>* frame,
                                korvo::input::SuperFrameStats* stats) {
    Settle();
    const ReadResult result = inner.Next(frame, stats);
    if (result == ReadResult::kFrame) {
        pending = true;
        pendingRsFailed = stats->rsUncorrectableCodewords > 0;
        superFrames.fetch_add(1, std::memory_order_relaxed);
        if (stats->lostBefore > 0) {
            missing.fetch_add(stats->lostBefore, std::memory_order_relaxed);
        }
    }
    return result;
}

bool TallyingSource::Rewind() {
    if (!inner.Rewind()) {
        return false;
    }
    // The capture pass is not counted; its super frames come again.
    pending = false;
    superFrames.store(0, std::memory_order_relaxed);
    accepted.store(0, std::memory_order_relaxed);
    lostToRs.store(0, std::memory_order_relaxed);
    rejected.store(0, std::memory_order_relaxed);
    missing.store(0, std::memory_order_relaxed);
    return true;
}

void TallyingSource::Settle() {
    if (!pending) {
        return;
    }
    pending = false;
    if (acceptedSoFar() > accepted.load(std::memory_order_relaxed)) {
        accepted.fetch_add(1, std::memory_order_relaxed);
    } else if (pendingRsFailed) {
        lostToRs.fetch_add(1, std::memory_order_relaxed);
    } else {
        rejected.fetch_add(1, std::memory_order_relaxed);
    }
}

TallyingSource::Counts TallyingSource::Current() const {
    Counts counts;
    counts.superFrames = superFrames.load(std::memory_order_relaxed);
    counts.accepted = accepted.load(std::memory_order_relaxed);
    counts.lostToRs = lostToRs.load(std::memory_order_relaxed);
    counts.rejected = rejected.load(std::memory_order_relaxed);
    counts.missing = missing.load(std::memory_order_relaxed);
    return counts;
}

}  // namespace korvo::host
