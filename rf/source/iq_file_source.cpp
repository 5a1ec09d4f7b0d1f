#include "rf/source/iq_file_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvo::rf {
namespace {

// Large enough that read(2) costs nothing beside the conversion, small enough for the cache.
constexpr std::size_t kReadBytes = 1 << 20;

}  // namespace

std::unique_ptr<IqFileSource> IqFileSource::Open(const std::string& path, IqFormat format,
                                                 double sampleRate, std::string* error) {
    if (path == "-") {
        return std::make_unique<IqFileSource>(STDIN_FILENO, false, "stdin", format, sampleRate);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        *error = "cannot open " + path + ": " + std::strerror(EISDIR);
        return nullptr;
    }
    return std::make_unique<IqFileSource>(fd, true, path, format, sampleRate);
}

IqFileSource::IqFileSource(int fd, bool owned, std::string name, IqFormat format, double sampleRate)
    : fd_(fd),
      owned_(owned),
      name_(std::move(name)),
      format_(format),
      sampleRate_(sampleRate),
      bytes_(kReadBytes) {
    struct stat info {};
    live_ = ::fstat(fd_, &info) == 0 && !S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode);
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

IqFileSource::~IqFileSource() {
    if (owned_ && fd_ >= 0) {
        ::close(fd_);
    }
}

SampleReadStatus IqFileSource::Read(std::span<Sample> out, std::size_t* got) {
    *got = 0;
    const std::size_t sampleBytes = BytesPerSample(format_);
    while (true) {
        if (stopped_.load(std::memory_order_relaxed)) {
            return SampleReadStatus::kStopped;
        }
        if (held_ >= sampleBytes && !out.empty()) {
            const std::size_t count =
                ConvertIqSamples(format_, std::span<const std::uint8_t>(bytes_.data(), held_), out);
            const std::size_t used = count * sampleBytes;
            std::memmove(bytes_.data(), bytes_.data() + used, held_ - used);
            held_ -= used;
            *got = count;
            return SampleReadStatus::kOk;
        }
        if (ended_ || out.empty()) {
            return SampleReadStatus::kEnd;
        }
        // Read no more than the caller can take, so that nothing waits in the buffer for long.
        const std::size_t want =
            std::min(bytes_.size() - held_, std::max(out.size() * sampleBytes, sampleBytes));
        const ssize_t n = ::read(fd_, bytes_.data() + held_, want);
        if (n > 0) {
            held_ += static_cast<std::size_t>(n);
        } else if (n == 0) {
            ended_ = true;  // a part sample left in the buffer is dropped
        } else if (errno != EINTR) {
            error_ = "cannot read " + name_ + ": " + std::strerror(errno);
            return SampleReadStatus::kError;
        }
    }
}

}  // namespace korvo::rf
