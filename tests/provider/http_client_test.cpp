// The HTTP client as the provider code uses it: decoded bodies, redirects,
// the cut-off of a slow server, and which failures count as body-read errors.
#include "platform/socket.hpp"
#include "provider/http_client.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace ovik;
using namespace std::chrono_literals;

namespace {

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
    explicit RawServer(std::vector<std::string> replies) : replies_(std::move(replies))
    {
        thread_ = std::thread([this] {
            for (const std::string& reply : replies_) {
                auto deadline = std::chrono::steady_clock::now() + test::kPatience;
                if (platform::wait_readable({listener_.handle()}, deadline).empty()) return;
                platform::TcpConnection conn(-1);
                if (!listener_.accept(conn)) return;
                if (platform::wait_readable({conn.handle()}, deadline).empty()) return;
                conn.read_once(65536);
                if (!reply.empty()) {
                    conn.write_all(reply);
                    continue;
                }
                while (!platform::wait_readable({conn.handle()}, deadline).empty() && !conn.read_once(65536).empty()) {}
            }
        });
    }
    ~RawServer() { thread_.join(); }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(listener_.port()) + path;
    }

private:
    platform::LoopbackListener listener_{0};
    std::vector<std::string> replies_;
    std::thread thread_;
};

std::string encoded_reply(const std::string& encoding, const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Encoding: " + encoding + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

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
    RawServer silent({""});
    http::Client client(1000, 100);
    try {
        http::send_with_context("request failed", "read failed",
                                [&] { return client.post_form(silent.url("/oauth/token"), {}); });
        ADD_FAILURE() << "no timeout";
    } catch (const Error& e) {
        EXPECT_EQ(e.chain().front(), "request failed");
        EXPECT_NE(e.report().find("timed out"), std::string::npos) << e.report();
    }
}

TEST(HttpClient, ABodyCutShortIsAReadFailure)
{
    RawServer server({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort"});
    auto client = http::client();
    try {
        http::send_with_context("request failed", "read failed", [&] { return client.get(server.url("/")); });
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.chain().front(), "read failed");
    }
}
