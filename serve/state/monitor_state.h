#pragma once
// The live state of one ensemble as the monitor shows it: what the FIC says, each service's health
// over the last minute and hour, its label, slide and audio levels, and a stream of changes.
//
//   feed thread --(On... calls)--> MonitorState <--(snapshots, waits)-- HTTP thread
//
// Every method is safe from any thread; each takes one short lock, so the feed never waits for a
// client (a snapshot is built under the lock and serialised after it is released).
//
// Time: the stream's own seconds (24 ms an ETI frame) drive the windows and the states, so a file
// read faster than real time gives the same states as one read live; the receive wall-clock time
// and the broadcast time (FIG 0/10) stamp every label, slide and event.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "input/edi/edi_decoder.h"
#include "input/source/super_frame_source.h"

namespace korvo::serve {

// Counts per second of stream time over the last hour.
class RollingCounts {
  public:
    static constexpr int kSeconds = 3600;
    void Add(std::int64_t second, std::int64_t value);
    // The sum over the `seconds` seconds (at most kSeconds) up to and including `now`.
    std::int64_t Sum(std::int64_t now, int seconds) const;

  private:
    static constexpr int kMinutes = 64;  // more than an hour's minutes, so none is overwritten
    std::int64_t At(std::int64_t second) const;

    std::array<std::int64_t, kMinutes> minuteCounts_{};
    std::array<std::int64_t, kMinutes> minuteOf_ = [] {
        std::array<std::int64_t, kMinutes> a{};
        a.fill(-1);
        return a;
    }();
    std::array<std::int64_t, kSeconds> counts_{};
    std::array<std::int64_t, kSeconds> secondOf_ = [] {
        std::array<std::int64_t, kSeconds> a{};
        a.fill(-1);
        return a;
    }();
};

enum class ServiceState { kOnAir, kSilent, kLost };
const char* ServiceStateName(ServiceState state);  // "on air", "silent", "lost"

struct MonitorSettings {
    double silenceLufs = -60.0;    // below this short-term loudness a service is quiet
    double silenceSeconds = 10.0;  // quiet this long: "silent"
    double lostSeconds = 2.0;      // no good super frame this long: "lost"
    std::size_t eventsKept = 512;  // the newest changes a client joining late can still read
};

// One super frame's outcome, as the feed saw it.
struct SuperFrameReport {
    bool good = false;  // it passed the firecode and every AU its CRC
    std::int32_t rsCorrectedSymbols = 0;
    std::int32_t rsUncorrectableCodewords = 0;
    std::int32_t auCrcFailures = 0;
};

struct SlideView {
    std::vector<std::uint8_t> bytes;
    std::string mimeType;
    std::string sha256;
    std::string name;
    std::string receivedUtc;
    std::string utc;  // broadcast time, empty when the ensemble sends none
    std::uint64_t number = 0;
};

struct InputHealth {
    std::string name;
    std::string format;  // "ETI-NI", "EDI"
    std::int64_t bytes = 0;
    std::int64_t etiFrames = 0;
    std::int64_t lostFrames = 0;
    std::int64_t syncLosses = 0;
    std::int64_t fibCrcErrors = 0;
    bool live = false;                             // stdin, TCP or UDP: read at the pace it comes
    std::int64_t reconnects = 0;                   // TCP: connections made again after one was lost
    std::int64_t datagrams = 0;                    // UDP: datagrams received
    std::optional<korvo::input::EdiCounters> edi;  // EDI only: the AF, PFT and TAG layers' counts
    bool ended = false;
};

// The audio as it is coded: the output rate and channels, and the AAC tools the stream uses.
struct AudioLayoutView {
    std::string codec;  // "HE-AAC v2", "HE-AAC", "AAC-LC", "MPEG Layer II"
    int sampleRateHz = 0;
    int channels = 0;
    bool sbr = false;
    bool ps = false;
};

class MonitorState {
  public:
    explicit MonitorState(MonitorSettings settings = {});

    // The ensemble as the FIC described it when the feed opened it; `streams` the services the
    // feed follows, in its order (their index is the `service` of the calls below).
    void SetEnsemble(const korvo::input::EnsembleListing& listing,
                     const std::vector<korvo::input::ServiceEntry>& streams);
    void SetInput(const InputHealth& input);
    // The FIC's date and time, as the feed decodes it on the way (UTC text, empty: none sent).
    // `local` the same with the ensemble's local time offset (FIG 0/9), empty when none was sent.
    void SetBroadcastTime(const std::string& utc, const std::string& local = "");
    // The announcements under way (FIG 0/19): an "announcement" event for each that starts or
    // ends (an entry whose cluster, types and sub-channel are new, or one gone).
    void SetAnnouncements(const std::vector<korvo::input::AnnouncementSwitch>& underWay);
    void SetLayout(int service, const AudioLayoutView& layout);

    // Stream time moves on (the feed calls it for every ETI frame): states follow from it.
    void Advance(double streamSeconds);
    // The wall clock moves on (called a few times a second whatever the input does): when no
    // frame has come for `lostSeconds` (a stalled or ended input), every service is lost.
    void CheckStalled(double wallSeconds);
    void OnSuperFrame(int service, const SuperFrameReport& report);
    // Lost time: seconds of a service's audio that did not arrive whole.
    void OnLostSeconds(int service, double seconds);
    void OnLabel(int service, const std::string& text,
                 const std::vector<std::pair<std::string, std::string>>& dlPlus);
    void OnSlide(int service, std::vector<std::uint8_t> bytes, const std::string& mimeType,
                 const std::string& name);
    void OnLevels(int service, double peakDbfs, double loudnessLufs);
    void OnListeners(int service, int delta);

    // Snapshots, serialised.
    std::string EnsembleJson() const;
    std::string MetricsText() const;
    // The current slide of the service with this SId text ("0x4A01"); false when none.
    bool Slide(const std::string& sid, SlideView* out) const;
    // The service index of an SId text, or -1.
    int ServiceIndex(const std::string& sid) const;
    std::string ServiceSid(int service) const;

    // Changes, each one line of JSON with a number: the ones after `after`, at most `max`.
    // Waits up to `waitMs` when there is none yet; returns the last number handed out.
    std::uint64_t Events(std::uint64_t after, std::vector<std::string>* out, int waitMs,
                         std::size_t max = 64) const;
    // Wakes every waiter (at the end of the run).
    void Close();

  private:
    struct Service {
        korvo::input::ServiceEntry entry;
        std::string sid;
        RollingCounts superFrames, goodSuperFrames, rsCorrected, rsFailed, auCrcFailures, lostMs;
        std::int64_t totalSuperFrames = 0, totalGood = 0, totalRsCorrected = 0, totalRsFailed = 0,
                     totalAuCrcFailures = 0;
        double totalLostSeconds = 0;
        double lastGoodSeconds = -1;
        double quietSince = -1;  // stream time the loudness fell below the threshold
        double silentSeconds = 0;
        ServiceState state = ServiceState::kLost;
        bool levelsKnown = false;
        double peakDbfs = -120;
        double loudnessLufs = -120;
        bool labelKnown = false;
        std::string label;
        std::vector<std::pair<std::string, std::string>> dlPlus;
        std::string labelReceivedUtc, labelUtc;
        std::optional<SlideView> slide;
        std::uint64_t slides = 0;
        std::optional<AudioLayoutView> layout;
        int listeners = 0;
    };

    void PushEvent(const std::string& type, const Service* service, std::string fieldsJson);
    static nlohmann::json Health(const Service& service, std::int64_t now);
    static nlohmann::json Audio(const Service& service);
    nlohmann::json InputJson() const;  // with the lock held
    void UpdateState(Service& service);
    std::int64_t NowSecond() const { return static_cast<std::int64_t>(streamSeconds_); }

    MonitorSettings settings_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    korvo::input::EnsembleListing listing_;
    nlohmann::json listingJson_ = nlohmann::json::object();
    std::vector<Service> services_;
    InputHealth input_;
    std::string broadcastUtc_;
    std::string broadcastLocal_;
    std::vector<korvo::input::AnnouncementSwitch> announcements_;
    double streamSeconds_ = 0;
    double lastAdvanceWall_ = -1;  // the wall clock's seconds at the last Advance
    double wallSeconds_ = 0;
    bool stalled_ = false;
    std::deque<std::pair<std::uint64_t, std::string>> events_;
    std::uint64_t lastEvent_ = 0;
    bool closed_ = false;
};

// The wall clock now as "2027-01-01T12:00:00.250Z".
std::string WallClockUtc();

}  // namespace korvo::serve
