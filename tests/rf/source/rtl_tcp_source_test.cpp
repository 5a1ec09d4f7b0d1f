#include "rf/source/rtl_tcp_source.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "rf/source/iq_format.h"
#include "tests/rf/source/rtl_tcp_test_server.h"

namespace korvo::rf {
namespace {

using testing::RtlTcpCommand;
using testing::RtlTcpTestServer;

std::vector<std::uint8_t> SampleBytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(2 * count);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
    }
    return bytes;
}

std::vector<Sample> Expected(const std::vector<std::uint8_t>& bytes) {
    std::vector<Sample> samples(bytes.size() / 2);
    ConvertIqSamples(IqFormat::kU8, bytes, samples);
    return samples;
}

// Reads until `want` samples came or the source ends; the last status in *last.
std::vector<Sample> ReadSamples(SampleSource& source, std::size_t want, SampleReadStatus* last) {
    std::vector<Sample> all;
    std::vector<Sample> buffer(3001);  // odd: chunks end inside the server's sends
    std::size_t got = 0;
    while (all.size() < want && (*last = source.Read(buffer, &got)) == SampleReadStatus::kOk) {
        all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    }
    return all;
}

TEST(RtlTcpSourceTest, TunesAndDeliversTheServersSamples) {
    const auto bytes = SampleBytes(200000);
    RtlTcpTestServer server(bytes);
    TunerOptions options;
    options.frequencyHz = *BandIIIChannelFrequency("12C");
    ASSERT_TRUE(ParseGain("32.8", &options));
    options.ppm = -3;
    std::string error;
    auto source = RtlTcpSource::Open(server.Address(), options, &error);
    ASSERT_NE(source, nullptr) << error;
    EXPECT_TRUE(source->Live());
    EXPECT_EQ(source->TunerType(), 5u);
    EXPECT_EQ(source->GainCount(), 29u);
    SampleReadStatus last{};
    const auto all = ReadSamples(*source, SIZE_MAX, &last);
    EXPECT_EQ(last, SampleReadStatus::kEnd);
    EXPECT_TRUE(all == Expected(bytes));
    const std::vector<RtlTcpCommand> expected = {
        {rtl_tcp::kSetSampleRate, 2048000},
        {rtl_tcp::kSetFrequency, 227360000},
        {rtl_tcp::kSetFrequencyCorrection, static_cast<std::uint32_t>(-3)},
        {rtl_tcp::kSetGainMode, 1},
        {rtl_tcp::kSetGain, 328},
        {rtl_tcp::kSetAgcMode, 0},
    };
    EXPECT_EQ(server.WaitForCommands(expected.size()), expected);
}

TEST(RtlTcpSourceTest, AutomaticGainSendsNoGain) {
    RtlTcpTestServer server(SampleBytes(10));
    std::string error;
    auto source = RtlTcpSource::Open(server.Address(), TunerOptions{}, &error);
    ASSERT_NE(source, nullptr) << error;
    const auto commands = server.WaitForCommands(5);
    ASSERT_EQ(commands.size(), 5u);
    EXPECT_EQ(commands[3], (RtlTcpCommand{rtl_tcp::kSetGainMode, 0}));
    EXPECT_EQ(commands[4], (RtlTcpCommand{rtl_tcp::kSetAgcMode, 1}));
}

TEST(RtlTcpSourceTest, ReconnectsAfterTheServerCloses) {
    const auto bytes = SampleBytes(50001);
    RtlTcpTestServer server(bytes, 2);
    TunerOptions options;
    options.reconnect = true;
    std::mutex mutex;
    std::vector<std::string> reports;
    options.report = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        reports.push_back(line);
    };
    std::string error;
    auto source = RtlTcpSource::Open(server.Address(), options, &error);
    ASSERT_NE(source, nullptr) << error;
    SampleReadStatus last{};
    const auto all = ReadSamples(*source, 2 * 50001, &last);
    ASSERT_EQ(all.size(), 2u * 50001);
    const auto once = Expected(bytes);
    EXPECT_TRUE(std::equal(once.begin(), once.end(), all.begin()));
    EXPECT_TRUE(std::equal(once.begin(), once.end(), all.begin() + 50001));
    EXPECT_EQ(source->Reconnects(), 1u);
    EXPECT_EQ(server.WaitForCommands(10).size(), 10u);  // both connections were tuned
    std::lock_guard lock(mutex);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0], server.Address() + ": connection lost; connecting again in 0.5 s");
}

TEST(RtlTcpSourceTest, StopEndsABlockedRead) {
    RtlTcpTestServer server({}, 1, {}, /*holdOpen=*/true);
    std::string error;
    auto source = RtlTcpSource::Open(server.Address(), TunerOptions{}, &error);
    ASSERT_NE(source, nullptr) << error;
    SampleReadStatus status = SampleReadStatus::kOk;
    std::thread reader([&] {
        std::vector<Sample> buffer(16);
        std::size_t got = 0;
        status = source->Read(buffer, &got);  // nothing comes: blocks until the stop
    });
    source->Stop();
    reader.join();
    EXPECT_EQ(status, SampleReadStatus::kStopped);
}

TEST(RtlTcpSourceTest, RefusedNotRtlTcpAndBadAddresses) {
    std::string error;
    {
        RtlTcpTestServer server({}, 1,
                                {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '2', '0', '0'});
        EXPECT_EQ(RtlTcpSource::Open(server.Address(), TunerOptions{}, &error), nullptr);
        EXPECT_EQ(error, server.Address() + " is not an rtl_tcp server (no RTL0 header)");
    }
    int closedPort;
    {
        RtlTcpTestServer server({}, 0);
        closedPort = server.Port();
    }
    const std::string closed = "rtl-tcp://127.0.0.1:" + std::to_string(closedPort);
    EXPECT_EQ(RtlTcpSource::Open(closed, TunerOptions{}, &error), nullptr);
    EXPECT_EQ(error, "cannot connect to " + closed + ": Connection refused");
    for (const char* bad :
         {"rtl-tcp://", "rtl-tcp://host", "rtl-tcp://host:0", "rtl-tcp://host:70000",
          "rtl-tcp://:1234", "rtl-tcp://[::1:1234", "rtl-tcp://a:b:1"}) {
        RtlTcpAddress address;
        EXPECT_FALSE(ParseRtlTcpAddress(bad, &address, &error)) << bad;
        EXPECT_EQ(error, std::string("invalid address ") + bad +
                             " (rtl-tcp://HOST:PORT, an IPv6 host in brackets)");
    }
    RtlTcpAddress address;
    ASSERT_TRUE(ParseRtlTcpAddress("RTL-TCP://[::1]:1234", &address, &error));
    EXPECT_EQ(address.host, "::1");
    EXPECT_EQ(address.port, "1234");
}

}  // namespace
}  // namespace korvo::rf
