#include "sync/raw_http.hpp"

#include "support/wait.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <stdexcept>

namespace ovik::test {

namespace {

// Throws when the socket or the connect fails, closing the socket in the second case; SOCK_CLOEXEC
// keeps the descriptor out of child processes.
int connect_loopback(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("connect failed");
    }
    return fd;
}

// Reads what arrives within `ms`; false when the peer closed.
bool read_some(int fd, std::string& into, int ms)
{
    pollfd p{fd, POLLIN, 0};
    // A timeout or a poll error counts as still open with nothing read; callers keep looping until
    // their own deadline.
    if (poll(&p, 1, ms) <= 0) return true;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // recv returns 0 on an orderly close; an error is treated as a close too.
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
}

}  // namespace

RawReply raw_request(uint16_t port, const std::string& request, bool wait_for_close)
{
    int fd = connect_loopback(port);
    // The server may answer and close before all of a huge request is sent.
    size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL makes a send to a peer that has closed fail instead of raising SIGPIPE; the
        // loop then stops sending and reads what came back.
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    RawReply reply;
    std::string data;
    // One deadline of kPatience covers the reply and any later wait for the close.
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    bool open = true;
    size_t head_end = std::string::npos;
    size_t length = 0;
    while (open && std::chrono::steady_clock::now() < deadline) {
        open = read_some(fd, data, 100);
        // The head is parsed once, on the first read that shows the blank line ending it.
        if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
            reply.head = data.substr(0, head_end);
            // The status is the three characters after "HTTP/1.1 ", as in "HTTP/1.1 200 OK"; a
            // head of 12 characters or fewer leaves it at 0.
            if (reply.head.size() > 12) reply.status = std::stoi(reply.head.substr(9, 3));
            std::string lower;
            for (char c : reply.head) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
            // The lowered copy keeps every offset, so the position found in it, plus 15 (the
            // length of "content-length:"), points at the number in the original head.
            size_t cl = lower.find("content-length:");
            // A reply to HEAD names the length of a body it does not send.
            if (cl != std::string::npos && !request.starts_with("HEAD "))
                length = std::stoul(reply.head.substr(cl + 15));
        }
        // Stops once the whole body has arrived; with no Content-Length the length stays 0, so the
        // head alone is enough.
        if (head_end != std::string::npos && data.size() >= head_end + 4 + length) break;
    }
    // substr clips at what arrived, so a reply cut short gives a short body rather than an error.
    if (head_end != std::string::npos) reply.body = data.substr(head_end + 4, length);
    // Only when the reply came and the peer is still open: the rest is read into a throwaway
    // buffer, against the same deadline.
    if (open && wait_for_close) {
        std::string rest;
        while (open && std::chrono::steady_clock::now() < deadline) open = read_some(fd, rest, 100);
    }
    // Set only when a read saw the peer close.
    reply.closed = !open;
    close(fd);
    return reply;
}

std::optional<std::string> reply_header(const RawReply& reply, const std::string& name)
{
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return s;
    };
    std::string wanted = lower(name) + ":";
    // Starting after the first CRLF skips the status line; each header line runs up to the next
    // CRLF, or to the end of the head for the last one.
    size_t start = reply.head.find("\r\n");
    while (start != std::string::npos) {
        start += 2;
        size_t end = reply.head.find("\r\n", start);
        std::string line = reply.head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (lower(line).starts_with(wanted)) {
            std::string value = line.substr(wanted.size());
            // Trims spaces and tabs at both ends; a value that is all blanks ends empty, because
            // the first erase removes everything.
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \t") + 1);
            return value;
        }
        // An end of npos stops the loop after the last line.
        start = end;
    }
    return std::nullopt;
}

std::string zstd_decompress(const std::string& frame)
{
    // The frame header has to record the content size; a frame without it is refused like bad
    // data.
    unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN)
        throw std::runtime_error("not a zstd frame");
    std::string out(size, '\0');
    size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
    // A count that differs from the size in the header also counts as corrupt.
    if (ZSTD_isError(n) || n != size) throw std::runtime_error("corrupt zstd frame");
    return out;
}

std::string zstd_compress(const std::string& text)
{
    // ZSTD_compressBound gives the worst case, so the output always fits; the string is then cut
    // to the real size.
    std::string out(ZSTD_compressBound(text.size()), '\0');
    size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
    if (ZSTD_isError(n)) throw std::runtime_error("zstd compression failed");
    out.resize(n);
    return out;
}

std::string http_request(const std::string& method, const std::string& path, const std::string& headers,
                         const std::string& body)
{
    std::string out = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    // A body always gets a Content-Length; POST and PUT get one even when empty ("Content-Length:
    // 0"), while a bodiless GET gets none.
    if (!body.empty() || method == "POST" || method == "PUT")
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "\r\n" + body;
}

}  // namespace ovik::test

#include "platform/socket.hpp"

namespace ovik::test {

struct CannedServer::Impl {
    explicit Impl(std::string r) : reply(std::move(r)), listener(0) {}
    std::string reply;
    platform::LoopbackListener listener;
    // Set by the destructor; the serve loop sees it within one 20 ms wait, or after the request it
    // is handling.
    std::atomic<bool> stopping{false};
    // Guards `requests`, which the serve thread appends to and requests() copies from another
    // thread.
    std::mutex mutex;
    std::vector<std::string> requests;
    std::thread thread;

    // Reads a request head and as much body as its Content-Length names.
    static std::string read_request(platform::TcpConnection& c)
    {
        std::string data;
        auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            size_t head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::string lower;
                for (char ch : data.substr(0, head_end)) lower += static_cast<char>(tolower(ch));
                size_t cl = lower.find("content-length:");
                // Without Content-Length the request ends at the blank line; the lowered copy
                // keeps offsets, so cl + 15 points at the number.
                size_t length = cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15));
                if (data.size() >= head_end + 4 + length) break;
            }
            // A wait of at most 50 ms keeps the deadline checked while the client is silent.
            if (platform::wait_readable({c.handle()}, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))
                    .empty())
                continue;
            std::string more = c.read_once(65536);
            // An empty read means the client closed; what arrived so far is recorded.
            if (more.empty()) break;
            data += more;
        }
        return data;
    }

    void serve()
    {
        while (!stopping) {
            // The 20 ms bound lets the destructor's join finish soon after `stopping` is set.
            auto ready = platform::wait_readable({listener.handle()},
                                                 std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
            if (ready.empty()) continue;
            platform::TcpConnection c(-1);
            // A failed accept just goes back to waiting.
            if (!listener.accept(c)) continue;
            std::string request = read_request(c);
            {
                std::lock_guard lock(mutex);
                // Recorded before the reply is written, so a client that has the reply always
                // finds its request in requests().
                requests.push_back(request);
            }
            c.write_all(reply);
        }
    }
};

CannedServer::CannedServer(std::string reply) : impl_(std::make_unique<Impl>(std::move(reply)))
{
    // The thread gets the raw Impl pointer; the destructor joins before impl_ is destroyed, so the
    // pointer outlives the thread.
    impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

CannedServer::~CannedServer()
{
    // The flag comes first, then the join: the serve loop sees the flag after its current wait or
    // request and returns.
    impl_->stopping = true;
    impl_->thread.join();
}

uint16_t CannedServer::port() const
{
    return impl_->listener.port();
}

std::vector<std::string> CannedServer::requests()
{
    std::lock_guard lock(impl_->mutex);
    // A copy taken under the lock, so the caller can read it while the server thread keeps
    // appending.
    return impl_->requests;
}

}  // namespace ovik::test
