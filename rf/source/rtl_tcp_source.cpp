#include "rf/source/rtl_tcp_source.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "rf/source/iq_format.h"

namespace korvo::rf {
namespace {

constexpr int kConnectTimeoutMs = 10000;
constexpr std::size_t kReadBytes = 1 << 18;
constexpr int kFirstRetryMs = 500;
constexpr int kLastRetryMs = 8000;
constexpr int kWaitSliceMs = 100;

std::string SecondsText(int milliseconds) {
    return milliseconds % 1000 == 0 ? std::to_string(milliseconds / 1000)
                                    : std::to_string(milliseconds / 1000) + "." +
                                          std::to_string(milliseconds % 1000 / 100);
}

bool SendAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool SendCommand(int fd, std::uint8_t code, std::uint32_t parameter) {
    const std::uint8_t command[rtl_tcp::kCommandBytes] = {
        code, static_cast<std::uint8_t>(parameter >> 24),
        static_cast<std::uint8_t>(parameter >> 16), static_cast<std::uint8_t>(parameter >> 8),
        static_cast<std::uint8_t>(parameter)};
    return SendAll(fd, command, sizeof command);
}

std::uint32_t BigEndian32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

}  // namespace

bool ParseRtlTcpAddress(const std::string& text, RtlTcpAddress* address, std::string* error) {
    const std::string scheme = kRtlTcpScheme;
    std::string lower = text.substr(0, scheme.size());
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto fail = [&] {
        *error = "invalid address " + text + " (rtl-tcp://HOST:PORT, an IPv6 host in brackets)";
        return false;
    };
    if (lower != scheme) {
        return fail();
    }
    std::string rest = text.substr(scheme.size());
    std::string host;
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            return fail();
        }
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        const auto colon = rest.rfind(':');
        if (colon == std::string::npos || rest.find(':') != colon) {
            return fail();
        }
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.empty() || host.size() > 253 || port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(port) < 1 || std::stoi(port) > 65535) {
        return fail();
    }
    address->host = host;
    address->port = port;
    return true;
}

std::unique_ptr<RtlTcpSource> RtlTcpSource::Open(const std::string& text,
                                                 const TunerOptions& options, std::string* error) {
    RtlTcpAddress address;
    if (!ParseRtlTcpAddress(text, &address, error)) {
        return nullptr;
    }
    std::unique_ptr<RtlTcpSource> source(new RtlTcpSource(text, address, options));
    if (source->wake_ < 0) {
        *error = "cannot connect to " + text + ": " + std::strerror(errno);
        return nullptr;
    }
    std::string reason;
    if (!source->Connect(&reason)) {
        *error = reason;
        return nullptr;
    }
    return source;
}

RtlTcpSource::RtlTcpSource(std::string name, RtlTcpAddress address, const TunerOptions& options)
    : name_(std::move(name)),
      address_(std::move(address)),
      options_(options),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      bytes_(kReadBytes) {}

RtlTcpSource::~RtlTcpSource() {
    if (socket_ >= 0) {
        ::close(socket_);
    }
    if (wake_ >= 0) {
        ::close(wake_);
    }
}

void RtlTcpSource::Stop() {
    stopped_.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

// Waits for `milliseconds` or a stop; false once stopped.
bool RtlTcpSource::WaitStoppable(int milliseconds) {
    pollfd wake{wake_, POLLIN, 0};
    while (::poll(&wake, 1, milliseconds) < 0 && errno == EINTR) {
    }
    return !stopped_.load();
}

bool RtlTcpSource::Connect(std::string* reason) {
    const std::string prefix = "cannot connect to " + name_ + ": ";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(address_.host.c_str(), address_.port.c_str(), &hints, &found);
        rc != 0) {
        *reason = prefix + ::gai_strerror(rc);
        return false;
    }
    std::string lastError = "no address";
    int fd = -1;
    for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                      ai->ai_protocol);
        if (fd < 0) {
            lastError = std::strerror(errno);
            continue;
        }
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
            lastError = std::strerror(errno);
            ::close(fd);
            fd = -1;
            continue;
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_, POLLIN, 0}};
        int ready;
        while ((ready = ::poll(fds, 2, kConnectTimeoutMs)) < 0 && errno == EINTR) {
        }
        int soError = 0;
        socklen_t length = sizeof soError;
        if (ready <= 0 || stopped_.load() ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0 || soError != 0) {
            lastError = ready == 0        ? "timed out"
                        : stopped_.load() ? "stopped"
                                          : std::strerror(soError);
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        *reason = prefix + lastError;
        return false;
    }
    // The header, within the connection timeout.
    std::uint8_t header[rtl_tcp::kHeaderBytes];
    std::size_t have = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    while (have < sizeof header) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(std::max<long>(left, 0)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || stopped_.load()) {
            ::close(fd);
            *reason = ready == 0 ? name_ + " is not an rtl_tcp server (no header within 10 s)"
                                 : prefix + "stopped";
            return false;
        }
        const ssize_t n = ::recv(fd, header + have, sizeof header - have, 0);
        if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) {
            ::close(fd);
            *reason = n == 0 ? prefix + "closed before its header" : prefix + std::strerror(errno);
            return false;
        }
        have += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    if (std::memcmp(header, "RTL0", 4) != 0) {
        ::close(fd);
        *reason = name_ + " is not an rtl_tcp server (no RTL0 header)";
        return false;
    }
    tunerType_ = BigEndian32(header + 4);
    gainCount_ = BigEndian32(header + 8);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const bool sent =
        SendCommand(fd, rtl_tcp::kSetSampleRate,
                    static_cast<std::uint32_t>(options_.sampleRate + 0.5)) &&
        SendCommand(fd, rtl_tcp::kSetFrequency, options_.frequencyHz) &&
        SendCommand(fd, rtl_tcp::kSetFrequencyCorrection,
                    static_cast<std::uint32_t>(options_.ppm)) &&
        SendCommand(fd, rtl_tcp::kSetGainMode, options_.autoGain ? 0 : 1) &&
        (options_.autoGain ||
         SendCommand(fd, rtl_tcp::kSetGain, static_cast<std::uint32_t>(options_.gainTenthsDb))) &&
        SendCommand(fd, rtl_tcp::kSetAgcMode, options_.autoGain ? 1 : 0);
    if (!sent) {
        *reason = prefix + std::strerror(errno);
        ::close(fd);
        return false;
    }
    if (socket_ >= 0) {
        ::close(socket_);
    }
    socket_ = fd;
    held_ = 0;  // a new stream starts on a sample boundary
    return true;
}

bool RtlTcpSource::Reconnect() {
    int waitMs = kFirstRetryMs;
    std::string why = "connection lost";
    while (true) {
        if (options_.report) {
            options_.report(name_ + ": " + why + "; connecting again in " + SecondsText(waitMs) +
                            " s");
        }
        if (!WaitStoppable(waitMs)) {
            return false;
        }
        std::string reason;
        if (Connect(&reason)) {
            ++reconnects_;
            return true;
        }
        if (stopped_.load()) {
            return false;
        }
        why = reason.substr(reason.find(": ") == std::string::npos ? 0 : reason.find(": ") + 2);
        waitMs = std::min(waitMs * 2, kLastRetryMs);
    }
}

SampleReadStatus RtlTcpSource::Read(std::span<Sample> out, std::size_t* got) {
    *got = 0;
    while (true) {
        if (stopped_.load()) {
            return SampleReadStatus::kStopped;
        }
        if (out.empty()) {
            return SampleReadStatus::kOk;
        }
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, kWaitSliceMs);
        if (ready == 0) {
            if (options_.giveUp && options_.giveUp()) {
                return SampleReadStatus::kStopped;
            }
            continue;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            error_ = "cannot read " + name_ + ": " + std::strerror(errno);
            return SampleReadStatus::kError;
        }
        if (stopped_.load()) {
            return SampleReadStatus::kStopped;
        }
        const std::size_t want = std::min(bytes_.size() - held_, out.size() * 2 - held_);
        const ssize_t n = ::recv(socket_, bytes_.data() + held_, std::max<std::size_t>(want, 1), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (n <= 0) {
            const std::string why = n == 0 ? "closed" : std::strerror(errno);
            if (options_.reconnect) {
                // Closed first, so that a server that waits for it can take the next connection.
                ::close(socket_);
                socket_ = -1;
                if (!Reconnect()) {
                    return SampleReadStatus::kStopped;
                }
                continue;
            }
            if (n == 0) {
                return SampleReadStatus::kEnd;
            }
            error_ = "cannot read " + name_ + ": " + why;
            return SampleReadStatus::kError;
        }
        held_ += static_cast<std::size_t>(n);
        const std::size_t count = ConvertIqSamples(
            IqFormat::kU8, std::span<const std::uint8_t>(bytes_.data(), held_), out);
        if (count == 0) {
            continue;
        }
        const std::size_t used = count * 2;
        if (held_ > used) {
            bytes_[0] = bytes_[used];
        }
        held_ -= used;
        *got = count;
        return SampleReadStatus::kOk;
    }
}

}  // namespace korvo::rf
