#include "input/transport/input_address.h"

#include <gtest/gtest.h>

namespace korvo::input {
namespace {

TEST(InputAddressTest, ParsesEveryForm) {
    struct Case {
        const char* text;
        InputKind kind;
        const char* host;
        const char* port;
        const char* source;
        const char* interfaceName;
    };
    const Case cases[] = {
        {"-", InputKind::kStdin, "", "", "", ""},
        {"recording.eti", InputKind::kFile, "recording.eti", "", "", ""},
        {"dir/tcp:/x", InputKind::kFile, "dir/tcp:/x", "", "", ""},
        {"tcp://mux.example:9000", InputKind::kTcp, "mux.example", "9000", "", ""},
        {"TCP://127.0.0.1:1", InputKind::kTcp, "127.0.0.1", "1", "", ""},
        {"tcp://[::1]:65535", InputKind::kTcp, "::1", "65535", "", ""},
        {"tcp://[fe80::1%eth0]:9000", InputKind::kTcp, "fe80::1%eth0", "9000", "", ""},
        {"udp://:5000", InputKind::kUdp, "", "5000", "", ""},
        {"udp://0.0.0.0:5000", InputKind::kUdp, "0.0.0.0", "5000", "", ""},
        {"udp://239.1.2.3:5000", InputKind::kUdp, "239.1.2.3", "5000", "", ""},
        {"udp://10.0.0.1@239.1.2.3:5000", InputKind::kUdp, "239.1.2.3", "5000", "10.0.0.1", ""},
        {"udp://[2001:db8::1]@[ff3e::1234]:5000", InputKind::kUdp, "ff3e::1234", "5000",
         "2001:db8::1", ""},
        {"udp://239.1.2.3:5000?interface=lo", InputKind::kUdp, "239.1.2.3", "5000", "", "lo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        InputAddress address;
        std::string error;
        ASSERT_TRUE(ParseInputAddress(c.text, &address, &error)) << error;
        EXPECT_EQ(address.kind, c.kind);
        EXPECT_EQ(address.text, c.text);
        EXPECT_EQ(address.host, c.host);
        EXPECT_EQ(address.port, c.port);
        EXPECT_EQ(address.source, c.source);
        EXPECT_EQ(address.interfaceName, c.interfaceName);
    }
}

TEST(InputAddressTest, RefusesMalformedAddressesInOneLineNamingTheForms) {
    const char* const refused[] = {
        "tcp://",
        "tcp://host",              // no port
        "tcp://host:",             // empty port
        "tcp://:9000",             // a server needs a host
        "tcp://host:0",            // port out of range
        "tcp://host:65536",        //
        "tcp://host:90a",          //
        "tcp://::1:9000",          // IPv6 without brackets
        "tcp://[::1:9000",         // unclosed bracket
        "tcp://[::1]9000",         // no colon after the bracket
        "tcp://[host]:9000",       // brackets hold IPv6 only
        "tcp://a@b:9000",          // a source is for UDP groups
        "tcp://ho st:9000",        // no spaces in names
        "tcp://host/path:9000",    //
        "udp://@239.1.2.3:5000",   // empty source
        "udp://1.2.3.4@:5000",     // a source without a group
        "udp://:5000?iface=lo",    // unknown option
        "udp://:5000?interface=",  //
        "udp://:5000?interface=a b",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        InputAddress address;
        std::string error;
        EXPECT_FALSE(ParseInputAddress(text, &address, &error));
        EXPECT_NE(error.find(text), std::string::npos) << error;
        EXPECT_NE(error.find("expected"), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
    // A host longer than any DNS name is refused before anything resolves it.
    InputAddress address;
    std::string error;
    EXPECT_FALSE(ParseInputAddress("tcp://" + std::string(300, 'a') + ":1", &address, &error));
}

}  // namespace
}  // namespace korvo::input
