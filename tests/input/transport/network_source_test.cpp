// The byte transports and the UDP receiver over loopback, each test with its own sender.
#include "input/transport/network_source.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "input/transport/byte_reader.h"
#include "tests/support/loopback.h"

namespace korvo::input {
namespace {

using Bytes = std::vector<std::uint8_t>;
using korvo_test::FreePort;
using korvo_test::SendAll;
using korvo_test::TcpTestServer;
using korvo_test::UdpTestSender;

InputAddress Address(const std::string& text) {
    InputAddress address;
    std::string error;
    EXPECT_TRUE(ParseInputAddress(text, &address, &error)) << error;
    return address;
}

// Far enough ahead that only a fault reaches it: a bound on every wait, never a measurement.
TransportClock::time_point Soon(int ms = 20000) {
    return TransportClock::now() + std::chrono::milliseconds(ms);
}

Bytes Pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return bytes;
}

// Everything until the end (or a status other than data), read in pieces of `piece` bytes.
Bytes ReadAll(ByteTransport& transport, std::size_t piece, TransportStatus* last) {
    Bytes all;
    Bytes buffer(piece);
    for (;;) {
        const TransportRead r = transport.Read(buffer);
        if (r.status != TransportStatus::kData) {
            *last = r.status;
            return all;
        }
        all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<long>(r.bytes));
    }
}

TEST(TcpTransportTest, HandsOverWhatArrivedWithoutWaitingForMoreAndEndsWhenTheServerCloses) {
    const Bytes first = Pattern(100, 1);
    const Bytes rest = Pattern(5000, 2);
    std::atomic<bool> firstRead{false};
    TcpTestServer server(1, [&](int, int fd) {
        SendAll(fd, first);
        // The rest only once the client has the first part: a reader that waited to fill its
        // buffer would wait here until the deadline.
        korvo_test::WaitFor([&] { return firstRead.load(); });
        SendAll(fd, rest);
    });
    std::string error;
    auto transport = ConnectTcp(Address(server.Address()), {}, &error);
    ASSERT_TRUE(transport) << error;
    transport->SetDeadline(Soon());
    Bytes buffer(64 * 1024);
    Bytes got;
    while (got.size() < first.size()) {
        const TransportRead r = transport->Read(buffer);
        ASSERT_EQ(r.status, TransportStatus::kData);
        got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<long>(r.bytes));
    }
    EXPECT_EQ(got, first);
    firstRead = true;
    TransportStatus last{};
    const Bytes tail = ReadAll(*transport, 333, &last);
    EXPECT_EQ(last, TransportStatus::kEnd);
    EXPECT_EQ(tail, rest);
    EXPECT_EQ(transport->Counters().reconnects, 0);
}

TEST(TcpTransportTest, RefusedConnectionOrUnknownHostIsOneLine) {
    const std::string refused = "tcp://127.0.0.1:" + std::to_string(FreePort(SOCK_STREAM));
    struct Case {
        std::string address;
        std::string reason;
    };
    const Case cases[] = {{refused, "Connection refused"}, {"tcp://no-such-host.invalid:9000", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        std::string error;
        EXPECT_FALSE(ConnectTcp(Address(c.address), {}, &error));
        EXPECT_EQ(error.rfind("cannot connect to " + c.address + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

TEST(TcpTransportTest, ReconnectsAfterTheServerClosesAndCountsEachTime) {
    const Bytes parts[] = {Pattern(1000, 1), Pattern(10, 2), Pattern(3000, 3)};
    TcpTestServer server(3, [&](int index, int fd) { SendAll(fd, parts[index]); });
    std::mutex mutex;
    std::vector<std::string> lines;
    TcpOptions options;
    options.reconnect = true;
    options.report = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    };
    std::string error;
    auto transport = ConnectTcp(Address(server.Address()), options, &error);
    ASSERT_TRUE(transport) << error;
    transport->SetDeadline(Soon());
    Bytes expected;
    for (const Bytes& part : parts) {
        expected.insert(expected.end(), part.begin(), part.end());
    }
    Bytes got;
    Bytes buffer(512);
    while (got.size() < expected.size()) {
        const TransportRead r = transport->Read(buffer);
        ASSERT_EQ(r.status, TransportStatus::kData) << "after " << got.size() << " bytes";
        got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<long>(r.bytes));
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(transport->Counters().reconnects, 2);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        // Each connection delivered bytes, so each wait starts the backoff from 0.5 s again.
        EXPECT_EQ(line,
                  server.Address() + ": the server closed the connection; reconnecting in 0.5 s");
    }
}

TEST(TcpTransportTest, BackoffDoublesWhileTheServerRefusesAndADeadlineEndsTheWait) {
    TcpTestServer server(1, [&](int, int fd) { SendAll(fd, Pattern(10, 1)); });
    std::mutex mutex;
    std::vector<std::string> lines;
    TcpOptions options;
    options.reconnect = true;
    options.report = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    };
    std::string error;
    auto transport = ConnectTcp(Address(server.Address()), options, &error);
    ASSERT_TRUE(transport) << error;
    // The attempts come 0.5, 1.5 and 3.5 s after the close; the deadline stops the waiting
    // between the second and the third.
    transport->SetDeadline(Soon(2500));
    TransportStatus last{};
    EXPECT_EQ(ReadAll(*transport, 64, &last).size(), 10u);
    EXPECT_EQ(last, TransportStatus::kTimeout);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(lines.size(), 3u);
    const std::string refused = "cannot connect to " + server.Address() + ": Connection refused";
    EXPECT_EQ(lines[0],
              server.Address() + ": the server closed the connection; reconnecting in 0.5 s");
    EXPECT_EQ(lines[1], refused + "; retrying in 1 s");
    EXPECT_EQ(lines[2], refused + "; retrying in 2 s");
    EXPECT_EQ(transport->Counters().reconnects, 0);
}

TEST(TcpTransportTest, DeadlineGivesTimeoutAndReadingGoesOnAfterIt) {
    std::atomic<bool> send{false};
    TcpTestServer server(1, [&](int, int fd) {
        korvo_test::WaitFor([&] { return send.load(); });
        SendAll(fd, Pattern(10, 1));
    });
    std::string error;
    auto transport = ConnectTcp(Address(server.Address()), {}, &error);
    ASSERT_TRUE(transport) << error;
    Bytes buffer(64);
    transport->SetDeadline(TransportClock::now());
    EXPECT_EQ(transport->Read(buffer).status, TransportStatus::kTimeout);
    send = true;
    transport->SetDeadline(Soon());
    const TransportRead r = transport->Read(buffer);
    EXPECT_EQ(r.status, TransportStatus::kData);
    EXPECT_EQ(r.bytes, 10u);
}

extern "C" void IgnoreSignal(int) {}

TEST(FdTransportTest, ReadsAPipeAsItComesAndReportsTimeoutInterruptAndEnd) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    FdTransport transport(fds[0], true, "pipe");
    Bytes buffer(4096);
    const Bytes sent = Pattern(10, 9);
    ASSERT_EQ(::write(fds[1], sent.data(), sent.size()), 10);
    transport.SetDeadline(Soon());
    TransportRead r = transport.Read(buffer);
    ASSERT_EQ(r.status, TransportStatus::kData);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(r.bytes)), sent);

    transport.SetDeadline(TransportClock::now());
    EXPECT_EQ(transport.Read(buffer).status, TransportStatus::kTimeout);

    // A signal ends a blocking read, so that a host can stop a stalled input.
    struct sigaction action {};
    struct sigaction saved {};
    action.sa_handler = IgnoreSignal;
    sigaction(SIGUSR1, &action, &saved);
    transport.SetDeadline(Soon());
    const pthread_t reader = pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        while (!done) {
            pthread_kill(reader, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    EXPECT_EQ(transport.Read(buffer).status, TransportStatus::kInterrupted);
    done = true;
    interrupter.join();
    sigaction(SIGUSR1, &saved, nullptr);

    ::close(fds[1]);
    EXPECT_EQ(transport.Read(buffer).status, TransportStatus::kEnd);
}

// A stop that comes while the reading thread is not yet waiting, or on another thread, must still
// end the wait: InterruptTransportWaits ends every wait, also one without a deadline. The flag
// stays set for the process, so the check runs in a child of its own.
TEST(FdTransportTest, InterruptedWaitsEndAlsoWithoutASignalOnTheReadingThread) {
    EXPECT_EXIT(
        {
            int fds[2];
            if (::pipe(fds) != 0) {
                std::_Exit(2);
            }
            FdTransport transport(fds[0], true, "pipe");
            Bytes buffer(64);
            std::thread stopper([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                InterruptTransportWaits();
            });
            const TransportStatus status = transport.Read(buffer).status;  // no deadline
            stopper.join();
            // And a wait that begins after the stop returns at once.
            const bool again = transport.Read(buffer).status == TransportStatus::kInterrupted;
            std::_Exit(status == TransportStatus::kInterrupted && again ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(UdpReceiverTest, DeliversWholeDatagramsAndCountsTheOnesCut) {
    const int port = FreePort(SOCK_DGRAM);
    std::string error;
    auto receiver = UdpReceiver::Open(Address("udp://127.0.0.1:" + std::to_string(port)), &error);
    ASSERT_TRUE(receiver) << error;
    EXPECT_FALSE(receiver->JoinedGroup());
    EXPECT_EQ(receiver->LocalPort(), port);
    receiver->SetDeadline(Soon());
    UdpTestSender sender(port);
    const Bytes datagrams[] = {Pattern(6144, 1), Pattern(1, 2), Pattern(1400, 3)};
    for (const Bytes& d : datagrams) {
        ASSERT_TRUE(sender.Send(d));
    }
    Bytes buffer(kMaxDatagramBytes);
    for (const Bytes& d : datagrams) {
        const DatagramRead r = receiver->Receive(buffer);
        ASSERT_EQ(r.status, TransportStatus::kData);
        EXPECT_FALSE(r.truncated);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(r.bytes)), d);
    }
    ASSERT_TRUE(sender.Send(Pattern(100, 4)));
    Bytes small(10);
    const DatagramRead cut = receiver->Receive(small);
    EXPECT_EQ(cut.status, TransportStatus::kData);
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(cut.bytes, 10u);
    EXPECT_EQ(receiver->Counters().datagrams, 4);
    EXPECT_EQ(receiver->Counters().truncatedDatagrams, 1);
    receiver->SetDeadline(TransportClock::now());
    EXPECT_EQ(receiver->Receive(buffer).status, TransportStatus::kTimeout);
}

TEST(UdpReceiverTest, DatagramsReadAsBytesFollowEachOtherBackToBack) {
    const int port = FreePort(SOCK_DGRAM);
    std::string error;
    auto receiver = UdpReceiver::Open(Address("udp://:" + std::to_string(port)), &error);
    ASSERT_TRUE(receiver) << error;
    DatagramByteTransport transport(std::move(receiver));
    transport.SetDeadline(Soon());
    UdpTestSender sender(port);
    Bytes expected;
    for (std::uint8_t i = 0; i < 5; ++i) {
        const Bytes d = Pattern(700 + i, i);
        ASSERT_TRUE(sender.Send(d));
        expected.insert(expected.end(), d.begin(), d.end());
    }
    Bytes got;
    Bytes buffer(256);  // smaller than a datagram: each is handed out in pieces
    while (got.size() < expected.size()) {
        const TransportRead r = transport.Read(buffer);
        ASSERT_EQ(r.status, TransportStatus::kData);
        got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<long>(r.bytes));
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(transport.Counters().datagrams, 5);
}

TEST(UdpReceiverTest, JoinsAMulticastGroupAnySourceOrSourceSpecific) {
    struct Case {
        std::string source;  // in the address, "" for any
        bool delivered;      // the sender is 127.0.0.1
    };
    const Case cases[] = {{"", true}, {"127.0.0.1", true}, {"127.0.0.2", false}};
    int group = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE("source " + c.source);
        const int port = FreePort(SOCK_DGRAM);
        const std::string address = "239.255.77." + std::to_string(group++);
        const std::string text = "udp://" + (c.source.empty() ? "" : c.source + "@") + address +
                                 ":" + std::to_string(port) + "?interface=lo";
        std::string error;
        auto receiver = UdpReceiver::Open(Address(text), &error);
        if (!receiver && error.find("cannot join") != std::string::npos) {
            GTEST_SKIP() << "the kernel refuses multicast on loopback here: " << error;
        }
        ASSERT_TRUE(receiver) << error;
        EXPECT_TRUE(receiver->JoinedGroup());
        UdpTestSender sender(port, address);
        const Bytes d = Pattern(500, 5);
        ASSERT_TRUE(sender.Send(d));
        Bytes buffer(kMaxDatagramBytes);
        // A datagram from another source never arrives; the short wait bounds the look.
        receiver->SetDeadline(c.delivered ? Soon() : Soon(300));
        const DatagramRead r = receiver->Receive(buffer);
        if (c.delivered) {
            ASSERT_EQ(r.status, TransportStatus::kData);
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(r.bytes)), d);
        } else {
            EXPECT_EQ(r.status, TransportStatus::kTimeout);
        }
    }
}

TEST(UdpReceiverTest, OpenErrorsAreOneLine) {
    const std::string port = std::to_string(FreePort(SOCK_DGRAM));
    struct Case {
        std::string address;
        std::string reason;
    };
    const Case cases[] = {
        {"udp://127.0.0.1:" + port + "?interface=lo", "only to a multicast group"},
        {"udp://127.0.0.2@127.0.0.1:" + port, "only to a multicast group"},
        {"udp://239.255.77.9:" + port + "?interface=nosuchif0", "no network interface nosuchif0"},
        {"udp://192.0.2.123:" + port, "Cannot assign requested address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        std::string error;
        EXPECT_FALSE(UdpReceiver::Open(Address(c.address), &error));
        EXPECT_EQ(error.rfind("cannot open " + c.address + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST(ByteReaderOverTransportTest, FillStopsAtTheDeadlineWithoutEndingTheInput) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto owned = std::make_unique<FdTransport>(fds[0], true, "pipe");
    FdTransport* transport = owned.get();
    ByteReader reader(std::move(owned));
    EXPECT_FALSE(reader.CanRewind());
    const Bytes sent = Pattern(100, 1);
    ASSERT_EQ(::write(fds[1], sent.data(), 60), 60);
    transport->SetDeadline(Soon(50));
    EXPECT_FALSE(reader.Fill(100));  // only 60 there when the deadline passes
    EXPECT_EQ(reader.Available(), 60u);
    EXPECT_FALSE(reader.Failed());
    ASSERT_EQ(::write(fds[1], sent.data() + 60, 40), 40);
    transport->SetDeadline(Soon());
    ASSERT_TRUE(reader.Fill(100));
    EXPECT_EQ(Bytes(reader.Data(), reader.Data() + 100), sent);
    ::close(fds[1]);
    EXPECT_FALSE(reader.Fill(101));
    EXPECT_FALSE(reader.Failed());
    EXPECT_EQ(reader.BytesRead(), 100);
}

}  // namespace
}  // namespace korvo::input
