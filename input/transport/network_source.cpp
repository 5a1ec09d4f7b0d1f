// TCP and UDP over POSIX sockets. Connections are made non-blocking (so that an attempt has a
// time limit) and then read blocking, or through poll when a deadline is set; every wait returns
// on a signal, so that the host can end the run.
#include "input/transport/network_source.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

namespace korvo::input {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstRetryDelay{500};
constexpr milliseconds kLongestRetryDelay{8000};
constexpr int kReceiveBufferBytes = 4 << 20;  // rides out a burst of datagrams, or a stall

std::string Seconds(milliseconds delay) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(delay.count()) / 1000.0);
    return text;
}

struct AddressList {
    addrinfo* list = nullptr;
    ~AddressList() {
        if (list != nullptr) {
            freeaddrinfo(list);
        }
    }
};

// Resolves host and port; on failure the resolver's reason in *reason.
bool Resolve(const std::string& host, const std::string& port, int socketType, bool passive,
             AddressList* out, std::string* reason) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socketType;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    const int rc =
        ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &out->list);
    if (rc != 0) {
        *reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        return false;
    }
    return true;
}

enum class ConnectOutcome { kConnected, kFailed, kInterrupted };

// One attempt at every address the name resolves to, each limited to `timeoutMs`.
ConnectOutcome ConnectOnce(const InputAddress& address, int timeoutMs, int* fd,
                           std::string* reason) {
    AddressList addresses;
    if (!Resolve(address.host, address.port, SOCK_STREAM, false, &addresses, reason)) {
        return ConnectOutcome::kFailed;
    }
    for (const addrinfo* a = addresses.list; a != nullptr; a = a->ai_next) {
        const int s =
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s < 0) {
            *reason = std::strerror(errno);
            continue;
        }
        int err = 0;
        if (::connect(s, a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                pollfd p{s, POLLOUT, 0};
                const int ready = PollUntilInterrupted(&p, 1, timeoutMs);
                if (ready < 0 && errno == EINTR) {
                    ::close(s);
                    return ConnectOutcome::kInterrupted;
                }
                socklen_t length = sizeof err;
                if (ready == 0) {
                    err = ETIMEDOUT;
                } else if (ready < 0 || ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &length) != 0) {
                    err = errno;
                }
            }
        }
        if (err == 0) {
            const int flags = ::fcntl(s, F_GETFL);
            ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
            const int on = 1;
            ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);  // notices a vanished peer
            *fd = s;
            return ConnectOutcome::kConnected;
        }
        *reason = std::strerror(err);
        ::close(s);
    }
    return ConnectOutcome::kFailed;
}

class TcpTransport final : public ByteTransport {
  public:
    TcpTransport(int fd, InputAddress address, TcpOptions options)
        : fd_(fd),
          address_(std::move(address)),
          options_(std::move(options)),
          connected_(fd >= 0) {}
    ~TcpTransport() override { Close(); }
    TcpTransport(const TcpTransport&) = delete;
    TcpTransport& operator=(const TcpTransport&) = delete;

    TransportRead Read(std::span<std::uint8_t> into) override {
        error_.clear();
        for (;;) {
            if (fd_ < 0) {
                const TransportStatus status = Reconnect();
                if (status != TransportStatus::kData) {
                    return {status, 0};
                }
            }
            {
                // Always poll first: a blocking recv could not be ended by
                // InterruptTransportWaits.
                pollfd p{fd_, POLLIN, 0};
                const int ready = PollUntilInterrupted(&p, 1, PollTimeoutMs());
                if (ready == 0) {
                    return {TransportStatus::kTimeout, 0};
                }
                if (ready < 0) {
                    if (errno == EINTR) {
                        return {TransportStatus::kInterrupted, 0};
                    }
                    if (!Lost(std::strerror(errno))) {
                        return {TransportStatus::kError, 0};
                    }
                    continue;
                }
            }
            const ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
            if (n > 0) {
                if (!delivered_) {
                    delivered_ = true;
                    delay_ = kFirstRetryDelay;  // this connection works: start the backoff over
                }
                return {TransportStatus::kData, static_cast<std::size_t>(n)};
            }
            if (n < 0 && errno == EINTR) {
                return {TransportStatus::kInterrupted, 0};
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                continue;
            }
            const bool closed = n == 0;
            if (!Lost(closed ? "the server closed the connection" : std::strerror(errno))) {
                return {closed ? TransportStatus::kEnd : TransportStatus::kError, 0};
            }
        }
    }

    TransportCounters Counters() const override {
        TransportCounters counters;
        counters.reconnects = reconnects_;
        return counters;
    }

    // Made without a connection (the first attempt failed for `reason`): the first Read tries
    // again, as after a lost connection.
    void RetryFirstConnection(const std::string& reason) {
        Schedule("cannot connect to " + address_.text + ": " + reason + "; retrying");
    }

  private:
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    // The connection is gone: true when a reconnect is scheduled, false (Error() set) when the
    // input ends here.
    bool Lost(const std::string& reason) {
        Close();
        if (!options_.reconnect) {
            error_ = address_.text + ": " + reason;
            return false;
        }
        Schedule(address_.text + ": " + reason + "; reconnecting");
        return true;
    }

    void Schedule(const std::string& what) {
        nextAttempt_ = TransportClock::now() + delay_;
        if (options_.report) {
            options_.report(what + " in " + Seconds(delay_));
        }
        delay_ = std::min(2 * delay_, kLongestRetryDelay);
        delivered_ = false;
    }

    // Waits for the next attempt and makes it, until one connects: kData once connected.
    TransportStatus Reconnect() {
        for (;;) {
            const auto now = TransportClock::now();
            if (now < nextAttempt_) {
                if (DeadlinePassed()) {
                    return TransportStatus::kTimeout;
                }
                auto wait = std::chrono::ceil<milliseconds>(nextAttempt_ - now);
                if (deadline_) {
                    wait = std::min(wait, milliseconds(PollTimeoutMs()));
                }
                if (PollUntilInterrupted(nullptr, 0, static_cast<int>(wait.count())) < 0 &&
                    errno == EINTR) {
                    return TransportStatus::kInterrupted;
                }
                continue;
            }
            std::string reason;
            const ConnectOutcome outcome =
                ConnectOnce(address_, options_.connectTimeoutMs, &fd_, &reason);
            if (outcome == ConnectOutcome::kInterrupted) {
                return TransportStatus::kInterrupted;
            }
            if (outcome == ConnectOutcome::kConnected) {
                if (connected_) {
                    ++reconnects_;  // the first connection, made late, is no reconnect
                }
                connected_ = true;
                return TransportStatus::kData;
            }
            Schedule("cannot connect to " + address_.text + ": " + reason + "; retrying");
        }
    }

    int fd_;
    InputAddress address_;
    TcpOptions options_;
    bool delivered_ = false;  // the current connection has delivered bytes
    milliseconds delay_ = kFirstRetryDelay;
    TransportClock::time_point nextAttempt_{};
    std::int64_t reconnects_ = 0;
    bool connected_;  // a connection was made once
};

bool IsMulticast(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return IN_MULTICAST(ntohl(v4->sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        return IN6_IS_ADDR_MULTICAST(&v6->sin6_addr);
    }
    return false;
}

}  // namespace

std::unique_ptr<ByteTransport> ConnectTcp(const InputAddress& address, const TcpOptions& options,
                                          std::string* error) {
    int fd = -1;
    std::string reason;
    const ConnectOutcome outcome = ConnectOnce(address, options.connectTimeoutMs, &fd, &reason);
    if (outcome == ConnectOutcome::kFailed && options.reconnect) {
        // The server may not be up yet: the first Read tries again, as after a lost connection,
        // until it connects or the reader's deadline (the wait for the input) passes.
        auto transport = std::make_unique<TcpTransport>(-1, address, options);
        transport->RetryFirstConnection(reason);
        return transport;
    }
    if (outcome != ConnectOutcome::kConnected) {
        *error = "cannot connect to " + address.text + ": " +
                 (outcome == ConnectOutcome::kInterrupted ? std::string("interrupted") : reason);
        return nullptr;
    }
    return std::make_unique<TcpTransport>(fd, address, options);
}

std::unique_ptr<UdpReceiver> UdpReceiver::Open(const InputAddress& address, std::string* error) {
    const auto fail = [&](const std::string& reason) {
        *error = "cannot open " + address.text + ": " + reason;
        return nullptr;
    };
    AddressList local;
    std::string reason;
    if (!Resolve(address.host, address.port, SOCK_DGRAM, true, &local, &reason)) {
        return fail(reason);
    }
    const addrinfo* a = local.list;
    const bool multicast = IsMulticast(a->ai_addr);
    if (!multicast && (!address.source.empty() || !address.interfaceName.empty())) {
        return fail("a source or an interface applies only to a multicast group");
    }
    unsigned interfaceIndex = 0;
    if (!address.interfaceName.empty()) {
        interfaceIndex = ::if_nametoindex(address.interfaceName.c_str());
        if (interfaceIndex == 0) {
            return fail("no network interface " + address.interfaceName);
        }
    }
    const int fd = ::socket(a->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail(std::strerror(errno));
    }
    std::unique_ptr<UdpReceiver> receiver(new UdpReceiver(fd, address.text));
    const int on = 1;
    const int off = 0;
    // Several receivers may listen to one group on one port.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Past the system's cap (net.core.rmem_max) only where the process may; else up to the cap.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBufferBytes,
                     sizeof kReceiveBufferBytes) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
    }
    if (a->ai_family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // "any" takes IPv4 too
    }
    // Bound to the group itself, the socket gets that group's datagrams and no other's.
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
        return fail(std::strerror(errno));
    }
    if (multicast) {
        const int level = a->ai_family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
        int rc;
        if (address.source.empty()) {
            group_req join{};
            join.gr_interface = interfaceIndex;
            std::memcpy(&join.gr_group, a->ai_addr, a->ai_addrlen);
            rc = ::setsockopt(fd, level, MCAST_JOIN_GROUP, &join, sizeof join);
        } else {
            AddressList sender;
            addrinfo hints{};
            hints.ai_family = a->ai_family;
            hints.ai_socktype = SOCK_DGRAM;
            const int found = ::getaddrinfo(address.source.c_str(), nullptr, &hints, &sender.list);
            if (found != 0) {
                return fail("source " + address.source + ": " + ::gai_strerror(found));
            }
            group_source_req join{};
            join.gsr_interface = interfaceIndex;
            std::memcpy(&join.gsr_group, a->ai_addr, a->ai_addrlen);
            std::memcpy(&join.gsr_source, sender.list->ai_addr, sender.list->ai_addrlen);
            rc = ::setsockopt(fd, level, MCAST_JOIN_SOURCE_GROUP, &join, sizeof join);
        }
        if (rc != 0) {
            return fail(std::string("cannot join the group: ") + std::strerror(errno));
        }
        receiver->joined_ = true;
    }
    return receiver;
}

UdpReceiver::~UdpReceiver() {
    ::close(fd_);  // leaves the group
}

int UdpReceiver::LocalPort() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    return address.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port)
               : ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

DatagramRead UdpReceiver::Receive(std::span<std::uint8_t> buffer) {
    error_.clear();
    for (;;) {
        {
            // Always poll first: a blocking recv could not be ended by InterruptTransportWaits.
            pollfd p{fd_, POLLIN, 0};
            int timeout = -1;
            if (deadline_) {
                const auto left =
                    std::chrono::ceil<milliseconds>(*deadline_ - TransportClock::now());
                timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
            }
            const int ready = PollUntilInterrupted(&p, 1, timeout);
            if (ready == 0) {
                return {TransportStatus::kTimeout, 0, false};
            }
            if (ready < 0) {
                if (errno == EINTR) {
                    return {TransportStatus::kInterrupted, 0, false};
                }
                error_ = name_ + ": " + std::strerror(errno);
                return {TransportStatus::kError, 0, false};
            }
        }
        // MSG_TRUNC: the datagram's own length, also when it did not fit.
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR) {
                return {TransportStatus::kInterrupted, 0, false};
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED) {
                continue;
            }
            error_ = name_ + ": " + std::strerror(errno);
            return {TransportStatus::kError, 0, false};
        }
        if (n == 0) {
            continue;  // an empty datagram carries nothing
        }
        ++counters_.datagrams;
        const bool truncated = static_cast<std::size_t>(n) > buffer.size();
        if (truncated) {
            ++counters_.truncatedDatagrams;
        }
        return {TransportStatus::kData, std::min(static_cast<std::size_t>(n), buffer.size()),
                truncated};
    }
}

DatagramByteTransport::DatagramByteTransport(std::unique_ptr<DatagramSource> source)
    : source_(std::move(source)), datagram_(kMaxDatagramBytes) {}

TransportRead DatagramByteTransport::Read(std::span<std::uint8_t> into) {
    if (held_ == 0) {
        source_->SetDeadline(deadline_);
        const DatagramRead r = source_->Receive(datagram_);
        if (r.status != TransportStatus::kData) {
            error_ = source_->Error();
            return {r.status, 0};
        }
        held_ = r.bytes;
        offset_ = 0;
    }
    const std::size_t n = std::min(into.size(), held_);
    std::memcpy(into.data(), datagram_.data() + offset_, n);
    offset_ += n;
    held_ -= n;
    return {TransportStatus::kData, n};
}

}  // namespace korvo::input
