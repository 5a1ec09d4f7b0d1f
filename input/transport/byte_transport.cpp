#include "input/transport/byte_transport.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace korvo::input {

namespace {

std::atomic<bool> waitsInterrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
constexpr int kWaitSliceMs = 100;

}  // namespace

namespace {

thread_local const std::atomic<bool>* threadInterrupt = nullptr;

}  // namespace

void InterruptTransportWaitsOnThisThreadWhen(const std::atomic<bool>* flag) {
    threadInterrupt = flag;
}

void InterruptTransportWaits() {
    waitsInterrupted = true;
}

bool TransportWaitsInterrupted() {
    return waitsInterrupted;
}

int PollUntilInterrupted(pollfd* fds, unsigned long count, int timeoutMs) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (waitsInterrupted ||
            (threadInterrupt != nullptr && threadInterrupt->load(std::memory_order_acquire))) {
            errno = EINTR;
            return -1;
        }
        int slice = kWaitSliceMs;
        if (timeoutMs >= 0) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
            const auto left = static_cast<std::int64_t>(timeoutMs) - spent;
            if (left <= 0 && spent > 0) {
                return 0;
            }
            slice = static_cast<int>(std::clamp<std::int64_t>(left, 0, kWaitSliceMs));
        }
        const int ready = ::poll(fds, static_cast<nfds_t>(count), slice);
        if (ready != 0 || (timeoutMs >= 0 && slice == 0)) {
            return ready;
        }
    }
}

int ByteTransport::PollTimeoutMs() const {
    if (!deadline_) {
        return -1;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - TransportClock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
}

bool ByteTransport::DeadlinePassed() const {
    return deadline_ && TransportClock::now() >= *deadline_;
}

FdTransport::FdTransport(int fd, bool owned, std::string name)
    : fd_(fd), owned_(owned), name_(std::move(name)) {}

FdTransport::~FdTransport() {
    if (owned_ && fd_ >= 0) {
        ::close(fd_);
    }
}

TransportRead FdTransport::Read(std::span<std::uint8_t> into) {
    error_.clear();
    // Always poll first: a blocking read could not be ended by InterruptTransportWaits.
    for (;;) {
        {
            pollfd p{fd_, POLLIN, 0};
            const int ready = PollUntilInterrupted(&p, 1, PollTimeoutMs());
            if (ready < 0) {
                if (errno == EINTR) {
                    return {TransportStatus::kInterrupted, 0};
                }
                error_ = name_ + ": " + std::strerror(errno);
                return {TransportStatus::kError, 0};
            }
            if (ready == 0) {
                return {TransportStatus::kTimeout, 0};
            }
        }
        const ssize_t n = ::read(fd_, into.data(), into.size());
        if (n > 0) {
            return {TransportStatus::kData, static_cast<std::size_t>(n)};
        }
        if (n == 0) {
            return {TransportStatus::kEnd, 0};
        }
        if (errno == EINTR) {
            return {TransportStatus::kInterrupted, 0};
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            continue;
        }
        error_ = name_ + ": " + std::strerror(errno);
        return {TransportStatus::kError, 0};
    }
}

}  // namespace korvo::input
