#include "host/sinks/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace korvo::host {

OutputFile::~OutputFile() {
    Close();
}

bool OutputFile::Open(const std::string& name) {
    Close();
    path = name;
    error.clear();
    failed = false;
    errorNumber = 0;
    written = 0;
    buffer.clear();
    buffer.reserve(kBufferSize);
    if (name == "-") {
        fd = STDOUT_FILENO;
        ownsFd = false;
    } else {
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            return Fail("cannot create", errno);
        }
        ownsFd = true;
        created = false;
    }
    Classify();
    return true;
}

bool OutputFile::OpenKeeping(const std::string& name) {
    if (name == "-") {
        return Open(name);
    }
    Close();
    path = name;
    error.clear();
    failed = false;
    errorNumber = 0;
    written = 0;
    buffer.clear();
    buffer.reserve(kBufferSize);
    created = false;
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        created = true;
    } else if (errno == EEXIST) {
        fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            // A link to a file not there yet: created through it, as Open does.
            fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        }
    }
    if (fd < 0) {
        return Fail("cannot create", errno);
    }
    ownsFd = true;
    Classify();
    return true;
}

void OutputFile::Classify() {
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    seekable = known && S_ISREG(st.st_mode);
    // Unknown counts as streaming: flushing too often costs time, too rarely a listener's audio.
    streaming = !known || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || ::isatty(fd) != 0;
}

bool OutputFile::Truncate(std::uint64_t size) {
    if (fd < 0 || !seekable) {
        return fd >= 0;
    }
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        return Fail("cannot empty", errno);
    }
    return true;
}

void OutputFile::Discard() {
    buffer.clear();
    if (fd >= 0 && ownsFd) {
        ::close(fd);
        if (created) {
            ::unlink(path.c_str());
        }
    }
    fd = -1;
    ownsFd = false;
    created = false;
}

bool OutputFile::Fail(const char* what, int err) {
    if (!failed) {
        failed = true;
        errorNumber = err;
        error = std::string(what) + " " + (path == "-" ? std::string("stdout") : path) + ": " +
                std::strerror(err);
    }
    return false;
}

bool OutputFile::WriteAll(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Fail("cannot write", errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool OutputFile::Write(std::span<const std::uint8_t> bytes) {
    if (failed || fd < 0) {
        return false;
    }
    written += bytes.size();
    if (buffer.size() + bytes.size() > kBufferSize) {
        if (!Flush()) {
            return false;
        }
        if (bytes.size() >= kBufferSize) {
            return WriteAll(bytes.data(), bytes.size());
        }
    }
    buffer.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
}

bool OutputFile::Flush() {
    if (failed || fd < 0) {
        return false;
    }
    const bool ok = WriteAll(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size());
    buffer.clear();
    return ok;
}

bool OutputFile::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (!seekable || fd < 0) {
        return false;
    }
    if (failed) {
        buffer.clear();
    } else if (!Flush()) {
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Fail("cannot write", errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::uint64_t OutputFile::SizeOnDisk() const {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return 0;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

bool OutputFile::Close() {
    if (fd < 0) {
        return !failed;
    }
    bool ok = Flush();
    if (ownsFd) {
        // A network or quota file system may report a write failure only here.
        if (::close(fd) != 0 && ok) {
            ok = Fail("cannot close", errno);
        }
    }
    fd = -1;
    ownsFd = false;
    return ok && !failed;
}

}  // namespace korvo::host
