// Plain TCP requests to a loopback server, for requests a well-behaved HTTP
// client would not send (bad bodies, huge lengths, odd headers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ovik::test {

struct RawReply {
    int status = 0;  // 0 when no status line arrived
    std::string head;  // status line and headers
    std::string body;
    bool closed = false;  // the server ended the connection after the reply
};

// Sends `request` to 127.0.0.1:port and reads one reply (by Content-Length);
// with `wait_for_close`, then waits (long, as for the reply) for the server
// to close the connection.
RawReply raw_request(uint16_t port, const std::string& request, bool wait_for_close = false);

// The value of the reply's header `name` (any case), trimmed; nothing when absent.
std::optional<std::string> reply_header(const RawReply& reply, const std::string& name);

// A zstd frame's content; throws when it is not one.
std::string zstd_decompress(const std::string& frame);
// `text` as one zstd frame (level 3).
std::string zstd_compress(const std::string& text);

// "METHOD path HTTP/1.1" with Host, the extra header lines and a Content-Length for the body.
std::string http_request(const std::string& method, const std::string& path, const std::string& headers,
                         const std::string& body = "");

}  // namespace ovik::test

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ovik::test {

// A loopback listener that answers every connection with one fixed reply and
// keeps what each connection sent; for how clients react to odd replies.
class CannedServer {
public:
    explicit CannedServer(std::string reply);
    ~CannedServer();
    CannedServer(const CannedServer&) = delete;
    CannedServer& operator=(const CannedServer&) = delete;

    uint16_t port() const;
    // The bytes each connection sent, in order of arrival.
    std::vector<std::string> requests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ovik::test
