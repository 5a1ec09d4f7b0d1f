#include "host/jobs/restartable_source.h"

namespace korvo::host {

using korvo::input::ReadResult;

RestartableSource::RestartableSource(std::unique_ptr<korvo::input::SuperFrameSource> source,
                                     std::size_t maxRecorded)
    : inner(std::move(source)), maxRecorded(maxRecorded) {}

ReadResult RestartableSource::Next(std::span<const std::uint8_t>* frame,
                                   korvo::input::SuperFrameStats* stats) {
    if (recording) {
        if (recorded.size() >= maxRecorded) {
            return ReadResult::kEnd;  // the capture pass has read all it may
        }
        const ReadResult result = inner->Next(frame, stats);
        if (result == ReadResult::kFrame) {
            recorded.push_back({{frame->begin(), frame->end()}, *stats});
        }
        return result;
    }
    if (outputLimit >= 0 && outputFrames >= outputLimit) {
        return ReadResult::kEnd;
    }
    if (replayPosition < recorded.size()) {
        const Recorded& r = recorded[replayPosition++];
        *frame = r.bytes;
        *stats = r.stats;
        return CountOutput(*stats);
    }
    if (!recorded.empty()) {
        // The last copy was handed out by the previous call, whose span is no longer in use.
        recorded.clear();
        recorded.shrink_to_fit();
    }
    const ReadResult result = inner->Next(frame, stats);
    return result == ReadResult::kFrame ? CountOutput(*stats) : result;
}

ReadResult RestartableSource::CountOutput(const korvo::input::SuperFrameStats& stats) {
    // The time line starts at the first super frame of the pass: what was lost before it is no
    // time of the output.
    const std::int64_t position = outputFrames == 0 ? 0 : outputFrames + stats.lostBefore;
    if (outputLimit >= 0 && position >= outputLimit) {
        if (outputFrames < outputLimit) {
            timeLeftAtLimit = outputLimit - outputFrames;
            outputFrames = outputLimit;
        }
        return ReadResult::kEnd;  // it begins past the end of the time asked for
    }
    outputFrames = position + 1;
    return ReadResult::kFrame;
}

bool RestartableSource::Rewind() {
    const bool wasRecording = recording;
    recording = false;
    outputFrames = 0;
    if (inner->Rewind()) {
        baseline = inner->Totals();
        recorded.clear();
        recorded.shrink_to_fit();
        replayPosition = 0;
        return true;
    }
    if (!wasRecording) {
        return false;
    }
    replayPosition = 0;
    return true;
}

const korvo::input::SourceTotals& RestartableSource::Totals() const {
    // A live input is never rewound, so its counts are those of the whole run, reconnects too.
    totals = korvo::input::TotalsSince(inner->Totals(), baseline);
    return totals;
}

}  // namespace korvo::host
