#include "tests/rf/source/rtl_tcp_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace korvo::rf::testing {

RtlTcpTestServer::RtlTcpTestServer(std::vector<std::uint8_t> samples, int connections,
                                   std::vector<std::uint8_t> header, bool holdOpen)
    : samples_(std::move(samples)),
      header_(std::move(header)),
      connections_(connections),
      holdOpen_(holdOpen) {
    if (header_.empty()) {
        // "RTL0", tuner type 5 (R820T), 29 gains.
        header_ = {'R', 'T', 'L', '0', 0, 0, 0, 5, 0, 0, 0, 29};
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Serve(); });
}

RtlTcpTestServer::~RtlTcpTestServer() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(listener_);
    ::close(wake_);
}

std::vector<RtlTcpCommand> RtlTcpTestServer::WaitForCommands(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return commands_.size() >= count || done_; });
    return commands_;
}

void RtlTcpTestServer::Serve() {
    const auto finish = [this] {
        std::lock_guard lock(mutex_);
        done_ = true;
        changed_.notify_all();
    };
    for (int served = 0; served < connections_; ++served) {
        pollfd accept[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(accept, 2, -1) <= 0 || (accept[1].revents & POLLIN) != 0) {
            break;
        }
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            break;
        }
        std::vector<std::uint8_t> out = header_;
        out.insert(out.end(), samples_.begin(), samples_.end());
        std::size_t sent = 0;
        std::vector<std::uint8_t> in;
        bool clientOpen = true;
        bool stop = false;
        // Send everything while taking commands as they come; then wait for the client to
        // close, so that no unread command turns the close into a reset.
        while (clientOpen && !stop) {
            pollfd fds[2] = {
                {client, static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0},
                {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN) != 0) {
                stop = true;
                break;
            }
            if ((fds[0].revents & POLLOUT) != 0) {
                const ssize_t n =
                    ::send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(n);
                if (sent == out.size() && !holdOpen_) {
                    ::shutdown(client, SHUT_WR);
                }
            }
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                std::uint8_t buffer[256];
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    clientOpen = false;
                    break;
                }
                in.insert(in.end(), buffer, buffer + n);
                std::lock_guard lock(mutex_);
                while (in.size() >= 5) {
                    commands_.push_back({in[0], (static_cast<std::uint32_t>(in[1]) << 24) |
                                                    (in[2] << 16) | (in[3] << 8) | in[4]});
                    in.erase(in.begin(), in.begin() + 5);
                }
                changed_.notify_all();
            }
        }
        ::close(client);
        if (stop) {
            break;
        }
    }
    finish();
}

}  // namespace korvo::rf::testing
