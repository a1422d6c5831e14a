// Socket addresses as users type them: "127.0.0.1:8765" or "[::1]:8765".
// Only numeric IP addresses: a host name is never resolved.
#pragma once

#include <cstddef>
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

// A TCP socket bound to `address` and listening, close-on-exec, with
// SO_REUSEADDR (a quick restart) but not SO_REUSEPORT (no second server on a
// taken port). Throws the OS error.
int listen_tcp(const SocketAddress& address, int backlog);
// The port a bound socket got (the free one chosen for port 0).
uint16_t bound_port(int socket);
// The address of a connected peer as text ("127.0.0.1", "::1"); empty when unknown.
// `sockaddr` points to a struct sockaddr.
std::string peer_address_text(const void* sockaddr);
// 127.0.0.0/8 or ::1 (also as an IPv4-mapped address).
bool is_loopback(const SocketAddress& address);

// Raises this process's limit of open descriptors to the hard limit the
// system allows and returns the limit then in force.
size_t raise_descriptor_limit();
// Closes both directions of a connected socket without releasing its
// descriptor: its owner then sees the end of the stream and closes it.
void shut_down(int socket);

// Nothing when `text` is not an IP address and a decimal port joined by ":".
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace ovik::platform
