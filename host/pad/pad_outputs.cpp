#include "host/pad/pad_outputs.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "host/feed/access_units.h"
#include "pad/slide_name.h"

namespace korvo::host {

namespace {

using korvo::pad::DynamicLabel;
using korvo::pad::SlideComplete;

// One super frame is 120 ms, in 100 ns units.
constexpr std::int64_t kSuperFrameTicks = 1200000;

std::string Json(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Seconds(std::int64_t ticks) {
    // The units' times are whole milliseconds, so the shortest form is the exact decimal.
    return nlohmann::json(static_cast<double>(ticks) / 1e7).dump();
}

const char* ExtensionOf(const std::string& mimeType) {
    if (mimeType == "image/jpeg") {
        return ".jpg";
    }
    if (mimeType == "image/png") {
        return ".png";
    }
    if (mimeType == "image/gif") {
        return ".gif";
    }
    if (mimeType == "image/bmp") {
        return ".bmp";
    }
    if (mimeType == "text/plain") {
        return ".txt";
    }
    if (mimeType == "text/html") {
        return ".html";
    }
    return ".bin";
}

// "name.jpg", 3 -> "name-3.jpg"; a leading dot is no extension.
std::string WithSuffix(const std::string& name, int suffix) {
    if (suffix <= 1) {
        return name;
    }
    const std::size_t dot = name.rfind('.');
    const std::size_t cut = dot == std::string::npos || dot == 0 ? name.size() : dot;
    return name.substr(0, cut) + "-" + std::to_string(suffix) + name.substr(cut);
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// True when the regular file `fd` holds exactly `bytes`.
bool HoldsBytes(int fd, std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> chunk(64 * 1024);
    std::size_t at = 0;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return at == bytes.size();
        }
        const auto got = static_cast<std::size_t>(n);
        if (at + got > bytes.size() || std::memcmp(chunk.data(), bytes.data() + at, got) != 0) {
            return false;
        }
        at += got;
    }
}

}  // namespace

std::string LabelLine(std::int64_t ticks, const DynamicLabel& label) {
    std::string line = "{\"time\": " + Seconds(ticks) + ", \"text\": " + Json(label.text);
    if (!label.tags.empty()) {
        line += ", \"dl_plus\": [";
        for (std::size_t i = 0; i < label.tags.size(); ++i) {
            const auto& tag = label.tags[i];
            const std::string_view name = korvo::pad::DlPlusTypeName(tag.contentType);
            line += i == 0 ? "{\"type\": " : ", {\"type\": ";
            line += name.empty() ? std::to_string(tag.contentType) : Json(std::string(name));
            line += ", \"text\": " + Json(tag.text) + "}";
        }
        line += "]";
    }
    return line + "}";
}

std::string Sha256Hex(std::span<const std::uint8_t> bytes) {
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), bytes.data());
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : digest) {
        text += kHex[b >> 4];
        text += kHex[b & 0x0F];
    }
    return text;
}

// --- SlideDirectory ---------------------------------------------------------------------------

SlideDirectory::~SlideDirectory() {
    Close();
}

bool SlideDirectory::Fail(const std::string& what, int err) {
    if (error.empty()) {
        error = what + ": " + std::strerror(err);
    }
    return false;
}

bool SlideDirectory::Open(const std::string& dirPath) {
    Close();
    path = dirPath;
    error.clear();
    std::error_code ec;
    std::filesystem::create_directories(dirPath, ec);  // an error shows in the open below
    dirFd = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        // A missing directory that could not be made: the reason is the creation's.
        const int err = errno == ENOENT && ec ? ec.value() : errno;
        return Fail("cannot create the slide directory " + path, err);
    }
    // A new, empty log renamed over the name: a link planted there is replaced, not followed.
    std::string temporary;
    if (!WriteTemporary({}, kLogName, &temporary)) {
        return false;
    }
    logFd = ::openat(dirFd, temporary.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (logFd < 0 || ::renameat(dirFd, temporary.c_str(), dirFd, kLogName) != 0) {
        const int err = errno;
        ::unlinkat(dirFd, temporary.c_str(), 0);
        return Fail("cannot create " + path + "/" + kLogName, err);
    }
    ForgetNames();
    return true;
}

void SlideDirectory::ForgetNames() {
    names.clear();
    nextSuffix.clear();
    fileOfBytes.clear();
    names[kLogName] = std::string();  // never a slide's name
}

bool SlideDirectory::Close() {
    bool ok = error.empty();
    if (logFd >= 0) {
        if (::close(logFd) != 0 && ok) {
            ok = Fail("cannot close " + path + "/" + kLogName, errno);
        }
        logFd = -1;
    }
    if (dirFd >= 0) {
        ::close(dirFd);
        dirFd = -1;
    }
    return ok;
}

bool SlideDirectory::WriteTemporary(std::span<const std::uint8_t> bytes, const std::string& shown,
                                    std::string* temporary) {
    // O_EXCL on a name of our own: nothing that is there already is opened, a link included.
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        *temporary = ".slide-" + std::to_string(::getpid()) + "-" + std::to_string(++temporaries);
        fd = ::openat(dirFd, temporary->c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        return Fail("cannot create " + path + "/" + shown, errno);
    }
    // Synced before it gets its name, so that a crash cannot leave the name with fewer bytes.
    bool ok = WriteAll(fd, bytes.data(), bytes.size()) && (bytes.empty() || ::fsync(fd) == 0);
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlinkat(dirFd, temporary->c_str(), 0);
        return Fail("cannot write " + path + "/" + shown, err);
    }
    return true;
}

SlideDirectory::Probe SlideDirectory::Examine(const std::string& name,
                                              std::span<const std::uint8_t> bytes,
                                              const std::string& sha) {
    if (const auto known = names.find(name); known != names.end()) {
        return known->second == sha ? Probe::kSameBytes : Probe::kTaken;
    }
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return Probe::kFree;
        }
        Fail("cannot look at " + path + "/" + name, errno);
        return Probe::kFailed;
    }
    // What is there from before this run: the same bytes only in a regular file of that size.
    bool same = false;
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == bytes.size()) {
        const int fd =
            ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            same = HoldsBytes(fd, bytes);
            ::close(fd);
        }
    }
    names[name] = same ? sha : std::string();
    return same ? Probe::kSameBytes : Probe::kTaken;
}

bool SlideDirectory::WriteNew(const std::string& name, std::span<const std::uint8_t> bytes,
                              bool* taken) {
    *taken = false;
    std::string temporary;
    if (!WriteTemporary(bytes, name, &temporary)) {
        return false;
    }
    // Linked, not renamed: a name that appeared meanwhile is kept (EEXIST), never replaced.
    if (::linkat(dirFd, temporary.c_str(), dirFd, name.c_str(), 0) != 0) {
        const int err = errno;
        ::unlinkat(dirFd, temporary.c_str(), 0);
        if (err == EEXIST) {
            *taken = true;
            return true;
        }
        return Fail("cannot create " + path + "/" + name, err);
    }
    ::unlinkat(dirFd, temporary.c_str(), 0);
    return true;
}

bool SlideDirectory::Store(std::int64_t ticks, const SlideComplete& slide, Stored* stored,
                           const std::string& fields) {
    if (dirFd < 0 || !error.empty()) {
        return false;
    }
    const std::span<const std::uint8_t> bytes(slide.bytes);
    Stored result;
    result.sha256 = Sha256Hex(bytes);
    const std::string safe = korvo::pad::SanitizeSlideName(
        slide.contentName, std::string("slide") + ExtensionOf(slide.mimeType));

    if (names.size() > kMaxRememberedNames) {
        ForgetNames();
    }
    const std::string bytesKey = safe + "/" + result.sha256;
    if (const auto found = fileOfBytes.find(bytesKey); found != fileOfBytes.end()) {
        result.file = found->second;
    } else {
        // Every suffix below nextSuffix has been examined: it holds other bytes.
        int& suffix = nextSuffix.try_emplace(safe, 1).first->second;
        for (;; ++suffix) {
            const std::string name = WithSuffix(safe, suffix);
            const Probe probe = Examine(name, bytes, result.sha256);
            if (probe == Probe::kFailed) {
                return false;
            }
            if (probe == Probe::kSameBytes) {
                result.file = name;
                break;
            }
            if (probe == Probe::kFree) {
                bool taken = false;
                if (!WriteNew(name, bytes, &taken)) {
                    return false;
                }
                if (taken) {
                    names[name] = std::string();
                    continue;
                }
                names[name] = result.sha256;
                result.file = name;
                result.written = true;
                break;
            }
        }
        ++suffix;
        fileOfBytes[bytesKey] = result.file;
    }

    const std::string line = "{\"time\": " + Seconds(ticks) + ", \"file\": " + Json(result.file) +
                             ", \"content_name\": " + Json(slide.contentName) +
                             ", \"mime_type\": " + Json(slide.mimeType) +
                             ", \"bytes\": " + std::to_string(bytes.size()) + ", \"sha256\": \"" +
                             result.sha256 + "\"" + fields + "}\n";
    if (!WriteAll(logFd, reinterpret_cast<const std::uint8_t*>(line.data()), line.size())) {
        return Fail("cannot write " + path + "/" + kLogName, errno);
    }
    if (stored != nullptr) {
        *stored = std::move(result);
    }
    return true;
}

// --- PadOutputs -------------------------------------------------------------------------------

PadOutputs::PadOutputs(PadSettings settings) : settings(std::move(settings)) {}

bool PadOutputs::Fail(const std::string& message) {
    if (error.empty()) {
        error = message;
    }
    return false;
}

bool PadOutputs::Begin() {
    begun = true;
    // The label file is emptied only once the slide directory is there: a run that cannot make
    // one of its outputs destroys none.
    if (!settings.dlsPath.empty() && !dls.OpenKeeping(settings.dlsPath)) {
        return Fail(dls.Error());
    }
    if (!settings.slidesDir.empty() && !slides.Open(settings.slidesDir)) {
        dls.Discard();
        return Fail(slides.Error());
    }
    if (!settings.dlsPath.empty() && !dls.Truncate()) {
        return Fail(dls.Error());
    }
    return true;
}

bool PadOutputs::Begin(PadSettings outputs) {
    settings = std::move(outputs);
    return Begin();
}

bool PadOutputs::Reopen(PadSettings outputs) {
    if (!error.empty()) {
        return false;
    }
    if (dls.IsOpen() && !dls.Close()) {
        return Fail(dls.Error());
    }
    if (!slides.Close()) {
        return Fail(slides.Error());
    }
    settings = std::move(outputs);
    if (!Begin()) {
        return false;
    }
    if (anyLabelWritten && dls.IsOpen()) {
        const std::string line =
            WithTimes(LabelLine(samples * kSuperFrameTicks, lastWritten)) + "\n";
        if (!dls.Write({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}) ||
            !dls.Flush()) {
            return Fail(dls.Error());
        }
    }
    return true;
}

std::string PadOutputs::WithTimes(std::string line) const {
    if (settings.timeFields && !line.empty() && line.back() == '}') {
        line.insert(line.size() - 1, settings.timeFields());
    }
    return line;
}

std::int64_t PadOutputs::TicksOf(std::int64_t accessUnit) const {
    const std::int64_t within = accessUnit - sampleFirstUnit;
    if (sampleUnits <= 0 || within < 0 || within >= sampleUnits) {
        return sampleStart;
    }
    return sampleStart + within * (kSuperFrameTicks / sampleUnits);
}

bool PadOutputs::Write(std::span<const std::uint8_t> sample,
                       std::span<const std::int32_t> unitLengths) {
    if (!error.empty()) {
        return false;
    }
    if (sample.empty()) {
        return true;
    }
    sampleStart = samples * kSuperFrameTicks;
    sampleFirstUnit = decoder.Stats().accessUnits;
    ++samples;
    sampleUnits = static_cast<std::int64_t>(unitLengths.size());
    if (!ForEachAccessUnit(sample, unitLengths, [this](std::span<const std::uint8_t> unit) {
            decoder.PushAccessUnit(unit);
        })) {
        sampleUnits = 0;
        decoder.Discontinuity();
    }
    return Deliver();
}

bool PadOutputs::WriteMpegFrame(std::span<const std::uint8_t> frame, int scfCrcBytes,
                                std::int64_t frameTicks) {
    if (!error.empty()) {
        return false;
    }
    // One unit per "sample": the frame's events take its start time.
    sampleStart = mpegTicks;
    mpegTicks += frameTicks;
    sampleFirstUnit = decoder.Stats().accessUnits;
    sampleUnits = 1;
    ++samples;
    decoder.PushMpegFrame(frame, scfCrcBytes);
    return Deliver();
}

void PadOutputs::SuperFramesLost() {
    if (samples > 0) {
        decoder.Discontinuity();
    }
}

bool PadOutputs::Finish() {
    if (finished) {
        return error.empty();
    }
    finished = true;
    if (begun) {
        decoder.Finish();
        Deliver();
    }
    if (dls.IsOpen() && !dls.Close()) {
        Fail(dls.Error());
    }
    if (!slides.Close()) {
        Fail(slides.Error());
    }
    return error.empty();
}

bool PadOutputs::TakeLabelChange(std::string& text) {
    std::lock_guard<std::mutex> guard(labelLock);
    if (!labelChanged) {
        return false;
    }
    labelChanged = false;
    text = labelText;
    return true;
}

bool PadOutputs::WriteLabel(std::int64_t ticks, const DynamicLabel& label) {
    if (anyLabelWritten && label.text == lastWritten.text && label.tags == lastWritten.tags) {
        return true;  // the line would say nothing new
    }
    anyLabelWritten = true;
    lastWritten = label;
    {
        std::lock_guard<std::mutex> guard(labelLock);
        labelText = label.text;
        labelChanged = true;
    }
    if (!dls.IsOpen()) {
        return true;
    }
    const std::string line = WithTimes(LabelLine(ticks, label)) + "\n";
    // Flushed line by line, so that a reader following the file sees each change as it comes.
    if (!dls.Write(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())) ||
        !dls.Flush()) {
        return Fail(dls.Error());
    }
    return true;
}

bool PadOutputs::Deliver() {
    for (korvo::pad::PadEvent& event : decoder.TakeEvents()) {
        const std::int64_t ticks = TicksOf(event.accessUnit);
        if (const auto* change = std::get_if<korvo::pad::LabelChange>(&event.what)) {
            if (!WriteLabel(ticks, change->label)) {
                return false;
            }
        } else if (const auto* slide = std::get_if<SlideComplete>(&event.what)) {
            if (slides.IsOpen() &&
                !slides.Store(ticks, *slide, nullptr,
                              settings.timeFields ? settings.timeFields() : std::string())) {
                return Fail(slides.Error());
            }
        }
    }
    return error.empty();
}

}  // namespace korvo::host
