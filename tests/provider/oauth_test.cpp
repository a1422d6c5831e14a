// The browser login's pieces: PKCE values, the authorize URL, callback parsing,
// the loopback responder and the token exchange against the mock provider.
#include "platform/socket.hpp"
#include "provider/oauth.hpp"
#include "provider/oauth_test_support.hpp"
#include "support/errors.hpp"
#include "support/mock_provider.hpp"
#include "support/oauth_replies.hpp"
#include "support/private_home.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>

using namespace ovik;
using namespace std::chrono_literals;
using test::error_chain;
using test::LoopbackClient;

namespace {

// Points the provider endpoints somewhere for one test.
struct ScopedAuthBase : test::ScopedEnv {
    // With std::nullopt, as in AuthorizeUrlIsExact, the URL built is expected to use the built-in
    // authorize host.
    explicit ScopedAuthBase(const std::optional<std::string>& value) : ScopedEnv("OVIK_AUTH_BASE_URL", value) {}
};

}  // namespace

TEST(OAuthPkce, VerifierStateAndChallenge)
{
    std::string a = provider::random_base64url_token();
    std::string b = provider::random_base64url_token();
    // Checks length and alphabet only: 43 characters of base64url with no padding. The inequality
    // of a and b checks just one pair of calls.
    EXPECT_EQ(a.size(), 43u);
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(a, b);
    // The example of RFC 7636, appendix B.
    EXPECT_EQ(provider::code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(OAuthUrl, AuthorizeUrlIsExact)
{
    ScopedAuthBase base(std::nullopt);
    // The whole URL is compared as one string, which fixes the parameter order and the escaping.
    // The redirect URI uses %3A and %2F, and the spaces of the scope become %20.
    EXPECT_EQ(provider::build_auth_url(provider::redirect_uri(1455), "CHALLENGE-_x", "STATE_-y"),
              "https://auth.openai.com/oauth/authorize?response_type=code&client_id=app_EMoamEEZ73f0CkXaXp7hrann"
              "&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback"
              "&scope=openid%20profile%20email%20offline_access&code_challenge=CHALLENGE-_x"
              "&code_challenge_method=S256&id_token_add_organizations=true&codex_cli_simplified_flow=true"
              "&state=STATE_-y&originator=codex_vscode");
    EXPECT_EQ(provider::redirect_uri(8080), "http://localhost:8080/auth/callback");
    // The port given to redirect_uri must reach the encoded redirect_uri parameter.
    EXPECT_NE(provider::build_auth_url(provider::redirect_uri(8080), "c", "s")
                  .find("&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fauth%2Fcallback&"),
              std::string::npos);
}

TEST(OAuthCallbackParse, AcceptedForms)
{
    struct Case {
        std::string input;
        std::string code;
    };
    // Every case is parsed with expected state "S" and port 1455. Leading question marks,
    // surrounding whitespace, a bare path and full URLs all reach the same query. A malformed
    // escape such as %zz is kept as written.
    const std::vector<Case> cases = {
        {"code=abc&state=S", "abc"},
        {"?code=abc&state=S", "abc"},
        {"???code=abc&state=S", "abc"},
        {"  /auth/callback?code=abc&state=S \n", "abc"},
        {"http://localhost:1455/auth/callback?code=abc&state=S", "abc"},
        // Host and port of a pasted URL are not checked; a fragment is not the query.
        {"https://example.test:9/auth/callback?state=S&code=abc#code=zzz", "abc"},
        // Form decoding: plus is a space, escapes are decoded, the last pair wins.
        {"code=a+b%2Fc%3D&state=S", "a b/c="},
        {"code=first&code=second&state=S", "second"},
        {"code=abc&state=X&state=S", "abc"},
        {"code=%20x%20&state=S", " x "},
        {"code=100%25&state=S&&", "100%"},
        {"code=bad%zzescape&state=S", "bad%zzescape"},
    };
    for (const auto& c : cases) {
        try {
            EXPECT_EQ(provider::parse_callback_code(c.input, "S", 1455), c.code) << c.input;
        } catch (const Error& e) {
            ADD_FAILURE() << c.input << ": " << e.report();
        }
    }
}

TEST(OAuthCallbackParse, RejectedForms)
{
    struct Case {
        std::string input;
        std::string message;
    };
    // Only the first message of each error chain is compared. A trailing slash or a root path
    // counts as the wrong path. A code that is empty or only whitespace after decoding counts as
    // missing. An unparseable host or a port over 65535 is a format error.
    const std::vector<Case> cases = {
        {"/other?code=abc&state=S", "回调路径无效: /other"},
        {"http://localhost:1455/?code=abc&state=S", "回调路径无效: /"},
        {"http://localhost:1455/auth/callback/?code=abc&state=S", "回调路径无效: /auth/callback/"},
        // The state is checked before the code.
        {"code=abc&state=WRONG", "OAuth state 不匹配"},
        {"code=abc", "OAuth state 不匹配"},
        {"state=WRONG", "OAuth state 不匹配"},
        {"", "OAuth state 不匹配"},
        {"state=S", "回调 URL 缺少 code"},
        {"code=&state=S", "回调 URL 缺少 code"},
        {"code=+&state=S", "回调 URL 缺少 code"},
        {"code=%20%09&state=S", "回调 URL 缺少 code"},
        {"http://exa mple/auth/callback?code=abc&state=S", "回调 URL 格式无效"},
        {"http://localhost:99999/auth/callback?code=abc&state=S", "回调 URL 格式无效"},
    };
    for (const auto& c : cases) {
        auto chain = error_chain([&] { provider::parse_callback_code(c.input, "S", 1455); });
        ASSERT_FALSE(chain.empty()) << c.input;
        EXPECT_EQ(chain.front(), c.message) << c.input;
    }
}

TEST(OAuthManual, ReadsOnePastedLine)
{
    // Only the first line is taken; "next line" is left in the stream. The prompt is printed to
    // stdout without a newline.
    std::istringstream in("http://localhost:1455/auth/callback?code=pasted&state=S\nnext line\n");
    testing::internal::CaptureStdout();
    std::string code = provider::read_manual_callback_code("S", 1455, in);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "请粘贴完整回调 URL 或 ?code=...&state=...：");
    EXPECT_EQ(code, "pasted");

    std::istringstream empty("");
    testing::internal::CaptureStdout();
    // Empty input gives an empty query, which fails on the state before the code, and the chain
    // holds exactly that one message.
    auto chain = error_chain([&] { provider::read_manual_callback_code("S", 1455, empty); });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(chain, std::vector<std::string>{"OAuth state 不匹配"});
}

TEST(OAuthReply, ExactBytes)
{
    EXPECT_EQ(provider::callback_reply(true), test::kOAuthSuccessReply);
    EXPECT_EQ(provider::callback_reply(false), test::kOAuthRejectReply);
}

class OAuthResponder : public testing::Test {
protected:
    // Each test gets a listener bound to a free port before the test body runs. serve runs
    // serve_callback on another thread with a deadline fixed at call time, and the listener must
    // outlive the returned future.
    platform::LoopbackListener listener{0};
    uint16_t port = listener.port();

    std::future<std::string> serve(std::chrono::milliseconds limit = 10s)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        return std::async(std::launch::async,
                          [this, deadline] { return provider::serve_callback(listener, "S", port, deadline); });
    }
};

TEST_F(OAuthResponder, AcceptsTheCallbackAndAnswersWithTheSuccessPage)
{
    auto result = serve();
    // The %2B in the query must come back decoded as '+', while the browser side gets the exact
    // success page.
    std::string reply = test::http_exchange(port, test::callback_request("/auth/callback?code=c%2B1&state=S", port));
    EXPECT_EQ(reply, test::kOAuthSuccessReply);
    EXPECT_EQ(result.get(), "c+1");
}

TEST_F(OAuthResponder, RejectsWithThePageAndTheError)
{
    struct Case {
        std::string request;
        std::string message;
    };
    const std::vector<Case> cases = {
        {test::callback_request("/auth/callback?code=c&state=WRONG", 0), "OAuth state 不匹配"},
        {test::callback_request("/favicon.ico", 0), "回调路径无效: /favicon.ico"},
        {test::callback_request("/auth/callback?state=S", 0), "回调 URL 缺少 code"},
        // Garbage with two fields: its "target" is no URL at all.
        {std::string("\xff\xfe \x01\x02\x7f\r\n\r\n", 10), "回调 URL 格式无效"},
    };
    // Each case gets a fresh listener and thread, since one rejected request ends serve_callback.
    // The client still gets the reject page, while the future rethrows the error.
    for (const auto& c : cases) {
        platform::LoopbackListener l(0);
        auto result = std::async(std::launch::async, [&] {
            return provider::serve_callback(l, "S", l.port(), std::chrono::steady_clock::now() + 10s);
        });
        EXPECT_EQ(test::http_exchange(l.port(), c.request), test::kOAuthRejectReply) << c.message;
        auto chain = error_chain([&] { result.get(); });
        ASSERT_FALSE(chain.empty());
        EXPECT_EQ(chain.front(), c.message);
    }
}

TEST_F(OAuthResponder, ConnectionsWithoutARequestLineAreIgnored)
{
    // The responder must pass over a connection that closes without sending anything and one whose
    // line holds a single word. It closes both with no reply, then still accepts the valid
    // callback that comes after them.
    auto result = serve();
    // A spare connection that never sends anything must not hold up the rest.
    LoopbackClient silent(port);
    {
        LoopbackClient empty(port);
        empty.shutdown_write();
        EXPECT_EQ(empty.read_all(), "");  // closed without a reply
    }
    {
        LoopbackClient one_word(port);
        one_word.send("GET\r\n\r\n");
        EXPECT_EQ(one_word.read_all(), "");
    }
    EXPECT_EQ(test::http_exchange(port, test::callback_request("/auth/callback?state=S&code=late", port)),
              test::kOAuthSuccessReply);
    EXPECT_EQ(result.get(), "late");
}

TEST_F(OAuthResponder, GivesUpAtTheDeadline)
{
    // A client that connects but never sends keeps the responder waiting. At the 200 ms deadline
    // the future throws a chain of exactly one message.
    auto result = serve(200ms);
    LoopbackClient silent(port);
    auto chain = error_chain([&] { result.get(); });
    EXPECT_EQ(chain, std::vector<std::string>{"OAuth 回调等待超时"});
}

TEST_F(OAuthResponder, PortInUseFailsAtOnce)
{
    // The fixture's listener already holds port, so binding it again fails at once instead of
    // waiting. The first message names the address and port, with at least one cause after it.
    auto chain = error_chain([&] { provider::wait_for_callback("S", port); });
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0], "绑定 OAuth 回调端口失败: 127.0.0.1:" + std::to_string(port));
}

class OAuthExchange : public testing::Test {
protected:
    // Declared before base, so the mock is running and its base_url is known when base is built.
    test::MockProvider mock;
    ScopedAuthBase base{mock.base_url()};
};

TEST_F(OAuthExchange, PostsTheFormAndReadsTheTokens)
{
    // Token replies are queued and served in the order pushed. The second has a null
    // refresh_token, which must become std::nullopt.
    mock.push_token_reply({200, R"({"id_token":"i","access_token":"a","refresh_token":"r","expires_in":3600})"});
    mock.push_token_reply({200, R"({"id_token":"i2","access_token":"a2","refresh_token":null})"});

    Tokens t = provider::exchange_code_for_token("the code+", "verifier", 8080);
    EXPECT_EQ(t, (Tokens{"i", "a", "r"}));
    Tokens t2 = provider::exchange_code_for_token("c", "v", 8080);
    EXPECT_EQ(t2, (Tokens{"i2", "a2", std::nullopt}));

    auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/oauth/token");
    EXPECT_EQ(reqs[0].headers.at("content-type"), "application/x-www-form-urlencoded");
    // The form body escapes the space as %20 and the plus as %2B. The redirect_uri in it is built
    // from the port passed, 8080.
    EXPECT_EQ(reqs[0].body,
              "grant_type=authorization_code&code=the%20code%2B"
              "&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fauth%2Fcallback"
              "&client_id=app_EMoamEEZ73f0CkXaXp7hrann&code_verifier=verifier");
}

TEST_F(OAuthExchange, Failures)
{
    struct Case {
        test::MockReply reply;
        std::string message;
    };
    const std::string secret_body = R"({"error":"invalid_grant","detail":"secret-token-value"})";
    // A bad status reports its status text and the body's length but no body. A body that does not
    // parse has one message, and a missing or non-string field another. The last loop checks that
    // no message anywhere in the chain carries the secret text, even when the JSON breaks inside
    // it.
    const std::vector<Case> cases = {
        {{400, secret_body}, "Token 交换失败: status=400 Bad Request, body_len=" + std::to_string(secret_body.size())},
        {{503, ""}, "Token 交换失败: status=503 Service Unavailable, body_len=0"},
        {{200, "not json"}, "解析 Token 交换响应失败"},
        {{200, R"({"id_token":"i","access_token":"secret-token-value)"}, "解析 Token 交换响应失败"},
        {{200, R"({"id_token":"secret-token-value" x})"}, "解析 Token 交换响应失败"},
        {{200, R"({"access_token":"a"})"}, "Token 响应缺少 id_token"},
        {{200, R"({"id_token":"i","access_token":7})"}, "Token 响应缺少 access_token"},
        {{200, R"(["id_token"])"}, "Token 响应缺少 id_token"},
    };
    for (const auto& c : cases) {
        mock.push_token_reply(c.reply);
        auto chain = error_chain([&] { provider::exchange_code_for_token("c", "v", 1455); });
        ASSERT_FALSE(chain.empty());
        EXPECT_EQ(chain.front(), c.message);
        for (const auto& m : chain) EXPECT_EQ(m.find("secret-token-value"), std::string::npos) << m;
    }
}

TEST(OAuthExchangeTransport, UnreachableProvider)
{
    // A port that was free a moment ago: nothing listens there now.
    uint16_t port;
    {
        // Binding port 0 and letting the listener close leaves a port where nothing listens, so
        // the connection is refused. The first message is the request failure, with its cause
        // after it.
        platform::LoopbackListener l(0);
        port = l.port();
    }
    ScopedAuthBase base("http://127.0.0.1:" + std::to_string(port));
    auto chain = error_chain([&] { provider::exchange_code_for_token("c", "v", 1455); });
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0], "Token 交换请求失败");
}
