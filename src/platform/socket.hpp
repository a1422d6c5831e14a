// A TCP listener on the IPv4 loopback address and the connections it accepts,
// for one-shot local responders (the OAuth callback). Nothing here blocks past
// a deadline: waiting is done by wait_readable; accept and read are called
// only once a socket is ready. Errors are thrown as the OS error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovik::platform {

using SocketHandle = int;

// An accepted connection; closed with the object.
class TcpConnection {
public:
    explicit TcpConnection(SocketHandle fd) : fd_(fd) {}
    ~TcpConnection();
    TcpConnection(TcpConnection&& other) noexcept;
    TcpConnection& operator=(TcpConnection&& other) noexcept;
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    SocketHandle handle() const { return fd_; }
    // One read of at most `max_bytes`; empty at the end of the stream.
    std::string read_once(size_t max_bytes);
    // Writes every byte; false when the peer is gone (never raises SIGPIPE).
    bool write_all(std::string_view bytes);

private:
    SocketHandle fd_;
};

// Listens on 127.0.0.1 only; closed with the object.
class LoopbackListener {
public:
    // Port 0 picks a free port. A port in use fails at once.
    explicit LoopbackListener(uint16_t port);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    SocketHandle handle() const { return fd_; }
    uint16_t port() const { return port_; }
    // Takes one waiting connection; false when none is waiting any more.
    bool accept(TcpConnection& out);

private:
    SocketHandle fd_ = -1;
    uint16_t port_ = 0;
};

// Indices of the sockets that are ready to read (for a listener: a connection
// is waiting; for a connection: data or the end of the stream), waiting until
// at least one is or `deadline` passes (then empty).
std::vector<size_t> wait_readable(const std::vector<SocketHandle>& sockets,
                                  std::chrono::steady_clock::time_point deadline);

}  // namespace ovik::platform
