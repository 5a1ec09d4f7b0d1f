#pragma once
// Where a ByteReader's bytes come from when they are neither in memory nor in a seekable file: a
// pipe or stdin read as the bytes arrive, a TCP connection, UDP datagrams back to back.
//
//   transport --Read()--> whatever has arrived (1 .. into.size() bytes) --> ByteReader window
//
// A transport never waits to fill its buffer: Read returns as soon as any byte is there, so a
// stream fed at real time reaches the reader as it comes. It waits without limit unless a deadline
// is set, and a signal that interrupts the wait is reported (kInterrupted), never retried, so that
// the host can stop.
//
// Threading: one thread at a time.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace korvo::input {

using TransportClock = std::chrono::steady_clock;

enum class TransportStatus {
    kData,         // `bytes` (at least 1) were read
    kEnd,          // the input ended: end of file, or the peer closed for good
    kTimeout,      // the deadline passed before a byte arrived; reading may go on afterwards
    kInterrupted,  // a signal arrived while waiting (EINTR)
    kError,        // reading failed; Error() says why
};

struct TransportRead {
    TransportStatus status = TransportStatus::kEnd;
    std::size_t bytes = 0;
};

// What a transport counts besides bytes; zero where it does not apply.
struct TransportCounters {
    std::int64_t reconnects = 0;          // TCP: connections made again after one was lost
    std::int64_t datagrams = 0;           // UDP: datagrams received
    std::int64_t truncatedDatagrams = 0;  // UDP: datagrams larger than the receive buffer
};

// Ends the waits of every transport, from now on (async-signal-safe): a host's stop-signal
// handler calls it. A signal interrupts only a wait that is under way on the thread it was
// delivered to; one that came a moment before the wait began, or on another thread, would leave
// that wait blocked for ever. So transports wait in slices of at most 100 ms and give
// kInterrupted once this has been called.
void InterruptTransportWaits();
// Whether InterruptTransportWaits was called.
bool TransportWaitsInterrupted();
// Ends the waits of the transports read on the calling thread, as InterruptTransportWaits ends
// every one, once `*flag` is true (looked at in each slice of a wait); null: no such flag. For a
// reading thread that another thread may stop while it waits for the input.
void InterruptTransportWaitsOnThisThreadWhen(const std::atomic<bool>* flag);
// poll(2), but in slices of at most 100 ms, returning -1 with errno EINTR once the waits are
// interrupted, for every thread or for this one (also before waiting at all). `timeoutMs` < 0 waits
// without limit.
int PollUntilInterrupted(pollfd* fds, unsigned long count, int timeoutMs);

class ByteTransport {
  public:
    virtual ~ByteTransport() = default;

    // Reads what has arrived, at most into.size() bytes (into.size() > 0), waiting for at least
    // one byte, the end, the deadline or a signal.
    virtual TransportRead Read(std::span<std::uint8_t> into) = 0;

    // From now on Read gives kTimeout instead of waiting past `deadline`; nullopt waits without
    // limit again.
    void SetDeadline(std::optional<TransportClock::time_point> deadline) { deadline_ = deadline; }

    virtual TransportCounters Counters() const { return {}; }
    // True where the bytes come in real time, as a broadcast sender sends them: UDP, which has no
    // flow control to send a recording faster by (a pipe, stdin or a TCP server may well do so).
    virtual bool RealTime() const { return false; }
    // Why the last Read gave kError; empty otherwise.
    const std::string& Error() const { return error_; }

  protected:
    // Milliseconds left until the deadline for poll(): -1 without one, 0 once it has passed.
    int PollTimeoutMs() const;
    bool DeadlinePassed() const;

    std::optional<TransportClock::time_point> deadline_;
    std::string error_;
};

// Reads a file descriptor as its bytes arrive: stdin, a FIFO, a character device, or any
// descriptor that read(2) serves. Closes it on destruction when `owned`.
class FdTransport final : public ByteTransport {
  public:
    FdTransport(int fd, bool owned, std::string name);
    ~FdTransport() override;
    FdTransport(const FdTransport&) = delete;
    FdTransport& operator=(const FdTransport&) = delete;

    TransportRead Read(std::span<std::uint8_t> into) override;

  private:
    int fd_;
    bool owned_;
    std::string name_;
};

}  // namespace korvo::input
