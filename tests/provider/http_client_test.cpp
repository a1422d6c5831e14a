// The HTTP client as the provider code uses it: decoded bodies, redirects,
// the cut-off of a slow server, and which failures count as body-read errors.
#include "platform/socket.hpp"
#include "provider/http_client.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string_view>
#include <thread>

using namespace ovik;
using namespace std::chrono_literals;

namespace {

// Turns a hex string into raw bytes, two digits per byte, parsed base 16. The loop needs both i
// and i + 1 in range, so a trailing odd digit is dropped. For example, "0aff" gives the two bytes
// 0x0a and 0xff.
std::string unhex(std::string_view hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// Answers each connection with fixed bytes (after reading its request) and
// closes it; an empty reply is none at all: the connection is held until the
// client gives up and closes it.
class RawServer {
public:
    // Serving starts on its own thread as soon as the object is built. Replies go out one per
    // accepted connection, in order. Each reply gets a fresh test::kPatience deadline. A wait that
    // runs out or a failed accept ends the thread early, so the destructor's join cannot hang.
    explicit RawServer(std::vector<std::string> replies) : replies_(std::move(replies))
    {
        thread_ = std::thread([this] {
            for (const std::string& reply : replies_) {
                auto deadline = std::chrono::steady_clock::now() + test::kPatience;
                // An empty result means the deadline passed with no client connecting, and
                // returning ends the thread.
                if (platform::wait_readable({listener_.handle()}, deadline).empty()) return;
                platform::TcpConnection conn(-1);
                if (!listener_.accept(conn)) return;
                if (platform::wait_readable({conn.handle()}, deadline).empty()) return;
                // The request is read once, up to 64 KiB, only to take it off the socket; its
                // content is never checked.
                conn.read_once(65536);
                if (!reply.empty()) {
                    conn.write_all(reply);
                    // Skips the holding loop below, so this connection's part ends once the reply
                    // is written.
                    continue;
                }
                // Reads and discards until the client closes (read_once returns nothing) or the
                // deadline passes. The client gets no byte of reply and has to give up by its own
                // timeout.
                while (!platform::wait_readable({conn.handle()}, deadline).empty() && !conn.read_once(65536).empty()) {}
            }
        });
    }
    // The join waits until every reply is served or a deadline has run out, so the server object
    // must outlive the requests it answers.
    ~RawServer() { thread_.join(); }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(listener_.port()) + path;
    }

private:
    // Port 0 takes any free loopback port, and url reads back the one chosen. All members exist
    // before the constructor body starts the thread that reads them.
    platform::LoopbackListener listener_{0};
    std::vector<std::string> replies_;
    std::thread thread_;
};

// Serves one connection a reply head and then `x` without end, until the
// client stops reading or the test's patience runs out.
class EndlessServer {
public:
    // Unlike RawServer, it serves a single connection. Writing stops when a write fails, as it
    // does once the client has closed, or when the deadline passes.
    explicit EndlessServer(std::string head) : head_(std::move(head))
    {
        thread_ = std::thread([this] {
            auto deadline = std::chrono::steady_clock::now() + test::kPatience;
            if (platform::wait_readable({listener_.handle()}, deadline).empty()) return;
            platform::TcpConnection conn(-1);
            if (!listener_.accept(conn)) return;
            conn.read_once(65536);
            // The head sent by the tests carries no Content-Length, so the body only ends when the
            // connection closes, and here it never does before the deadline.
            const std::string chunk(64 * 1024, 'x');
            if (!conn.write_all(head_)) return;
            while (std::chrono::steady_clock::now() < deadline && conn.write_all(chunk)) {}
        });
    }
    ~EndlessServer() { thread_.join(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/"; }

private:
    platform::LoopbackListener listener_{0};
    std::string head_;
    std::thread thread_;
};

// `bytes` zeros compressed as `encoding` (gzip, deflate or zstd): a few
// kilobytes that decode to far more than any reply may hold.
std::string bomb(const std::string& encoding, size_t bytes)
{
    // One MiB of zeros is fed per pass, so the compressed output stays small while its decoded
    // size is bytes rounded up to whole MiB. For example, bytes = 64 << 20 gives 64 passes.
    const std::string zeros(1 << 20, '\0');
    std::string out;
    if (encoding == "zstd") {
        ZSTD_CCtx* cctx = ZSTD_createCCtx();
        std::string buffer(ZSTD_CStreamOutSize(), '\0');
        for (size_t sent = 0; sent < bytes; sent += zeros.size()) {
            ZSTD_inBuffer in{zeros.data(), zeros.size(), 0};
            // Only the final pass may end the stream; earlier passes just add input.
            bool last = sent + zeros.size() >= bytes;
            for (bool done = false; !done;) {
                ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
                size_t left = ZSTD_compressStream2(cctx, &o, &in, last ? ZSTD_e_end : ZSTD_e_continue);
                out.append(buffer.data(), o.pos);
                // On the last pass, it loops until compressStream2 has nothing left to flush and
                // the frame is closed. On other passes, it loops until the whole MiB has been
                // taken.
                done = last ? left == 0 : in.pos == in.size;
            }
        }
        ZSTD_freeCCtx(cctx);
        return out;
    }
    z_stream z{};
    // Window bits 15 give the zlib-wrapped stream used for "deflate", and 16 + 15 give the gzip
    // wrapper; the memory level is 9.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, encoding == "gzip" ? 16 + 15 : 15, 9, Z_DEFAULT_STRATEGY);
    std::string buffer(1 << 16, '\0');
    for (size_t sent = 0; sent < bytes; sent += zeros.size()) {
        bool last = sent + zeros.size() >= bytes;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = static_cast<uInt>(zeros.size());
        int rc = Z_OK;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer.data());
            z.avail_out = static_cast<uInt>(buffer.size());
            rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            // Appends only the part of the 64 KiB buffer that deflate filled, measured by what is
            // left in avail_out.
            out.append(buffer.data(), buffer.size() - z.avail_out);
        } while (last ? rc != Z_STREAM_END : z.avail_in > 0);
    }
    deflateEnd(&z);
    return out;
}

// Builds a whole 200 reply with the encoding header, an exact Content-Length and Connection:
// close, so the body ends where its length says.
std::string encoded_reply(const std::string& encoding, const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Encoding: " + encoding + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

// A code with a known reason phrase gets it after the digits. An unknown code such as 599 gives
// the digits alone.
TEST(HttpClient, StatusTextCarriesTheReasonPhrase)
{
    EXPECT_EQ(http::status_text(400), "400 Bad Request");
    EXPECT_EQ(http::status_text(401), "401 Unauthorized");
    EXPECT_EQ(http::status_text(429), "429 Too Many Requests");
    EXPECT_EQ(http::status_text(500), "500 Internal Server Error");
    EXPECT_EQ(http::status_text(599), "599");
}

TEST(HttpClient, CompressedBodiesAreDecoded)
{
    // RawServer answers one connection per reply, so the loop's three gets meet gzip, deflate and
    // zstd in that order, and each must decode to the same text.
    RawServer server({
        encoded_reply("gzip", unhex("1f8b08000000000002034b494dce4f494d5148ca4fa9040081216fed0c000000")),
        encoded_reply("deflate", unhex("789c4b494dce4f494d5148ca4fa904001dc90497")),
        encoded_reply("zstd", unhex("28b52ffd04586100006465636f64656420626f6479a27838be")),
    });
    auto client = http::client();
    for (int i = 0; i < 3; ++i) {
        http::Response r = client.get(server.url("/"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "decoded body") << i;
    }
}

TEST(HttpClient, FollowsRedirects)
{
    // The 302 carries a relative Location. The client must resolve it against the start URL and
    // take the second connection's reply, and only that final response is returned.
    RawServer server({
        "HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndone",
    });
    http::Response r = http::client().get(server.url("/start"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "done");
}

TEST(HttpClient, ASlowServerIsCutOff)
{
    // An empty reply makes RawServer keep the connection open without answering a byte.
    RawServer silent({""});
    http::Client client(1000, 100);
    try {
        http::send_with_context("request failed", "read failed",
                                [&] { return client.post_form(silent.url("/oauth/token"), {}); });
        ADD_FAILURE() << "no timeout";
    } catch (const Error& e) {
        // The timeout surfaces under the request context, not the read one, so a silent server
        // counts as a failed request rather than a failed body read.
        EXPECT_EQ(e.chain().front(), "request failed");
        EXPECT_NE(e.report().find("timed out"), std::string::npos) << e.report();
    }
}

TEST(HttpClient, ABodyCutShortIsAReadFailure)
{
    // The head promises 100 bytes but only 5 arrive before the close. The top message must then be
    // the read context, which sets a truncated body apart from the timeout above.
    RawServer server({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort"});
    auto client = http::client();
    try {
        http::send_with_context("request failed", "read failed", [&] { return client.get(server.url("/")); });
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.chain().front(), "read failed");
    }
}

// Compression bombs and endless bodies: a successful reply is read up to the
// client's cap and then refused, with nothing of it kept; an error reply is
// kept up to the kilobyte an error shows, and its status still reported.
TEST(HttpClient, RepliesStopAtTheirCap)
{
    std::map<std::string, std::string> bombs;
    // Each bomb decodes to 64 MiB of zeros, far over the default cap. It is built once and reused
    // for both statuses.
    for (const char* encoding : {"zstd", "gzip", "deflate"}) bombs[encoding] = bomb(encoding, size_t{64} << 20);
    for (const char* status : {"200 OK", "500 Internal Server Error"}) {
        const bool ok = std::string_view(status) == "200 OK";
        // The empty encoding picks the EndlessServer case: an uncompressed body of unknown length
        // that does not end.
        for (const std::string encoding : {"zstd", "gzip", "deflate", ""}) {
            std::string what = std::string(status) + " " + (encoding.empty() ? "endless" : encoding);
            std::string head = "HTTP/1.1 " + std::string(status) + "\r\nConnection: close\r\n";
            std::optional<RawServer> raw;
            std::optional<EndlessServer> endless;
            std::string url;
            if (encoding.empty()) {
                endless.emplace(head + "\r\n");
                url = endless->url();
            } else {
                const std::string& body = bombs[encoding];
                raw.emplace(std::vector<std::string>{head + "Content-Encoding: " + encoding + "\r\nContent-Length: " +
                                                     std::to_string(body.size()) + "\r\n\r\n" + body});
                url = raw->url("/");
            }
            auto client = http::client();
            try {
                http::Response r = http::send_with_context("request failed", "read failed",
                                                           [&] { return client.get(url); });
                // Reaching here means nothing was thrown, which is expected only for the 500
                // cases. Their body is cut to kErrorBodyKept bytes and the status kept.
                EXPECT_FALSE(ok) << what;
                EXPECT_EQ(r.status, 500) << what;
                EXPECT_EQ(r.body.size(), http::kErrorBodyKept) << what;
            } catch (const Error& e) {
                EXPECT_TRUE(ok) << what << ": " << e.report();
                EXPECT_EQ(e.chain().front(), "read failed") << what;
                // 1048576 is the default reply cap of 1 MiB, named in the error text.
                EXPECT_NE(e.report().find("响应过大: 超过 1048576 字节"), std::string::npos)
                    << what << ": " << e.report();
            }
        }
    }
    // A larger cap takes a larger reply whole.
    std::string body = bomb("zstd", 3 << 20);
    RawServer server({"HTTP/1.1 200 OK\r\nContent-Encoding: zstd\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body});
    auto client = http::client();
    // The 3 MiB reply is over the default 1 MiB cap but under the 4 MiB set here, so it must come
    // back whole, byte for byte.
    client.limit_reply(4 << 20);
    EXPECT_EQ(client.get(server.url("/")).body, std::string(3 << 20, '\0'));
}
