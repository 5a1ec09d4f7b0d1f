#include "input/transport/input_address.h"

#include <algorithm>
#include <cctype>

namespace korvo::input {
namespace {

constexpr std::size_t kMaxHostLength = 253;      // the longest DNS name
constexpr std::size_t kMaxInterfaceLength = 15;  // IFNAMSIZ - 1

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    for (std::size_t i = 0; prefix[i] != '\0'; ++i) {
        if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) !=
                                    static_cast<unsigned char>(prefix[i])) {
            return false;
        }
    }
    return true;
}

bool IsNameCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

// An IPv6 literal as it stands in brackets, with an optional zone ("fe80::1%eth0").
bool IsIpv6Literal(const std::string& text) {
    const std::size_t zone = text.find('%');
    const std::string address = text.substr(0, zone);
    if (address.find(':') == std::string::npos || address.size() > 45) {
        return false;
    }
    const bool addressOk = std::all_of(address.begin(), address.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
    });
    if (zone == std::string::npos) {
        return addressOk;
    }
    const std::string name = text.substr(zone + 1);
    return addressOk && !name.empty() && name.size() <= kMaxInterfaceLength &&
           std::all_of(name.begin(), name.end(), IsNameCharacter);
}

bool IsHostName(const std::string& text) {
    return !text.empty() && text.size() <= kMaxHostLength &&
           std::all_of(text.begin(), text.end(), IsNameCharacter);
}

bool IsPort(const std::string& text) {
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        })) {
        return false;
    }
    const int port = std::stoi(text);
    return port >= 1 && port <= 65535;
}

// "HOST" or "[V6]" on its own (a multicast source): the address without brackets.
bool ParseHost(const std::string& text, std::string* host) {
    if (!text.empty() && text.front() == '[') {
        if (text.size() < 2 || text.back() != ']') {
            return false;
        }
        *host = text.substr(1, text.size() - 2);
        return IsIpv6Literal(*host);
    }
    *host = text;
    return IsHostName(text);
}

// "HOST:PORT", "[V6]:PORT" or, with `hostOptional`, ":PORT".
bool ParseHostPort(const std::string& text, bool hostOptional, std::string* host,
                   std::string* port) {
    std::size_t colon;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return false;
        }
        *host = text.substr(1, close - 1);
        if (!IsIpv6Literal(*host)) {
            return false;
        }
        colon = close + 1;
    } else {
        colon = text.rfind(':');
        if (colon == std::string::npos) {
            return false;
        }
        *host = text.substr(0, colon);
        // A bare IPv6 address would be ambiguous with its port: it needs brackets.
        if (host->empty() ? !hostOptional : !IsHostName(*host)) {
            return false;
        }
    }
    *port = text.substr(colon + 1);
    return IsPort(*port);
}

}  // namespace

bool IsNetworkAddress(const std::string& text) {
    return StartsWithNoCase(text, "tcp://") || StartsWithNoCase(text, "udp://");
}

bool ParseInputAddress(const std::string& text, InputAddress* address, std::string* error) {
    InputAddress parsed;
    parsed.text = text;
    if (text == "-") {
        parsed.kind = InputKind::kStdin;
        *address = parsed;
        return true;
    }
    if (!IsNetworkAddress(text)) {
        parsed.kind = InputKind::kFile;
        parsed.host = text;
        *address = parsed;
        return true;
    }
    const bool tcp = StartsWithNoCase(text, "tcp://");
    parsed.kind = tcp ? InputKind::kTcp : InputKind::kUdp;
    std::string rest = text.substr(6);
    const auto refuse = [&](const char* forms) {
        *error = text + ": not an input address; expected " + forms;
        return false;
    };
    const char* const forms = tcp ? "tcp://HOST:PORT (IPv6 in brackets: tcp://[::1]:9000)"
                                  : "udp://[BIND_ADDRESS]:PORT or udp://[SOURCE@]GROUP:PORT, "
                                    "optionally ?interface=NAME (IPv6 in brackets)";
    if (!tcp) {
        if (const std::size_t query = rest.find('?'); query != std::string::npos) {
            const std::string option = rest.substr(query + 1);
            const std::string key = "interface=";
            const std::string name = option.substr(std::min(option.size(), key.size()));
            if (option.compare(0, key.size(), key) != 0 || name.empty() ||
                name.size() > kMaxInterfaceLength ||
                !std::all_of(name.begin(), name.end(), IsNameCharacter)) {
                return refuse(forms);
            }
            parsed.interfaceName = name;
            rest.resize(query);
        }
        // No address or name holds an '@', so the first one ends the source.
        if (const std::size_t at = rest.find('@'); at != std::string::npos) {
            if (!ParseHost(rest.substr(0, at), &parsed.source)) {
                return refuse(forms);
            }
            rest = rest.substr(at + 1);
        }
    }
    if (!ParseHostPort(rest, !tcp, &parsed.host, &parsed.port)) {
        return refuse(forms);
    }
    if (!parsed.source.empty() && parsed.host.empty()) {
        return refuse(forms);  // a source without a group to join
    }
    *address = parsed;
    return true;
}

}  // namespace korvo::input
