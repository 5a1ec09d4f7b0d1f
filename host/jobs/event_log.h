#pragma once
// --events FILE: what happened to the services of a run, as JSON Lines, one line per event,
// appended (a restart goes on in the same file) and each written whole with one write:
//   {"event": "segment_closed", "service": "f001-korvo-1", "utc": "2027-01-01T01:00:00.000Z",
//    "received_utc": "2027-01-01T01:00:00.412Z", "file": "DIR/f001-korvo-1/2027-01-01/010000.m4a"}
// `utc` is the broadcast time (FIG 0/10) of the super frame concerned, present only when the
// ensemble sends it; `received_utc` is the wall clock when the line was written; the run's own
// time of the event, in seconds of the service's stream, is `stream_time`. The events:
//   on_air, off_air            the service's first super frame; the end of its stream, or a gap
//                              of kOffAirSeconds and more (then on_air again where it resumes)
//   lost                       super frames lost before the next (RS failures, missing frames),
//                              one line per run of them: "super_frames"; for a DAB service the
//                              MPEG frames of the ETI frames missing before its next: "frames"
//   silence_start, silence_end the short-term loudness below -60 LUFS for --silence seconds
//                              (host/jobs/silence_detector.h): from its first quiet super
//                              frame; and again above it
//   format_change              the audio format changes: "format_block" (hex)
//   segment_opened, segment_closed   --segment: "file"
//   connection                 a network input's connection event: "message"
//
// Threads: any; the lines of several services are written one at a time.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace korvo::host {

class EventLog {
  public:
    EventLog() = default;
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Opens `path` for appending (created when missing); never through a link. False with
    // Error() set.
    bool Open(const std::string& path);

    // One line: `event`, `service` (empty: none), the broadcast time when known, the wall
    // clock, the stream time, then `fields` (", \"key\": value" pairs, JSON already). After a
    // failed write nothing more is written, and Error() says why.
    void Write(const std::string& event, const std::string& service,
               std::optional<std::int64_t> broadcastMs, double streamSeconds,
               const std::string& fields = {});

    // Closes the file. False when any write or the close failed.
    bool Close();

    bool IsOpen() const { return fd >= 0; }
    std::string Error() const;

    static constexpr double kOffAirSeconds = 5.0;

  private:
    mutable std::mutex lock;
    int fd = -1;
    std::string path;
    std::string error;
};

// `text` as a JSON string, quotes included.
std::string JsonString(const std::string& text);

}  // namespace korvo::host
