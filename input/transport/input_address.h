#pragma once
// What an INPUT on the command line names:
//
//   PATH                          a file (or a FIFO, a device)
//   -                             stdin
//   tcp://HOST:PORT               a TCP connection to a server (HOST a name or an address)
//   udp://[BIND_ADDRESS]:PORT     UDP datagrams to a local address (empty: every address)
//   udp://[SOURCE@]GROUP:PORT     UDP datagrams to a multicast group, joined; with SOURCE,
//                                 source-specific (only that sender's datagrams)
//   ...?interface=NAME            (udp) the network interface to join the group on
//
// IPv6 addresses stand in brackets: tcp://[::1]:9000, udp://[2001:db8::1]@[ff3e::1]:5000.
// Only "tcp://" and "udp://" (any case) are addresses; everything else is a path.

#include <string>

namespace korvo::input {

enum class InputKind { kFile, kStdin, kTcp, kUdp };

struct InputAddress {
    InputKind kind = InputKind::kFile;
    std::string text;           // as given, for messages
    std::string host;           // tcp: the server; udp: bind address or group ("": any)
    std::string port;           // tcp, udp: decimal, 1..65535
    std::string source;         // udp: the only sender to accept ("": any)
    std::string interfaceName;  // udp: where to join a group ("": as the routing table says)
};

// True when `text` begins with a scheme this program reads from the network.
bool IsNetworkAddress(const std::string& text);

// Parses `text` into *address. False, with one line in *error naming the accepted forms, for an
// address of a known scheme that does not parse (a missing or invalid port, an unclosed bracket,
// characters no host name has, a source on tcp, parts longer than any host name).
bool ParseInputAddress(const std::string& text, InputAddress* address, std::string* error);

}  // namespace korvo::input
