#pragma once
// The files of a segmented run (--segment SECONDS): each output cut into consecutive files
// aligned to the clock, in a folder per service and one per day, named in UTC:
//
//   DIR/<SId>-<slug>/<YYYY-MM-DD>/<HHMMSS>.<ext>          the audio
//                                 <HHMMSS>.dls.jsonl      the label changes of that segment
//                                 <HHMMSS>.slides/        its slides and their slides.jsonl
//
// While a segment is written its files carry ".part" after their name (<HHMMSS>.m4a.part); once
// closed (the container complete) they are linked into place. A name that is taken already (by an
// earlier run, or anything else) is never replaced: the segment takes the first free suffix,
// <HHMMSS>-2.<ext>, -3, ..., the same for all of its files.
//
// Nothing here follows a link: the folders are walked with lstat, and only names of the forms
// above are ever removed.

#include <cstdint>
#include <string>
#include <vector>

namespace korvo::host {

// The clock that places the boundaries: milliseconds since 1970-01-01 UTC of each super frame's
// start, from the first one's and 120 ms per super frame (kept gaps included), so that the cut
// falls on a super frame and two runs over the same input cut at the same ones.
class SegmentClock {
  public:
    SegmentClock(std::int64_t originMs, int segmentSeconds)
        : originMs(originMs), segmentMs(static_cast<std::int64_t>(segmentSeconds) * 1000) {}

    // The start of super frame `index` (0: the first of the run).
    std::int64_t StartMs(std::int64_t index) const { return originMs + index * kSuperFrameMs; }
    // The segment super frame `index` belongs to: the boundary of a multiple of the segment's
    // length lies at the super frame whose start is nearest to it (a tie goes to the later one).
    std::int64_t SegmentOf(std::int64_t index) const {
        return SegmentAt(StartMs(index), kSuperFrameMs);
    }
    // The time a segment's files are named by: its multiple, or for the first of a run that
    // starts within a segment, that start (whole seconds).
    std::int64_t NameMs(std::int64_t segment, std::int64_t firstIndex) const {
        return NameMsAt(segment, StartMs(firstIndex));
    }

    // The same for a frame of another length on the same clock (a DAB service's MPEG frames of 24
    // or 48 ms): the start of ETI frame `etiIndex` (24 ms each since the first super frame's
    // start), the segment of a frame of `frameMs` starting at `startMs`, and its name.
    std::int64_t EtiStartMs(std::int64_t etiIndex) const { return originMs + etiIndex * kEtiMs; }
    std::int64_t SegmentAt(std::int64_t startMs, std::int64_t frameMs) const {
        return FloorDiv(startMs + frameMs / 2, segmentMs);
    }
    std::int64_t NameMsAt(std::int64_t segment, std::int64_t startMs) const {
        const std::int64_t aligned = segment * segmentMs;
        const std::int64_t start = FloorDiv(startMs, 1000) * 1000;
        return start > aligned ? start : aligned;
    }

    static constexpr std::int64_t kSuperFrameMs = 120;
    static constexpr std::int64_t kEtiMs = 24;

  private:
    static std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
        return a >= 0 ? a / b : -((-a + b - 1) / b);
    }
    std::int64_t originMs;
    std::int64_t segmentMs;
};

// "YYYY-MM-DD" and "HHMMSS" of `ms` since 1970-01-01 UTC.
std::string UtcDay(std::int64_t ms);
std::string UtcTimeOfDay(std::int64_t ms);
// "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string UtcStamp(std::int64_t ms);
// The wall clock, ms since 1970-01-01 UTC.
std::int64_t WallClockMs();

// The paths of one segment while it is written.
struct SegmentPaths {
    std::string dayDir;     // DIR/<service>/<YYYY-MM-DD>
    std::string stem;       // HHMMSS
    std::string audio;      // dayDir/HHMMSS<ext>.part
    std::string dls;        // dayDir/HHMMSS.dls.jsonl.part, or empty
    std::string slides;     // dayDir/HHMMSS.slides.part, or empty
    std::string extension;  // ".m4a"
};

// The paths for the segment named by `nameMs` under `serviceDir`, its day's folder created.
// False with `error` set when the folder cannot be made.
bool PrepareSegment(const std::string& serviceDir, std::int64_t nameMs,
                    const std::string& extension, bool dls, bool slides, SegmentPaths& paths,
                    std::string& error);

// Links the closed segment's files into place under the first suffix free for all of them, and
// removes the temporary names. Sets `audioPath` to the audio's final name. False with `error`.
bool PlaceSegment(const SegmentPaths& paths, std::string& audioPath, std::string& error);

// What a start found of an earlier run that was killed: its temporary files under `serviceDir`.
// A label file is kept as it is (each line is whole once written; a cut last line is dropped); a
// slide folder is kept; a WAV has its header completed from its length; a LOAS file is cut back
// to its last whole frame of an unbroken chain from its start, an MP2 file likewise by its frame
// headers; raw AAC (no framing to check), M4A (no index) and a LOAS or MP2 file without one
// whole frame are removed. One line
// per file for the user in `report`.
void RecoverSegments(const std::string& serviceDir, std::vector<std::string>& report);

// Deletes the oldest segments under `root` (with `servicesUnderRoot` every root/<service>/<day>/,
// else root/<day>/ alone: of this program's names there) until none is older than `keepDays` before
// `nowMs` (0: no age limit) and all together hold at most `keepBytes` (0: no limit). Segments being
// written (".part") and anything else are left. The paths removed in `removed`.
void ApplyRetention(const std::string& root, bool servicesUnderRoot, std::int64_t nowMs,
                    double keepDays, std::uint64_t keepBytes, std::vector<std::string>& removed);

}  // namespace korvo::host
