#include "host/jobs/segment_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>

#include "input/mpeg/mpeg_audio_frame.h"

namespace korvo::host {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPart = ".part";

std::tm UtcOf(std::int64_t ms) {
    const std::time_t seconds =
        static_cast<std::time_t>(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return tm;
}

bool EndsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// YYYY-MM-DD
bool IsDayName(const std::string& name) {
    if (name.size() != 10 || name[4] != '-' || name[7] != '-') {
        return false;
    }
    for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!IsDigit(name[i])) {
            return false;
        }
    }
    return true;
}

// A segment's file name: HHMMSS, an optional -N suffix, then what it is (".dls.jsonl",
// ".slides", or an audio extension of 2 to 4 lower-case letters and digits). `key` gets the stem
// with its suffix.
bool IsSegmentName(const std::string& name, std::string* key) {
    std::size_t at = 0;
    while (at < name.size() && at < 6 && IsDigit(name[at])) {
        ++at;
    }
    if (at != 6) {
        return false;
    }
    if (at < name.size() && name[at] == '-') {
        const std::size_t digits = ++at;
        while (at < name.size() && IsDigit(name[at])) {
            ++at;
        }
        if (at == digits) {
            return false;
        }
    }
    const std::string rest = name.substr(at);
    bool ok = rest == ".dls.jsonl" || rest == ".slides";
    if (!ok && rest.size() >= 3 && rest.size() <= 5 && rest[0] == '.') {
        ok = std::all_of(rest.begin() + 1, rest.end(),
                         [](char c) { return IsDigit(c) || (c >= 'a' && c <= 'z'); });
    }
    if (ok && key != nullptr) {
        *key = name.substr(0, at);
    }
    return ok;
}

// lstat: true for what is itself a regular file (or a folder), never through a link.
bool IsRegular(const std::string& path, struct stat* st = nullptr) {
    struct stat s {};
    if (::lstat(path.c_str(), &s) != 0) {
        return false;
    }
    if (st != nullptr) {
        *st = s;
    }
    return S_ISREG(s.st_mode);
}

bool IsRealDir(const std::string& path) {
    struct stat s {};
    return ::lstat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

bool Exists(const std::string& path) {
    struct stat s {};
    return ::lstat(path.c_str(), &s) == 0;
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Removes a slide folder this program wrote: its regular files, then the folder; a link or a
// folder inside is left, and so is the folder then.
void RemoveSlideDir(const std::string& dir) {
    for (const std::string& name : Names(dir)) {
        const std::string path = dir + "/" + name;
        if (IsRegular(path)) {
            ::unlink(path.c_str());
        }
    }
    ::rmdir(dir.c_str());
}

std::uint64_t SizeOf(const std::string& path) {
    struct stat s {};
    if (::lstat(path.c_str(), &s) != 0) {
        return 0;
    }
    if (S_ISREG(s.st_mode)) {
        return static_cast<std::uint64_t>(s.st_size);
    }
    std::uint64_t sum = 0;
    if (S_ISDIR(s.st_mode)) {
        for (const std::string& name : Names(path)) {
            struct stat f {};
            if (::lstat((path + "/" + name).c_str(), &f) == 0 && S_ISREG(f.st_mode)) {
                sum += static_cast<std::uint64_t>(f.st_size);
            }
        }
    }
    return sum;
}

void PutU32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

std::uint32_t U32At(const std::uint8_t* at) {
    return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

// A WAV cut short by a kill: its header still says "until the end". Its chunks are walked to
// "data" (the header has a JUNK chunk kept for RF64, or none), and the sizes written from the
// length, the data a whole number of frames. False when it is no WAV this program writes.
bool CompleteWav(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    constexpr std::size_t kHeaderMax = 128;
    std::uint8_t h[kHeaderMax] = {};
    struct stat st {};
    const ssize_t got = ::fstat(fd, &st) == 0 ? ::pread(fd, h, kHeaderMax, 0) : -1;
    bool ok = got >= 44 && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVE", 4) == 0;
    std::size_t at = 12;
    std::uint64_t frame = 0;
    std::size_t dataAt = 0;
    while (ok && at + 8 <= static_cast<std::size_t>(got)) {
        const std::uint32_t size = U32At(h + at + 4);
        if (std::memcmp(h + at, "data", 4) == 0) {
            dataAt = at;
            break;
        }
        if (std::memcmp(h + at, "fmt ", 4) == 0 && at + 8 + 14 <= static_cast<std::size_t>(got)) {
            frame = h[at + 8 + 12] | (h[at + 8 + 13] << 8);
        }
        at += 8 + size + (size & 1);
    }
    ok = ok && dataAt != 0 && frame != 0;
    if (ok) {
        const std::uint64_t start = dataAt + 8;
        std::uint64_t data =
            static_cast<std::uint64_t>(st.st_size) > start ? st.st_size - start : 0;
        data = std::min<std::uint64_t>(data, 0xFFFFFFFFull - start) / frame * frame;
        PutU32(h + 4, static_cast<std::uint32_t>(start - 8 + data));
        PutU32(h + dataAt + 4, static_cast<std::uint32_t>(data));
        ok = ::ftruncate(fd, static_cast<off_t>(start + data)) == 0 &&
             ::pwrite(fd, h, start, 0) == static_cast<ssize_t>(start) && ::fsync(fd) == 0;
    }
    return ::close(fd) == 0 && ok;
}

// The length of the LOAS frame (AudioSyncStream) at the start of `bytes`, 0 when none whole is
// there: the sync 0x2B7 in 11 bits, then 13 bits of the length that follows.
//
//   0x56 | 111 lllll | llllllll | AudioMuxElement (l bytes) | 0x56 ...
std::size_t LoasFrameAt(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 3 || bytes[0] != 0x56 || (bytes[1] & 0xE0) != 0xE0) {
        return 0;
    }
    const std::size_t length = 3 + (((bytes[1] & 0x1Fu) << 8) | bytes[2]);
    return length <= bytes.size() ? length : 0;
}

// The length of the MPEG audio frame at the start of `bytes` by its header, 0 when none whole.
std::size_t MpegFrameAt(std::span<const std::uint8_t> bytes) {
    korvo::input::MpegAudioHeader header;
    if (korvo::input::ParseMpegAudioHeader(bytes, &header) != korvo::input::MpegHeaderStatus::kOk ||
        header.frameBytes <= 0 || static_cast<std::size_t>(header.frameBytes) > bytes.size()) {
        return 0;
    }
    return static_cast<std::size_t>(header.frameBytes);
}

// A stream of self-delimiting frames cut short: walked from the start, frame after frame, and cut
// after the last one that is whole and follows the chain. False, the file as it was, when no
// frame is whole.
bool CompleteFrames(const std::string& path,
                    std::size_t (*frameAt)(std::span<const std::uint8_t> bytes)) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    std::vector<std::uint8_t> bytes(ok ? static_cast<std::size_t>(st.st_size) : 0);
    ok = ok && ::pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    std::size_t whole = 0;
    while (ok && whole < bytes.size()) {
        const std::size_t length = frameAt(std::span(bytes).subspan(whole));
        if (length == 0) {
            break;
        }
        whole += length;
    }
    ok = ok && whole > 0 && ::ftruncate(fd, static_cast<off_t>(whole)) == 0 && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// A label file cut short: everything up to its last whole line.
bool CompleteLines(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    off_t keep = 0;
    if (ok && st.st_size > 0) {
        std::vector<char> bytes(static_cast<std::size_t>(st.st_size));
        ok = ::pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
        for (std::size_t i = bytes.size(); ok && i > 0; --i) {
            if (bytes[i - 1] == '\n') {
                keep = static_cast<off_t>(i);
                break;
            }
        }
        ok = ok && ::ftruncate(fd, keep) == 0;
    }
    return ::close(fd) == 0 && ok;
}

// Links or renames `from` to the first of `names` free, without replacing anything.
bool PlaceWithoutReplacing(const std::string& from, const std::string& to, bool isDir) {
    if (isDir) {
        return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
    }
    if (::link(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

std::string SuffixedStem(const std::string& stem, int suffix) {
    return suffix <= 1 ? stem : stem + "-" + std::to_string(suffix);
}

}  // namespace

std::string UtcDay(std::int64_t ms) {
    const std::tm tm = UtcOf(ms);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
    return text;
}

std::string UtcTimeOfDay(std::int64_t ms) {
    const std::tm tm = UtcOf(ms);
    char text[64];
    std::snprintf(text, sizeof text, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::string UtcStamp(std::int64_t ms) {
    const std::tm tm = UtcOf(ms);
    const std::int64_t milli = ((ms % 1000) + 1000) % 1000;
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(milli));
    return text;
}

std::int64_t WallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool PrepareSegment(const std::string& serviceDir, std::int64_t nameMs,
                    const std::string& extension, bool dls, bool slides, SegmentPaths& paths,
                    std::string& error) {
    paths = SegmentPaths{};
    paths.dayDir = serviceDir + "/" + UtcDay(nameMs);
    paths.stem = UtcTimeOfDay(nameMs);
    paths.extension = extension;
    std::error_code ec;
    fs::create_directories(paths.dayDir, ec);
    if (!IsRealDir(paths.dayDir)) {
        error = "cannot create the directory " + paths.dayDir +
                (ec ? ": " + ec.message() : ": something else is in the way");
        return false;
    }
    const std::string base = paths.dayDir + "/" + paths.stem;
    paths.audio = base + extension + kPart;
    if (dls) {
        paths.dls = base + ".dls.jsonl" + kPart;
    }
    if (slides) {
        paths.slides = base + ".slides" + kPart;
    }
    // A temporary name that a start could not clear (something not ours is there) is not used.
    for (const std::string* p : {&paths.audio, &paths.dls, &paths.slides}) {
        if (!p->empty() && Exists(*p)) {
            error = *p + " is in the way of the segment being written; remove it";
            return false;
        }
    }
    return true;
}

bool PlaceSegment(const SegmentPaths& paths, std::string& audioPath, std::string& error) {
    const std::string base = paths.dayDir + "/";
    for (int suffix = 1; suffix < 10000; ++suffix) {
        const std::string stem = base + SuffixedStem(paths.stem, suffix);
        const std::string audio = stem + paths.extension;
        const std::string dls = stem + ".dls.jsonl";
        const std::string slides = stem + ".slides";
        if ((!paths.audio.empty() && Exists(audio)) || (!paths.dls.empty() && Exists(dls)) ||
            (!paths.slides.empty() && Exists(slides))) {
            continue;
        }
        if (!paths.audio.empty() && !PlaceWithoutReplacing(paths.audio, audio, false)) {
            if (errno == EEXIST) {
                continue;  // taken meanwhile
            }
            error = "cannot link " + paths.audio + " to " + audio + ": " + std::strerror(errno);
            return false;
        }
        audioPath = paths.audio.empty() ? std::string() : audio;
        if (!paths.dls.empty() && !PlaceWithoutReplacing(paths.dls, dls, false)) {
            error = "cannot link " + paths.dls + " to " + dls + ": " + std::strerror(errno);
            return false;
        }
        if (!paths.slides.empty() && IsRealDir(paths.slides) &&
            !PlaceWithoutReplacing(paths.slides, slides, true)) {
            error = "cannot rename " + paths.slides + " to " + slides + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    error = "no free name for the segment " + base + paths.stem + paths.extension;
    return false;
}

void RecoverSegments(const std::string& serviceDir, std::vector<std::string>& report) {
    if (!IsRealDir(serviceDir)) {
        return;
    }
    for (const std::string& day : Names(serviceDir)) {
        const std::string dayDir = serviceDir + "/" + day;
        if (!IsDayName(day) || !IsRealDir(dayDir)) {
            continue;
        }
        // The files of one killed segment share a stem: placed together under one suffix.
        std::map<std::string, SegmentPaths> killed;
        for (const std::string& name : Names(dayDir)) {
            if (!EndsWith(name, kPart)) {
                continue;
            }
            const std::string placed = name.substr(0, name.size() - std::strlen(kPart));
            std::string key;
            if (!IsSegmentName(placed, &key)) {
                continue;
            }
            SegmentPaths& p = killed[key];
            p.dayDir = dayDir;
            p.stem = key;
            const std::string path = dayDir + "/" + name;
            if (EndsWith(placed, ".dls.jsonl")) {
                if (IsRegular(path)) {
                    p.dls = path;
                }
            } else if (EndsWith(placed, ".slides")) {
                if (IsRealDir(path)) {
                    p.slides = path;
                }
            } else if (IsRegular(path)) {
                p.audio = path;
                p.extension = placed.substr(key.size());
            }
        }
        for (auto& [key, p] : killed) {
            const std::string shown = dayDir + "/" + key + p.extension;
            bool keepAudio = false;
            if (!p.audio.empty() && p.extension == ".wav") {
                keepAudio = CompleteWav(p.audio);
            } else if (!p.audio.empty() && p.extension == ".loas") {
                keepAudio = CompleteFrames(p.audio, LoasFrameAt);
            } else if (!p.audio.empty() && p.extension == ".mp2") {
                keepAudio = CompleteFrames(p.audio, MpegFrameAt);
            }
            if (!p.audio.empty() && !keepAudio) {
                ::unlink(p.audio.c_str());
            }
            if (!p.dls.empty()) {
                CompleteLines(p.dls);
            }
            if (!keepAudio) {
                p.audio.clear();  // the labels and slides of the lost segment stay
            }
            std::string placedAudio;
            std::string error;
            const bool placed = PlaceSegment(p, placedAudio, error);
            if (keepAudio && placed) {
                report.push_back("a segment left unfinished by an earlier run was completed: " +
                                 placedAudio);
            } else if (!p.extension.empty()) {
                report.push_back(
                    "a segment left unfinished by an earlier run cannot be made whole and was "
                    "removed: " +
                    shown +
                    (p.dls.empty() && p.slides.empty() ? "" : " (its labels and slides are kept)") +
                    (placed || error.empty() ? "" : "; " + error));
            }
        }
    }
}

void ApplyRetention(const std::string& root, bool servicesUnderRoot, std::int64_t nowMs,
                    double keepDays, std::uint64_t keepBytes, std::vector<std::string>& removed) {
    if ((keepDays <= 0 && keepBytes == 0) || !IsRealDir(root)) {
        return;
    }
    // The services of one run close their segments on threads of their own.
    static std::mutex oneAtATime;
    std::lock_guard<std::mutex> guard(oneAtATime);
    struct Segment {
        std::int64_t ms = 0;
        std::vector<std::string> paths;
        std::uint64_t bytes = 0;
    };
    // Keyed by time, then by where, so that the oldest come first.
    std::map<std::pair<std::int64_t, std::string>, Segment> segments;
    std::vector<std::string> serviceDirs;
    if (servicesUnderRoot) {
        for (const std::string& service : Names(root)) {
            serviceDirs.push_back(root + "/" + service);
        }
    } else {
        serviceDirs.push_back(root);
    }
    for (const std::string& serviceDir : serviceDirs) {
        if (!IsRealDir(serviceDir)) {
            continue;
        }
        for (const std::string& day : Names(serviceDir)) {
            const std::string dayDir = serviceDir + "/" + day;
            if (!IsDayName(day) || !IsRealDir(dayDir)) {
                continue;
            }
            std::tm tm{};
            if (::strptime(day.c_str(), "%Y-%m-%d", &tm) == nullptr) {
                continue;
            }
            const std::int64_t dayMs = static_cast<std::int64_t>(::timegm(&tm)) * 1000;
            for (const std::string& name : Names(dayDir)) {
                std::string key;
                if (!IsSegmentName(name, &key)) {
                    continue;
                }
                const std::string path = dayDir + "/" + name;
                const bool slides = EndsWith(name, ".slides");
                if (slides ? !IsRealDir(path) : !IsRegular(path)) {
                    continue;  // a link, or anything this program does not write
                }
                const int h = std::stoi(key.substr(0, 2));
                const int m = std::stoi(key.substr(2, 2));
                const int s = std::stoi(key.substr(4, 2));
                Segment& seg =
                    segments[{dayMs + (h * 3600 + m * 60 + s) * 1000LL, dayDir + "/" + key}];
                seg.ms = dayMs + (h * 3600 + m * 60 + s) * 1000LL;
                seg.paths.push_back(path);
                seg.bytes += SizeOf(path);
            }
        }
    }
    std::uint64_t total = 0;
    for (const auto& [key, seg] : segments) {
        total += seg.bytes;
    }
    const std::int64_t oldest =
        keepDays > 0 ? nowMs - static_cast<std::int64_t>(keepDays * 86400000.0) : INT64_MIN;
    std::size_t left = segments.size();
    for (const auto& [key, seg] : segments) {
        const bool tooOld = seg.ms < oldest;
        const bool tooBig = keepBytes != 0 && total > keepBytes;
        // The newest segment stays whatever the limits say: it is what was just closed.
        if ((!tooOld && !tooBig) || left <= 1) {
            break;
        }
        for (const std::string& path : seg.paths) {
            if (EndsWith(path, ".slides")) {
                RemoveSlideDir(path);
            } else {
                ::unlink(path.c_str());
            }
            removed.push_back(path);
        }
        total -= seg.bytes;
        --left;
    }
}

}  // namespace korvo::host
