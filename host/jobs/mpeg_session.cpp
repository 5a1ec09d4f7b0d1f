#include "host/jobs/mpeg_session.h"

#include <algorithm>
#include <vector>

#include "pad/xpad.h"

namespace korvo::host {

namespace {

constexpr int kMpegSamplesPerFrame = 1152;

}  // namespace

MpegOutputSession::MpegOutputSession(const JobSettings& settings)
    : settings(settings),
      sink(MakeMpegAudioSink(settings.container, file)),
      pad(PadSettings{settings.dlsPath, settings.slidesDir, TimeFields()}) {}

std::function<std::string()> MpegOutputSession::TimeFields() {
    // The lines stay as they were unless a logging run asks for the times.
    if (settings.segment.seconds <= 0 && settings.events == nullptr) {
        return nullptr;
    }
    return [this] {
        std::string fields;
        if (settings.broadcastOriginMs) {
            const std::int64_t at = endPosition > 0 ? endPosition - 1 : 0;
            fields += ", \"utc\": \"" +
                      UtcStamp(*settings.broadcastOriginMs + at * SegmentClock::kEtiMs) + "\"";
        }
        return fields + ", \"received_utc\": \"" + UtcStamp(WallClockMs()) + "\"";
    };
}

bool MpegOutputSession::Begin(const korvo::input::MpegFrameStats& first) {
    begun = true;
    if (sink == nullptr) {
        error = "a DAB (MPEG Layer II) service is written as MP2 or WAV only";
        return false;
    }
    firstPosition = first.position >= 0 ? first.position : 0;
    endPosition = firstPosition;
    if (settings.segment.seconds > 0) {
        clock.emplace(StartSegmentClock(settings));
        Event("on_air", firstPosition);
        const std::int64_t startMs = clock->EtiStartMs(firstPosition);
        const std::int64_t frameMs = first.header.sampleRateHz > 0
                                         ? kMpegSamplesPerFrame * 1000 / first.header.sampleRateHz
                                         : SegmentClock::kEtiMs;
        if (!OpenSegment(clock->SegmentAt(startMs, frameMs), startMs, true)) {
            return false;
        }
    } else {
        if (!pad.Begin()) {
            error = pad.Error();
            return false;
        }
        if (!file.Open(settings.outputPath)) {
            error = file.Error();
            return false;
        }
        Event("on_air", firstPosition);
    }
    if (!sink->Open(first.header)) {
        error = sink->Error();
        return false;
    }
    return true;
}

bool MpegOutputSession::Write(std::span<const std::uint8_t> frame,
                              const korvo::input::MpegFrameStats& stats) {
    if (!error.empty()) {
        return false;
    }
    const korvo::input::MpegAudioHeader& header = stats.header;
    frameEti = header.sampleRateHz > 0 && header.sampleRateHz < 32000 ? 2 : 1;
    const std::int64_t position = stats.position >= 0 ? stats.position : endPosition;
    if (position > endPosition && !KeepGap(position)) {
        return false;
    }
    if (Segmented()) {
        const std::int64_t startMs = clock->EtiStartMs(position);
        const std::int64_t segment = clock->SegmentAt(startMs, frameEti * SegmentClock::kEtiMs);
        if (segment != segmentIndex) {
            if (!OpenSegment(segment, startMs, false)) {
                return false;
            }
            ApplyKeep(settings, startMs);
        }
    }
    endPosition = std::max(endPosition, position + frameEti);
    if (!sink->Write(frame, header, stats.crc)) {
        if (error.empty()) {
            error = sink->Error();  // else the cut's own reason, from ReopenAudio
        }
        return false;
    }
    const std::int64_t frameTicks =
        header.sampleRateHz > 0 ? 1152LL * 10000000 / header.sampleRateHz : 0;
    if (!pad.WriteMpegFrame(
            frame,
            korvo::pad::MpegScfCrcBytes(header.sampleRateHz, header.bitrateKbps, header.Channels()),
            frameTicks)) {
        error = pad.Error();
        return false;
    }
    return true;
}

bool MpegOutputSession::OpenSegment(std::int64_t segment, std::int64_t startMs, bool first) {
    segmentIndex = segment;
    SegmentPaths next;
    if (!PrepareSegment(settings.segment.serviceDir, clock->NameMsAt(segment, startMs),
                        settings.segment.extension, !settings.dlsPath.empty(),
                        !settings.slidesDir.empty(), next, error)) {
        return false;
    }
    // The labels and slides change over with this frame; the audio when the sink reaches it.
    if (first ? !pad.Begin(PadSettings{next.dls, next.slides, TimeFields()})
              : !pad.Reopen(PadSettings{next.dls, next.slides, TimeFields()})) {
        error = pad.Error();
        return false;
    }
    nextPaths = next;
    if (first) {
        return ReopenAudio();  // nothing is closing: the first audio file opened at once
    }
    closing = segmentPaths;
    if (!sink->CutBeforeNext([this] { return ReopenAudio(); })) {
        if (error.empty()) {
            error = sink->Error();
        }
        return false;
    }
    return true;
}

bool MpegOutputSession::ReopenAudio() {
    if (closing) {
        std::string placed;
        std::string placeError;
        const SegmentPaths done = *closing;
        closing.reset();
        if (!PlaceSegment(done, placed, placeError)) {
            error = placeError;
            return false;
        }
        Event("segment_closed", endPosition, ", \"file\": " + JsonString(placed));
    }
    segmentPaths = nextPaths;
    if (!file.Open(segmentPaths.audio)) {
        error = file.Error();
        return false;
    }
    Event("segment_opened", endPosition, ", \"file\": " + JsonString(segmentPaths.audio));
    return true;
}

bool MpegOutputSession::KeepGap(std::int64_t position) {
    const std::int64_t etiFrames = position - endPosition;
    const std::int64_t frames = (etiFrames + frameEti / 2) / frameEti;
    if (static_cast<double>(etiFrames) * 0.024 >= EventLog::kOffAirSeconds) {
        Event("off_air", endPosition);
        Event("on_air", position);
    } else {
        Event("lost", endPosition, ", \"frames\": " + std::to_string(frames));
    }
    // Before a cut at this frame: the gap stays with the segment it follows, as a DAB+ gap does.
    if (frames > 0 && !sink->Gap(static_cast<std::uint64_t>(frames))) {
        error = sink->Error();
        return false;
    }
    return true;
}

void MpegOutputSession::Event(const std::string& event, std::int64_t position,
                              const std::string& fields) {
    if (settings.events == nullptr) {
        return;
    }
    std::optional<std::int64_t> utc;
    if (settings.broadcastOriginMs) {
        utc = *settings.broadcastOriginMs + position * SegmentClock::kEtiMs;
    }
    settings.events->Write(event, settings.eventService, utc,
                           static_cast<double>(position - firstPosition) * 0.024, fields);
}

double MpegOutputSession::StreamSeconds() const {
    return firstPosition < 0 ? 0 : static_cast<double>(endPosition - firstPosition) * 0.024;
}

double MpegOutputSession::SecondsAt(const korvo::input::MpegFrameStats& next) const {
    const std::int64_t position = next.position >= 0 ? next.position : endPosition;
    return firstPosition < 0 ? 0 : static_cast<double>(position - firstPosition) * 0.024;
}

bool MpegOutputSession::Finish() {
    if (!begun || sink == nullptr) {
        return error.empty();
    }
    // A WAV's cut still waiting for its frame's PCM happens here: its segment is placed below.
    if (!sink->Finish() && error.empty()) {
        error = sink->Error();
    }
    const bool padFinished = pad.Finish();
    Event("off_air", endPosition);
    if (Segmented()) {
        std::string placed;
        std::string placeError;
        for (const SegmentPaths* paths : {closing ? &*closing : nullptr, &segmentPaths}) {
            if (paths == nullptr || paths->audio.empty()) {
                continue;  // none, or its folder could not be made
            }
            if (PlaceSegment(*paths, placed, placeError)) {
                Event("segment_closed", endPosition, ", \"file\": " + JsonString(placed));
            } else if (error.empty()) {
                error = placeError;
            }
        }
        closing.reset();
        ApplyKeep(settings, clock->EtiStartMs(endPosition));
    }
    if (!padFinished && error.empty()) {
        error = pad.Error();
    }
    return error.empty();
}

}  // namespace korvo::host
