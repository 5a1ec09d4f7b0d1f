#include "serve/state/monitor_state.h"

#include <chrono>
#include <cmath>
#include <ctime>

#include <nlohmann/json.hpp>

#include "host/jobs/listing_json.h"
#include "host/pad/pad_outputs.h"

using namespace korvo::host;

namespace korvo::serve {
namespace {

using nlohmann::json;

constexpr double kSuperFrameSeconds = 0.12;

json Window(const RollingCounts& counts, std::int64_t now, std::int64_t total) {
    return {{"minute", counts.Sum(now, 60)}, {"hour", counts.Sum(now, 3600)}, {"total", total}};
}

// A Prometheus label value: backslash, double quote and line feed escaped.
std::string PromEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string Number(double value) {
    if (!std::isfinite(value)) {
        return value < 0 ? "-Inf" : "+Inf";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// Levels below this are shown as this (digital silence has no finite level).
constexpr double kFloorDb = -120.0;

double Floored(double db) {
    return std::isfinite(db) ? std::max(db, kFloorDb) : kFloorDb;
}

}  // namespace

void RollingCounts::Add(std::int64_t second, std::int64_t value) {
    const std::size_t slot = static_cast<std::size_t>(second % kSeconds);
    if (secondOf_[slot] != second) {
        secondOf_[slot] = second;
        counts_[slot] = 0;
    }
    counts_[slot] += value;
}

std::int64_t RollingCounts::Sum(std::int64_t now, int seconds) const {
    std::int64_t sum = 0;
    for (std::size_t slot = 0; slot < counts_.size(); ++slot) {
        const std::int64_t second = secondOf_[slot];
        if (second >= 0 && second <= now && second > now - seconds) {
            sum += counts_[slot];
        }
    }
    return sum;
}

const char* ServiceStateName(ServiceState state) {
    switch (state) {
        case ServiceState::kOnAir:
            return "on air";
        case ServiceState::kSilent:
            return "silent";
        case ServiceState::kLost:
            return "lost";
    }
    return "lost";
}

std::string WallClockUtc() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms));
    return text;
}

MonitorState::MonitorState(MonitorSettings settings) : settings_(settings) {}

void MonitorState::SetEnsemble(const korvo::input::EnsembleListing& listing,
                               const std::vector<korvo::input::ServiceEntry>& streams) {
    std::lock_guard<std::mutex> lock(mutex_);
    listing_ = listing;
    services_.clear();
    services_.reserve(streams.size());
    for (const auto& entry : streams) {
        Service service;
        service.entry = entry;
        service.sid = korvo::host::ServiceIdText(entry.serviceId);
        services_.push_back(std::move(service));
    }
}

void MonitorState::SetInput(const InputHealth& input) {
    std::lock_guard<std::mutex> lock(mutex_);
    input_ = input;
}

void MonitorState::SetBroadcastTime(const std::string& utc) {
    std::lock_guard<std::mutex> lock(mutex_);
    broadcastUtc_ = utc;
}

void MonitorState::Advance(double streamSeconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t before = NowSecond();
    streamSeconds_ = streamSeconds;
    lastAdvanceWall_ = wallSeconds_;
    stalled_ = false;
    for (Service& service : services_) {
        UpdateState(service);
    }
    if (NowSecond() == before) {
        return;
    }
    // Once a second: every service's counters and levels, so a page follows them without
    // asking for the whole state.
    const std::int64_t now = NowSecond();
    json services = json::array();
    for (const Service& s : services_) {
        services.push_back({
            {"sid", s.sid},
            {"state", ServiceStateName(s.state)},
            {"health", Health(s, now)},
            {"audio", Audio(s)},
            {"listeners", s.listeners},
        });
    }
    PushEvent("health", nullptr, json{{"services", services}}.dump());
}

void MonitorState::CheckStalled(double wallSeconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    wallSeconds_ = wallSeconds;
    if (lastAdvanceWall_ < 0) {
        lastAdvanceWall_ = wallSeconds;
    }
    const bool stalled = wallSeconds - lastAdvanceWall_ > settings_.lostSeconds;
    if (stalled != stalled_) {
        stalled_ = stalled;
        for (Service& service : services_) {
            UpdateState(service);
        }
    }
}

void MonitorState::UpdateState(Service& service) {
    ServiceState next = ServiceState::kOnAir;
    if (stalled_ || service.lastGoodSeconds < 0 ||
        streamSeconds_ - service.lastGoodSeconds > settings_.lostSeconds) {
        next = ServiceState::kLost;
    } else if (service.quietSince >= 0 &&
               streamSeconds_ - service.quietSince >= settings_.silenceSeconds) {
        next = ServiceState::kSilent;
    }
    if (next != service.state) {
        const ServiceState before = service.state;
        service.state = next;
        PushEvent(
            "state", &service,
            json{{"state", ServiceStateName(next)}, {"was", ServiceStateName(before)}}.dump());
    }
}

void MonitorState::OnSuperFrame(int index, const SuperFrameReport& report) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || index >= static_cast<int>(services_.size())) {
        return;
    }
    Service& s = services_[index];
    const std::int64_t now = NowSecond();
    s.superFrames.Add(now, 1);
    ++s.totalSuperFrames;
    if (report.good) {
        s.goodSuperFrames.Add(now, 1);
        ++s.totalGood;
        s.lastGoodSeconds = streamSeconds_;
    }
    s.rsCorrected.Add(now, report.rsCorrectedSymbols);
    s.totalRsCorrected += report.rsCorrectedSymbols;
    s.rsFailed.Add(now, report.rsUncorrectableCodewords);
    s.totalRsFailed += report.rsUncorrectableCodewords;
    s.auCrcFailures.Add(now, report.auCrcFailures);
    s.totalAuCrcFailures += report.auCrcFailures;
    if (!report.good) {
        s.lostMs.Add(now, static_cast<std::int64_t>(kSuperFrameSeconds * 1000));
        s.totalLostSeconds += kSuperFrameSeconds;
    }
    UpdateState(s);
}

void MonitorState::OnLostSeconds(int index, double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || index >= static_cast<int>(services_.size()) || seconds <= 0) {
        return;
    }
    services_[index].lostMs.Add(NowSecond(), static_cast<std::int64_t>(seconds * 1000));
    services_[index].totalLostSeconds += seconds;
}

void MonitorState::OnLabel(int index, const std::string& text,
                           const std::vector<std::pair<std::string, std::string>>& dlPlus) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || index >= static_cast<int>(services_.size())) {
        return;
    }
    Service& s = services_[index];
    s.labelKnown = true;
    s.label = text;
    s.dlPlus = dlPlus;
    s.labelReceivedUtc = WallClockUtc();
    s.labelUtc = broadcastUtc_;
    json tags = json::array();
    for (const auto& [type, value] : dlPlus) {
        tags.push_back({{"type", type}, {"text", value}});
    }
    PushEvent("label", &s, json{{"text", text}, {"dl_plus", tags}}.dump());
}

void MonitorState::OnSlide(int index, std::vector<std::uint8_t> bytes, const std::string& mimeType,
                           const std::string& name) {
    const std::string sha = Sha256Hex(bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || index >= static_cast<int>(services_.size())) {
        return;
    }
    Service& s = services_[index];
    if (s.slide && s.slide->sha256 == sha) {
        return;  // the same slide sent again
    }
    SlideView slide;
    slide.bytes = std::move(bytes);
    slide.mimeType = mimeType.empty() ? "application/octet-stream" : mimeType;
    slide.sha256 = sha;
    slide.name = name;
    slide.receivedUtc = WallClockUtc();
    slide.utc = broadcastUtc_;
    slide.number = ++s.slides;
    s.slide = std::move(slide);
    PushEvent("slide", &s,
              json{{"url", "/api/services/" + s.sid + "/slide?n=" + std::to_string(s.slides)},
                   {"mime_type", s.slide->mimeType},
                   {"sha256", sha},
                   {"name", name}}
                  .dump());
}

void MonitorState::OnLevels(int index, double peakDbfs, double loudnessLufs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || index >= static_cast<int>(services_.size())) {
        return;
    }
    Service& s = services_[index];
    s.levelsKnown = true;
    s.peakDbfs = Floored(peakDbfs);
    s.loudnessLufs = Floored(loudnessLufs);
    const bool quiet = !(s.loudnessLufs >= settings_.silenceLufs);
    if (quiet && s.quietSince < 0) {
        s.quietSince = streamSeconds_;
    } else if (!quiet) {
        s.quietSince = -1;
    }
    if (s.state == ServiceState::kSilent) {
        s.silentSeconds += 0.12;  // levels come once a super frame
    }
    UpdateState(s);
}

void MonitorState::OnListeners(int index, int delta) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= 0 && index < static_cast<int>(services_.size())) {
        services_[index].listeners += delta;
    }
}

nlohmann::json MonitorState::Health(const Service& s, std::int64_t now) {
    return {
        {"super_frames", Window(s.superFrames, now, s.totalSuperFrames)},
        {"good_super_frames", Window(s.goodSuperFrames, now, s.totalGood)},
        {"rs_corrected", Window(s.rsCorrected, now, s.totalRsCorrected)},
        {"rs_failed", Window(s.rsFailed, now, s.totalRsFailed)},
        {"au_crc_failures", Window(s.auCrcFailures, now, s.totalAuCrcFailures)},
        {"lost_seconds",
         {{"minute", s.lostMs.Sum(now, 60) / 1000.0},
          {"hour", s.lostMs.Sum(now, 3600) / 1000.0},
          {"total", s.totalLostSeconds}}},
        {"silent_seconds", s.silentSeconds},
    };
}

nlohmann::json MonitorState::Audio(const Service& s) {
    if (!s.levelsKnown) {
        return {{"peak_dbfs", nullptr}, {"loudness_lufs", nullptr}};
    }
    return {{"peak_dbfs", s.peakDbfs}, {"loudness_lufs", s.loudnessLufs}};
}

void MonitorState::PushEvent(const std::string& type, const Service* service,
                             std::string fieldsJson) {
    json event = json::parse(fieldsJson, nullptr, false);
    if (event.is_discarded()) {
        event = json::object();
    }
    event["seq"] = ++lastEvent_;
    event["type"] = type;
    if (service != nullptr) {
        event["sid"] = service->sid;
        event["label"] = service->entry.label;
    }
    event["received_utc"] = WallClockUtc();
    event["utc"] = broadcastUtc_.empty() ? json(nullptr) : json(broadcastUtc_);
    events_.emplace_back(lastEvent_, event.dump(-1, ' ', false, json::error_handler_t::replace));
    while (events_.size() > settings_.eventsKept) {
        events_.pop_front();
    }
    changed_.notify_all();
}

std::uint64_t MonitorState::Events(std::uint64_t after, std::vector<std::string>* out, int waitMs,
                                   std::size_t max) const {
    std::unique_lock<std::mutex> lock(mutex_);
    if (lastEvent_ <= after && !closed_ && waitMs > 0) {
        changed_.wait_for(lock, std::chrono::milliseconds(waitMs),
                          [&] { return lastEvent_ > after || closed_; });
    }
    std::uint64_t last = after;
    for (const auto& [number, text] : events_) {
        if (number > after && out->size() < max) {
            out->push_back(text);
            last = number;
        }
    }
    return last;
}

void MonitorState::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

int MonitorState::ServiceIndex(const std::string& sid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < services_.size(); ++i) {
        if (services_[i].sid == sid) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::string MonitorState::ServiceSid(int index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index >= 0 && index < static_cast<int>(services_.size()) ? services_[index].sid : "";
}

bool MonitorState::Slide(const std::string& sid, SlideView* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Service& s : services_) {
        if (s.sid == sid && s.slide) {
            *out = *s.slide;
            return true;
        }
    }
    return false;
}

std::string MonitorState::EnsembleJson() const {
    korvo::input::EnsembleListing listing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listing = listing_;
    }
    // The listing's JSON is built outside the lock; the live part under it.
    json all = json::parse(korvo::host::ListingJson(listing, -1), nullptr, false);
    if (all.is_discarded()) {
        all = json::object();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!broadcastUtc_.empty()) {
        all["ensemble"]["utc"] = broadcastUtc_;
    }
    all["input"] = {
        {"name", input_.name},
        {"format", input_.format},
        {"bytes", input_.bytes},
        {"eti_frames", input_.etiFrames},
        {"lost_frames", input_.lostFrames},
        {"sync_losses", input_.syncLosses},
        {"fib_crc_errors", input_.fibCrcErrors},
        {"ended", input_.ended},
        {"stream_seconds", streamSeconds_},
    };
    json fromListing = json::object();
    for (const json& service : all["services"]) {
        fromListing[service["sid"].get<std::string>()] = service;
    }
    const std::int64_t now = NowSecond();
    json services = json::array();
    for (const Service& s : services_) {
        json service = fromListing.contains(s.sid) ? fromListing[s.sid] : json::object();
        service["sid"] = s.sid;
        service["label"] = s.entry.label;
        service["short_label"] = s.entry.shortLabel;
        service["subchannel"] = s.entry.subchannelId;
        service["state"] = ServiceStateName(s.state);
        if (s.labelKnown) {
            json tags = json::array();
            for (const auto& [type, text] : s.dlPlus) {
                tags.push_back({{"type", type}, {"text", text}});
            }
            service["dls"] = {{"text", s.label},
                              {"dl_plus", tags},
                              {"received_utc", s.labelReceivedUtc},
                              {"utc", s.labelUtc.empty() ? json(nullptr) : json(s.labelUtc)}};
        } else {
            service["dls"] = nullptr;
        }
        if (s.slide) {
            service["slide"] = {
                {"url", "/api/services/" + s.sid + "/slide?n=" + std::to_string(s.slide->number)},
                {"mime_type", s.slide->mimeType},
                {"sha256", s.slide->sha256},
                {"name", s.slide->name},
                {"received_utc", s.slide->receivedUtc},
                {"utc", s.slide->utc.empty() ? json(nullptr) : json(s.slide->utc)},
            };
        } else {
            service["slide"] = nullptr;
        }
        service["listen"] = "/listen/" + s.sid;
        service["stream"] = "/stream/" + s.sid + ".loas";
        service["listeners"] = s.listeners;
        service["health"] = Health(s, now);
        service["audio"] = Audio(s);
        services.push_back(std::move(service));
    }
    all["services"] = std::move(services);
    return all.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string MonitorState::MetricsText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    const auto family = [&](const char* name, const char* type, const char* help) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    };
    const auto perService = [&](const char* name, const char* type, const char* help, auto value) {
        family(name, type, help);
        for (const Service& s : services_) {
            out += std::string(name) + "{sid=\"" + s.sid + "\",label=\"" +
                   PromEscape(s.entry.label) + "\"} " + Number(value(s)) + "\n";
        }
    };
    perService("korvo_service_super_frames_total", "counter", "Super frames received.",
               [](const Service& s) { return static_cast<double>(s.totalSuperFrames); });
    perService("korvo_service_good_super_frames_total", "counter",
               "Super frames that passed every check.",
               [](const Service& s) { return static_cast<double>(s.totalGood); });
    perService("korvo_service_rs_corrected_total", "counter", "RS symbols corrected.",
               [](const Service& s) { return static_cast<double>(s.totalRsCorrected); });
    perService("korvo_service_rs_failed_total", "counter", "RS codewords beyond correction.",
               [](const Service& s) { return static_cast<double>(s.totalRsFailed); });
    perService("korvo_service_au_crc_failures_total", "counter", "Access units failing their CRC.",
               [](const Service& s) { return static_cast<double>(s.totalAuCrcFailures); });
    perService("korvo_service_lost_seconds_total", "counter", "Seconds of audio lost.",
               [](const Service& s) { return s.totalLostSeconds; });
    perService("korvo_service_silent_seconds_total", "counter", "Seconds spent silent.",
               [](const Service& s) { return s.silentSeconds; });
    perService("korvo_service_loudness_lufs", "gauge", "Short-term loudness (EBU R128).",
               [](const Service& s) { return s.levelsKnown ? s.loudnessLufs : kFloorDb; });
    perService("korvo_service_peak_dbfs", "gauge", "Sample peak of the last super frame.",
               [](const Service& s) { return s.levelsKnown ? s.peakDbfs : kFloorDb; });
    perService("korvo_service_on_air", "gauge", "1 on air, 0 silent or lost.",
               [](const Service& s) { return s.state == ServiceState::kOnAir ? 1.0 : 0.0; });
    perService("korvo_service_listeners", "gauge", "Clients listening now.",
               [](const Service& s) { return static_cast<double>(s.listeners); });
    const auto input = [&](const char* name, const char* type, const char* help, double value) {
        family(name, type, help);
        out += std::string(name) + " " + Number(value) + "\n";
    };
    input("korvo_input_bytes_total", "counter", "Bytes read from the input.",
          static_cast<double>(input_.bytes));
    input("korvo_input_eti_frames_total", "counter", "ETI frames read.",
          static_cast<double>(input_.etiFrames));
    input("korvo_input_lost_frames_total", "counter", "ETI frames missing by their counter.",
          static_cast<double>(input_.lostFrames));
    input("korvo_input_sync_losses_total", "counter", "Losses of frame sync.",
          static_cast<double>(input_.syncLosses));
    input("korvo_input_fib_crc_errors_total", "counter", "FIBs failing their CRC.",
          static_cast<double>(input_.fibCrcErrors));
    input("korvo_input_stream_seconds", "gauge", "Stream time read so far.", streamSeconds_);
    return out;
}

}  // namespace korvo::serve
