#include "platform/socket.hpp"

#include "util/error.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace ovik::platform {

TcpConnection::~TcpConnection()
{
    if (fd_ >= 0) ::close(fd_);
}

TcpConnection::TcpConnection(TcpConnection&& other) noexcept : fd_(other.fd_)
{
    other.fd_ = -1;
}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

std::string TcpConnection::read_once(size_t max_bytes)
{
    std::string buf(max_bytes, '\0');
    ssize_t n;
    do {
        n = ::recv(fd_, buf.data(), buf.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw last_os_error();
    buf.resize(static_cast<size_t>(n));
    return buf;
}

bool TcpConnection::write_all(std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

LoopbackListener::LoopbackListener(uint16_t port)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw last_os_error();
    // Lets a new login reuse a port whose previous connection lingers in
    // TIME_WAIT; a port another program listens on still fails.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        Error e = last_os_error();
        ::close(fd_);
        throw e;
    }
    port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener()
{
    if (fd_ >= 0) ::close(fd_);
}

bool LoopbackListener::accept(TcpConnection& out)
{
    for (;;) {
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            out = TcpConnection(fd);
            return true;
        }
        // The listener is non-blocking: a connection that was reset before we
        // took it leaves nothing waiting, which is not an error.
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return false;
        throw last_os_error();
    }
}

std::vector<size_t> wait_readable(const std::vector<SocketHandle>& sockets,
                                  std::chrono::steady_clock::time_point deadline)
{
    std::vector<pollfd> fds;
    for (SocketHandle s : sockets) fds.push_back({s, POLLIN, 0});
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw last_os_error();
        if (n == 0) continue;
        std::vector<size_t> ready;
        for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents) ready.push_back(i);
        return ready;
    }
}

}  // namespace ovik::platform
