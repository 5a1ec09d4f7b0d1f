#pragma once
// The network inputs: a TCP client connection read as a byte stream, and a UDP socket that
// hands over one datagram at a time.
//
//   tcp://HOST:PORT  --> TcpTransport (ByteTransport) --> ByteReader --> ETI-NI / EDI reader
//   udp://...        --> UdpReceiver (DatagramSource) --> a datagram consumer (EDI: one AF
//                                                         packet or PFT fragment each)
//                                    \--> DatagramByteTransport --> ByteReader (the datagrams
//                                                         back to back, e.g. ETI-NI frames)
//
// Every length is bounded: a datagram is received into a buffer of kMaxDatagramBytes and one that
// does not fit is cut there and counted; nothing from the peer sizes a buffer.
//
// Threading: each object is used by one thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "input/transport/byte_transport.h"
#include "input/transport/input_address.h"

namespace korvo::input {

// The largest UDP payload over IPv4 is 65,507 bytes; one buffer of 64 KiB takes any of them.
inline constexpr std::size_t kMaxDatagramBytes = 65536;

struct TcpOptions {
    // When the server closes (or the connection fails) while reading: connect again, after
    // 0.5 s, then 1, 2, 4 and 8 s between attempts; back to 0.5 s once a connection delivered
    // bytes. Without it the input ends when the server closes.
    bool reconnect = false;
    // Told one line (no newline) each time the connection is lost or an attempt fails, with the
    // wait before the next attempt. May be empty.
    std::function<void(const std::string&)> report;
    // How long one connection attempt may take before it counts as failed.
    int connectTimeoutMs = 10000;
};

// Connects to `address` (kind kTcp). Null on failure, with *error set to one line:
// "cannot connect to tcp://HOST:PORT: REASON" (a refused connection, an unknown host, a timeout).
// With options.reconnect a failed first attempt is reported and retried as a lost connection is,
// from the first Read on, until it connects or the transport's deadline passes (kTimeout).
std::unique_ptr<ByteTransport> ConnectTcp(const InputAddress& address, const TcpOptions& options,
                                          std::string* error);

struct DatagramRead {
    TransportStatus status = TransportStatus::kEnd;  // kData with one datagram; never kEnd for UDP
    std::size_t bytes = 0;   // of the datagram in the buffer (empty datagrams are skipped)
    bool truncated = false;  // the datagram was longer than the buffer and was cut
};

// A source of whole datagrams.
class DatagramSource {
  public:
    virtual ~DatagramSource() = default;
    // Waits for the next datagram (or the deadline, or a signal) and copies it into `buffer`.
    virtual DatagramRead Receive(std::span<std::uint8_t> buffer) = 0;
    void SetDeadline(std::optional<TransportClock::time_point> deadline) { deadline_ = deadline; }
    virtual TransportCounters Counters() const { return counters_; }
    const std::string& Error() const { return error_; }

  protected:
    std::optional<TransportClock::time_point> deadline_;
    TransportCounters counters_;
    std::string error_;
};

// A bound UDP socket (kind kUdp): bound to the port on the given address, or on every address;
// when the address is a multicast group, the group is joined (on `interfaceName`, else where the
// routing table says), source-specific when a source is given.
class UdpReceiver final : public DatagramSource {
  public:
    // Null on failure, with *error set to one line: "cannot open udp://...: REASON".
    static std::unique_ptr<UdpReceiver> Open(const InputAddress& address, std::string* error);
    ~UdpReceiver() override;
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    DatagramRead Receive(std::span<std::uint8_t> buffer) override;
    // The local port (useful when the address asked for one that is already known).
    int LocalPort() const;
    bool JoinedGroup() const { return joined_; }

  private:
    UdpReceiver(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    int fd_;
    std::string name_;
    bool joined_ = false;
};

// The datagrams of a DatagramSource as one byte stream, back to back: for formats that a
// datagram boundary does not change (ETI-NI with one frame per datagram, EDI packets and
// fragments as a recording holds them).
class DatagramByteTransport final : public ByteTransport {
  public:
    explicit DatagramByteTransport(std::unique_ptr<DatagramSource> source);
    TransportRead Read(std::span<std::uint8_t> into) override;
    TransportCounters Counters() const override { return source_->Counters(); }
    bool RealTime() const override { return true; }

  private:
    std::unique_ptr<DatagramSource> source_;
    std::vector<std::uint8_t> datagram_;  // kMaxDatagramBytes, allocated once
    std::size_t held_ = 0;                // bytes of the last datagram not yet handed out
    std::size_t offset_ = 0;
};

}  // namespace korvo::input
