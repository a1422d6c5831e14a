/*
 * Parses and uses numeric socket addresses. parse_socket_address checks a "host:port" or
 * "[v6]:port" text with inet_pton. listen_tcp turns the result into a listening TCP socket,
 * converting the host again and relying on the check already done. The other helpers read a bound
 * port, print a peer address, test for loopback, raise the descriptor limit and shut a socket
 * down.
 */
#include "platform/net.hpp"

#include "util/error.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace ovik::platform {

namespace {

std::optional<uint16_t> parse_port(std::string_view text)
{
    // Over five characters cannot be a port. "65536" passes this length test and then fails the
    // value > 65535 test.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // end must reach the end of the text, so "80x" fails. from_chars rejects a leading '+' or '-'
    // for unsigned, so "+80" fails too.
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text)
{
    SocketAddress out;
    std::string_view host, port;
    if (!text.empty() && text.front() == '[') {
        // The bracketed form needs "]:" right after the address. "[::1]:8765" gives host "::1" and
        // port "8765", while "[::1]" without a port fails.
        size_t close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        out.ipv6 = true;
    } else {
        // rfind takes the last colon, so an unbracketed "::1:80" splits into host "::1", which
        // then fails the IPv4 parse.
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

int listen_tcp(const SocketAddress& address, int backlog)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(address.port);
        inet_pton(AF_INET6, address.host.c_str(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(address.port);
        inet_pton(AF_INET, address.host.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw last_os_error();
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // "[::]:port" serves IPv6 only, as the address says; "0.0.0.0" covers IPv4.
    if (address.ipv6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, backlog) != 0) {
        // errno is saved before close, which may overwrite it.
        int err = errno;
        ::close(fd);
        throw os_error(err);
    }
    return fd;
}

uint16_t bound_port(int socket)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
    if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

std::string peer_address_text(const void* address)
{
    if (!address) return "";
    char text[INET6_ADDRSTRLEN] = {0};
    const auto* sa = static_cast<const sockaddr*>(address);
    // Other families leave text zeroed, so an empty string is returned.
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
    return text;
}

bool is_loopback(const SocketAddress& address)
{
    if (!address.ipv6) {
        in_addr a{};
        return inet_pton(AF_INET, address.host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
    }
    in6_addr a{};
    if (inet_pton(AF_INET6, address.host.c_str(), &a) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    // In an IPv4-mapped address ::ffff:a.b.c.d, the IPv4 part is bytes 12 to 15, so byte 12 is its
    // first octet.
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

size_t raise_descriptor_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // If raising fails, the old soft limit stays in force and is returned.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    // An unlimited limit is reported as SIZE_MAX.
    return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(limit.rlim_cur);
}

void shut_down(int socket)
{
    ::shutdown(socket, SHUT_RDWR);
}

}  // namespace ovik::platform
