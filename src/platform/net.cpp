#include "platform/net.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace ovik::platform {

namespace {

std::optional<uint16_t> parse_port(std::string_view text)
{
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text)
{
    SocketAddress out;
    std::string_view host, port;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        out.ipv6 = true;
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    out.host = std::string(host);
    // inet_pton takes strict forms only: four decimal parts for IPv4, no zone for IPv6.
    unsigned char buf[16];
    if (inet_pton(out.ipv6 ? AF_INET6 : AF_INET, out.host.c_str(), buf) != 1) return std::nullopt;
    auto p = parse_port(port);
    if (!p) return std::nullopt;
    out.port = *p;
    return out;
}

}  // namespace ovik::platform
