// Parse failures on either side of sync never quote the text they stopped at:
// a reply may carry the session token, a request the password.
#include "sync/client.hpp"
#include "sync/server.hpp"

#include "support/e2e.hpp"
#include "support/errors.hpp"
#include "support/loopback_http.hpp"
#include "sync/raw_http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>

using namespace ovik;
using namespace ovik::sync;

namespace {

// A marker that no error text may contain; each broken body below stops inside a string that holds
// it.
constexpr const char* kSecret = "SECRET-7f3a";

// Joins the whole chain, so one search covers every message and not only the outermost.
std::string joined(const std::vector<std::string>& chain)
{
    std::string out;
    for (const std::string& m : chain) out += m + "\n";
    return out;
}

TEST(SyncSecretFreeErrors, BrokenReplyIsNotQuoted)
{
    httplib::Server server;
    auto broken = [](const httplib::Request&, httplib::Response& res) {
        // Unterminated JSON: parsing fails inside the token string, whose text holds the secret.
        res.set_content(std::string("{\"token\":\"") + kSecret, "application/json");
    };
    // One broken handler serves both routes, so login and pull each meet the same cut-off reply.
    server.Post("/v1/login", broken);
    server.Get("/v1/state", broken);
    test::LoopbackHttp serving(server);

    test::TempDir dir;
    std::string base = serving.base_url();
    auto login = test::error_chain([&] { login_at(dir.path(), base, "alice", "pw"); });
    ASSERT_FALSE(login.empty());
    EXPECT_EQ(login.front(), "解析 sync login 响应失败");
    EXPECT_EQ(joined(login).find(kSecret), std::string::npos) << joined(login);

    Store store;
    store.sync.server_url = base;
    // Any token does: the broken handler ignores the request.
    store.sync.token = "tok";
    store.save(dir.path());
    auto pull = test::error_chain([&] { pull_at(dir.path(), false); });
    ASSERT_FALSE(pull.empty());
    EXPECT_EQ(pull.front(), "解析 sync pull 响应失败");
    EXPECT_EQ(joined(pull).find(kSecret), std::string::npos) << joined(pull);
}

TEST(SyncSecretFreeErrors, BrokenRequestBodyIsNotQuoted)
{
    test::TempDir dir;
    std::mutex mu;
    std::string log;
    // The callback appends under `mu`, which is also taken before the log is read at the end.
    RunningServer server("127.0.0.1:0", dir.path() / "data", [&](const std::string& line) {
        std::lock_guard lock(mu);
        log += line;
    });
    std::string body = std::string("{\"username\":\"alice\",\"password\":\"") + kSecret;
    // Sent by hand so that the body can be invalid JSON ending in the password.
    auto reply = test::raw_request(server.port(),
                                   test::http_request("POST", "/v1/login", "Content-Type: application/json\r\n", body));
    EXPECT_EQ(reply.status, 400);
    // rfind with position 0 tests only whether the body begins with the generic parse message.
    EXPECT_EQ(reply.body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << reply.body;
    EXPECT_EQ(reply.body.find(kSecret), std::string::npos) << reply.body;
    std::lock_guard lock(mu);
    EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
}

}  // namespace
