#include "input/transport/byte_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace korvo::input {
namespace {

constexpr std::size_t kAlign = 64;
constexpr std::size_t kBlock = 128 * 1024;
constexpr std::size_t kInitialCapacity = 4 * kBlock;

constexpr std::size_t RoundUp(std::size_t n, std::size_t to) {
    return (n + to - 1) / to * to;
}

std::uint8_t* AllocateAligned(std::size_t bytes) {
    return static_cast<std::uint8_t*>(std::aligned_alloc(kAlign, RoundUp(bytes, kAlign)));
}

}  // namespace

void ByteReader::AlignedFree::operator()(std::uint8_t* p) const {
    std::free(p);
}

ByteReader::ByteReader(std::vector<std::uint8_t> bytes)
    : memory_(true), storage_(std::move(bytes)) {
    data_ = storage_.data();
    available_ = storage_.size();
    size_ = static_cast<std::int64_t>(storage_.size());
    bytesRead_ = size_;
}

ByteReader::ByteReader(std::FILE* file, std::int64_t size, bool seekable)
    : buffer_(AllocateAligned(kInitialCapacity)), file_(file), seekable_(seekable), size_(size) {
    capacity_ = buffer_ ? kInitialCapacity : 0;
    failed_ = !buffer_;
    eof_ = !buffer_;
    data_ = buffer_.get();
}

ByteReader::ByteReader(std::unique_ptr<ByteTransport> transport)
    : buffer_(AllocateAligned(kInitialCapacity)), transport_(std::move(transport)) {
    capacity_ = buffer_ ? kInitialCapacity : 0;
    failed_ = !buffer_;
    eof_ = !buffer_;
    data_ = buffer_.get();
}

ByteReader::~ByteReader() {
    if (file_ != nullptr && file_ != stdin) {
        std::fclose(file_);
    }
}

// Makes room for `want` more bytes after the window. When the buffer's end is near, the bytes still
// needed (from the mark, if any) move to the front, placed so that they end on a 64-byte boundary,
// which is where the next read lands; the buffer grows only when one request is larger than it, so
// that in steady state nothing is allocated.
bool ByteReader::Reserve(std::size_t want) {
    const std::size_t end = start_ + available_;
    if (capacity_ - end >= want) {
        return true;
    }
    const std::size_t keep = marked_ ? markStart_ : start_;  // first byte still needed
    const std::size_t kept = end - keep;
    const std::size_t pad = RoundUp(kept, kAlign) - kept;
    const std::size_t needed = pad + kept + want;
    if (needed > capacity_) {
        std::size_t capacity = std::max(capacity_, kInitialCapacity);
        while (capacity < needed) {
            capacity *= 2;
        }
        std::uint8_t* fresh = AllocateAligned(capacity);
        if (fresh == nullptr) {
            return false;
        }
        if (kept > 0) {
            std::memcpy(fresh + pad, buffer_.get() + keep, kept);
        }
        buffer_.reset(fresh);
        capacity_ = capacity;
    } else if (kept > 0 && keep != pad) {
        std::memmove(buffer_.get() + pad, buffer_.get() + keep, kept);
    }
    start_ = start_ - keep + pad;
    markStart_ = marked_ ? pad : markStart_;
    data_ = buffer_.get() + start_;
    return true;
}

bool ByteReader::Fill(std::size_t count) {
    if (available_ >= count) {
        return true;
    }
    if (memory_ || (file_ == nullptr && !transport_) || eof_) {
        return false;
    }
    // A whole block at least, and a multiple of 64 bytes, so that the next read lands aligned too.
    const std::size_t want = RoundUp(std::max(kBlock, count - available_), kAlign);
    if (!Reserve(want)) {
        failed_ = true;
        eof_ = true;
        return false;
    }
    timedOut_ = false;
    if (transport_) {
        while (available_ < count && !eof_ && !timedOut_) {
            const std::size_t end = start_ + available_;
            PullFromTransport(end, std::min(capacity_ - end, want));
        }
        return available_ >= count;
    }
    const int fd = fileno(file_);
    while (available_ < count && !eof_) {
        const std::size_t end = start_ + available_;
        const std::size_t ask = std::min(capacity_ - end, want);
        const ssize_t got = ::read(fd, buffer_.get() + end, ask);
        if (got <= 0) {
            failed_ = got < 0;  // EINTR included: a signal stops the reading
            eof_ = true;
            break;
        }
        available_ += static_cast<std::size_t>(got);
        bytesRead_ += got;
    }
    return available_ >= count;
}

void ByteReader::PullFromTransport(std::size_t end, std::size_t ask) {
    const TransportRead r = transport_->Read(std::span(buffer_.get() + end, ask));
    switch (r.status) {
        case TransportStatus::kData:
            available_ += r.bytes;
            bytesRead_ += static_cast<std::int64_t>(r.bytes);
            break;
        case TransportStatus::kTimeout:
            timedOut_ = true;
            break;
        case TransportStatus::kEnd:
            eof_ = true;
            break;
        case TransportStatus::kInterrupted:  // as for a descriptor: a signal stops the reading
        case TransportStatus::kError:
            failed_ = true;
            eof_ = true;
            break;
    }
}

void ByteReader::Consume(std::size_t count) {
    count = std::min(count, available_);
    data_ += count;
    available_ -= count;
    position_ += static_cast<std::int64_t>(count);
    if (!memory_) {
        start_ += count;
        if (available_ == 0 && !marked_) {
            start_ = 0;
            data_ = buffer_.get();
        }
    }
}

void ByteReader::SetMark() {
    marked_ = true;
    markStart_ = memory_ ? static_cast<std::size_t>(data_ - storage_.data()) : start_;
    markPosition_ = position_;
}

void ByteReader::ReturnToMark() {
    if (!marked_) {
        return;
    }
    const std::size_t back = static_cast<std::size_t>(position_ - markPosition_);
    data_ -= back;
    available_ += back;
    position_ = markPosition_;
    if (!memory_) {
        start_ = markStart_;
    }
}

void ByteReader::ClearMark() {
    marked_ = false;
}

bool ByteReader::Rewind() {
    marked_ = false;
    if (memory_) {
        data_ = storage_.data();
        available_ = storage_.size();
        position_ = 0;
        return true;
    }
    if (!seekable_ || file_ == nullptr || !buffer_ || ::lseek(fileno(file_), 0, SEEK_SET) != 0) {
        return false;
    }
    eof_ = false;
    failed_ = false;
    start_ = 0;
    available_ = 0;
    data_ = buffer_.get();
    position_ = 0;
    return true;
}

}  // namespace korvo::input
