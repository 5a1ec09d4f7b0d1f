#pragma once
// I/Q samples from an rtl_tcp server: rtl-tcp://HOST:PORT (HOST a name, an IPv4 address or an
// IPv6 address in brackets).
//
// The server opens with a 12-byte dongle header, then sends u8 samples (I, Q interleaved) until
// the connection closes. The client sends 5-byte commands at any time:
//
//   header:   | "RTL0" | tuner type (4, big-endian) | gain count (4, big-endian) |
//   command:  | code (1) | parameter (4, big-endian) |
//             0x01 frequency Hz, 0x02 sample rate Hz, 0x03 gain mode (0 auto, 1 manual),
//             0x04 gain (tenths of a dB), 0x05 frequency correction (ppm), 0x08 AGC (0 off, 1 on)
//
// After the header the client sends, in this order: sample rate, frequency, correction, gain
// mode, the gain when it is manual, and the AGC (on for automatic gain).
//
// Threading: Read on one thread; Stop from any (it wakes a blocked Read at once).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rf/source/sample_source.h"
#include "rf/source/tuner_options.h"

namespace korvo::rf {

inline constexpr char kRtlTcpScheme[] = "rtl-tcp://";

struct RtlTcpAddress {
    std::string host;
    std::string port;
};

// Parses "rtl-tcp://HOST:PORT" (scheme in any case). False, with one line in *error, for a
// missing host or port, a port outside 1..65535, an unclosed bracket.
bool ParseRtlTcpAddress(const std::string& text, RtlTcpAddress* address, std::string* error);

namespace rtl_tcp {
enum Command : std::uint8_t {
    kSetFrequency = 0x01,
    kSetSampleRate = 0x02,
    kSetGainMode = 0x03,
    kSetGain = 0x04,
    kSetFrequencyCorrection = 0x05,
    kSetAgcMode = 0x08,
};
inline constexpr std::size_t kHeaderBytes = 12;
inline constexpr std::size_t kCommandBytes = 5;
}  // namespace rtl_tcp

class RtlTcpSource final : public SampleSource {
  public:
    // Connects, reads the header and sends the tuning. Null on failure, with *error one line:
    // "cannot connect to rtl-tcp://HOST:PORT: REASON" or "rtl-tcp://HOST:PORT is not an
    // rtl_tcp server (no RTL0 header)".
    static std::unique_ptr<RtlTcpSource> Open(const std::string& text, const TunerOptions& options,
                                              std::string* error);
    ~RtlTcpSource() override;
    RtlTcpSource(const RtlTcpSource&) = delete;
    RtlTcpSource& operator=(const RtlTcpSource&) = delete;

    SampleReadStatus Read(std::span<Sample> out, std::size_t* got) override;
    void Stop() override;
    double SampleRate() const override { return options_.sampleRate; }
    bool Live() const override { return true; }
    const std::string& Error() const override { return error_; }

    std::uint32_t TunerType() const { return tunerType_; }
    std::uint32_t GainCount() const { return gainCount_; }
    std::uint64_t Reconnects() const { return reconnects_; }

  private:
    RtlTcpSource(std::string name, RtlTcpAddress address, const TunerOptions& options);
    bool Connect(std::string* reason);
    bool Reconnect();
    bool WaitStoppable(int milliseconds);

    std::string name_;
    RtlTcpAddress address_;
    TunerOptions options_;
    int socket_ = -1;
    int wake_ = -1;  // eventfd that Stop signals
    std::uint32_t tunerType_ = 0;
    std::uint32_t gainCount_ = 0;
    std::uint64_t reconnects_ = 0;
    std::vector<std::uint8_t> bytes_;
    std::size_t held_ = 0;  // 0 or 1: half a sample from the last read
    std::atomic<bool> stopped_{false};
    std::string error_;
};

}  // namespace korvo::rf
