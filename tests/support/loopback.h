#pragma once
// Senders on the loopback interface for the tests of network inputs: a TCP server that serves
// each connection it accepts from a script and then closes it, a UDP sender, and an endless UDP
// stream on a thread of its own. Every wait is bounded, so that a test that goes wrong fails
// instead of hanging.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace korvo_test {

// A port on 127.0.0.1 that nothing listens on right now (bound once, then released).
inline int FreePort(int type) {
    const int s = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(s);
    return port;
}

// Writes all of `bytes` to a socket; false when the peer went away.
inline bool SendAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes `bytes` in pieces of `pieceBytes` (the last one shorter), as a network delivers them;
// false when the peer went away.
inline bool SendInPieces(int fd, std::span<const std::uint8_t> bytes, std::size_t pieceBytes) {
    for (std::size_t at = 0; at < bytes.size(); at += pieceBytes) {
        if (!SendAll(fd, bytes.subspan(at, std::min(pieceBytes, bytes.size() - at)))) {
            return false;
        }
    }
    return true;
}

// Listens on 127.0.0.1 (on `port`, or on one the system picks for 0); serves up to
// `connections` connections one after another, each with `serve(connectionIndex, fd)`, then
// closes it; refuses connections after the last one. Stops on destruction.
class TcpTestServer {
  public:
    using Serve = std::function<void(int index, int fd)>;

    TcpTestServer(int connections, Serve serve, int port = 0) : serve_(std::move(serve)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener_, 4) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
        thread_ = std::thread([this, connections] {
            for (int i = 0; i < connections && !stop_; ++i) {
                pollfd p{listener_, POLLIN, 0};
                while (!stop_ && ::poll(&p, 1, 50) == 0) {
                }
                if (stop_) {
                    break;
                }
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    break;
                }
                accepted_.fetch_add(1);
                serve_(i, fd);
                ::close(fd);
            }
            // Connections after the last one are refused.
            ::close(listener_);
            listener_ = -1;
        });
    }
    ~TcpTestServer() {
        stop_ = true;
        thread_.join();
        if (listener_ >= 0) {
            ::close(listener_);
        }
    }
    TcpTestServer(const TcpTestServer&) = delete;
    TcpTestServer& operator=(const TcpTestServer&) = delete;

    int Port() const { return port_; }
    std::string Address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    int Accepted() const { return accepted_.load(); }
    // For a serve function that waits: true once the server is being torn down.
    bool Stopping() const { return stop_.load(); }

  private:
    Serve serve_;
    int listener_ = -1;
    int port_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// Sends datagrams to 127.0.0.1 or, with `multicastGroup`, to a group through the loopback
// interface (looped back to local receivers).
class UdpTestSender {
  public:
    explicit UdpTestSender(int port, const std::string& group = "") {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        target_.sin_family = AF_INET;
        target_.sin_port = htons(static_cast<std::uint16_t>(port));
        if (group.empty()) {
            target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        } else {
            ::inet_pton(AF_INET, group.c_str(), &target_.sin_addr);
            in_addr loopback{};
            loopback.s_addr = htonl(INADDR_LOOPBACK);
            ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
            const unsigned char on = 1;
            ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on);
        }
    }
    ~UdpTestSender() { ::close(fd_); }
    UdpTestSender(const UdpTestSender&) = delete;
    UdpTestSender& operator=(const UdpTestSender&) = delete;

    bool Send(std::span<const std::uint8_t> datagram) {
        return ::sendto(fd_, datagram.data(), datagram.size(), 0,
                        reinterpret_cast<const sockaddr*>(&target_),
                        sizeof target_) == static_cast<ssize_t>(datagram.size());
    }

  private:
    int fd_ = -1;
    sockaddr_in target_{};
};

// Serves `bytes` over and over, `pieceBytes` at a time (a whole number of the stream's units, so
// that each round starts on one), until the server goes or the peer does.
inline void ServeOverAndOver(const TcpTestServer& server, int fd,
                             std::span<const std::uint8_t> bytes, std::size_t pieceBytes) {
    for (std::size_t at = 0; !server.Stopping(); at = (at + pieceBytes) % bytes.size()) {
        if (!SendAll(fd, bytes.subspan(at, std::min(pieceBytes, bytes.size() - at)))) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Sends `bytes` as datagrams of `datagramBytes` each (the last one shorter), one every `pause`,
// over and over from construction until destruction, on a thread of its own: an endless live
// stream that a receiver may join whenever it binds the port.
class UdpLoop {
  public:
    UdpLoop(int port, std::span<const std::uint8_t> bytes, std::size_t datagramBytes,
            std::chrono::microseconds pause = std::chrono::microseconds(500))
        : thread_([this, port, bytes, datagramBytes, pause] {
              UdpTestSender udp(port);
              for (std::size_t at = 0; !stop_; at = (at + datagramBytes) % bytes.size()) {
                  udp.Send(bytes.subspan(at, std::min(datagramBytes, bytes.size() - at)));
                  std::this_thread::sleep_for(pause);
              }
          }) {}
    ~UdpLoop() {
        stop_ = true;
        thread_.join();
    }
    UdpLoop(const UdpLoop&) = delete;
    UdpLoop& operator=(const UdpLoop&) = delete;

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// True once something on this host has bound UDP `port` (a receiver under test, here).
inline bool UdpPortBound(int port) {
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", port);
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        if (text.find(hex) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Polls `condition` every 10 ms until it holds or `limit` has passed; its last value.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace korvo_test
