// Socket addresses as users type them: "127.0.0.1:8765" or "[::1]:8765".
// Only numeric IP addresses: a host name is never resolved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovik::platform {

struct SocketAddress {
    std::string host;  // the address alone, without brackets
    uint16_t port = 0;
    bool ipv6 = false;
};

// Nothing when `text` is not an IP address and a decimal port joined by ":".
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace ovik::platform
