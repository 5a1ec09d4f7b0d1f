#include "host/jobs/event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "host/jobs/segment_files.h"

namespace korvo::host {

EventLog::~EventLog() {
    Close();
}

bool EventLog::Open(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock);
    this->path = path;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot open the events file " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void EventLog::Write(const std::string& event, const std::string& service,
                     std::optional<std::int64_t> broadcastMs, double streamSeconds,
                     const std::string& fields) {
    std::string line = "{\"event\": " + JsonString(event);
    if (!service.empty()) {
        line += ", \"service\": " + JsonString(service);
    }
    if (broadcastMs) {
        line += ", \"utc\": \"" + UtcStamp(*broadcastMs) + "\"";
    }
    line += ", \"received_utc\": \"" + UtcStamp(WallClockMs()) + "\"";
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", streamSeconds);
    line += ", \"stream_time\": " + std::string(seconds) + fields + "}\n";

    std::lock_guard<std::mutex> guard(lock);
    if (fd < 0 || !error.empty()) {
        return;
    }
    // O_APPEND and one write: a line is never interleaved with another process's.
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n != static_cast<ssize_t>(line.size())) {
        error = "cannot write the events file " + path + ": " +
                (n < 0 ? std::strerror(errno) : "the disk may be full");
    }
}

bool EventLog::Close() {
    std::lock_guard<std::mutex> guard(lock);
    if (fd >= 0) {
        if (::close(fd) != 0 && error.empty()) {
            error = "cannot close the events file " + path + ": " + std::strerror(errno);
        }
        fd = -1;
    }
    return error.empty();
}

std::string EventLog::Error() const {
    std::lock_guard<std::mutex> guard(lock);
    return error;
}

std::string JsonString(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace korvo::host
