#pragma once
// A small rtl_tcp server for tests: listens on 127.0.0.1 (a free port), and for each of
// `connections` clients sends the 12-byte dongle header, then `samples` (u8 I/Q bytes), then
// closes its side, and records every 5-byte command the client sent until the client closes.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvo::rf::testing {

struct RtlTcpCommand {
    std::uint8_t code;
    std::uint32_t parameter;
    bool operator==(const RtlTcpCommand&) const = default;
};

class RtlTcpTestServer {
  public:
    // `header` replaces the dongle header when not empty (e.g. to send something else); with
    // `holdOpen` the server keeps its side open after the samples, as a live dongle would.
    explicit RtlTcpTestServer(std::vector<std::uint8_t> samples, int connections = 1,
                              std::vector<std::uint8_t> header = {}, bool holdOpen = false);
    ~RtlTcpTestServer();
    RtlTcpTestServer(const RtlTcpTestServer&) = delete;
    RtlTcpTestServer& operator=(const RtlTcpTestServer&) = delete;

    int Port() const { return port_; }
    std::string Address() const { return "rtl-tcp://127.0.0.1:" + std::to_string(port_); }
    // Waits until `count` commands have arrived (or every connection has ended), then returns
    // all that arrived.
    std::vector<RtlTcpCommand> WaitForCommands(std::size_t count);

  private:
    void Serve();

    std::vector<std::uint8_t> samples_;
    std::vector<std::uint8_t> header_;
    int connections_;
    bool holdOpen_;
    int listener_ = -1;
    int wake_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RtlTcpCommand> commands_;
    bool done_ = false;
};

}  // namespace korvo::rf::testing
