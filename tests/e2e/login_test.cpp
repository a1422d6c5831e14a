// `ovik login` as a user meets it: the program runs with its standard output
// on a pipe, the test reads the printed authorize URL, plays the browser on
// 127.0.0.1 (or pastes the callback in manual mode), and the mock provider
// answers the token exchange.
#include "platform/socket.hpp"
#include "provider/oauth.hpp"
#include "provider/oauth_test_support.hpp"
#include "store/store.hpp"
#include "support/e2e.hpp"
#include "support/mock_provider.hpp"
#include "support/oauth_replies.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
using namespace ovik;
using test::RunResult;
using test::Sandbox;

namespace {

// `ovik ARGS` in the background, its standard output piped through `tee` into
// a file the test watches; optionally its standard input from a FIFO.
class BackgroundOvik {
public:
    BackgroundOvik(const Sandbox& sb, const std::vector<std::string>& args, bool stdin_fifo = false)
        : out_(sb.home() / "ovik.out"), fifo_(sb.home() / "ovik.in")
    {
        // Left by an earlier run in the same home.
        fs::remove(out_);
        fs::remove(fifo_);
        std::string script = "set -o pipefail; out=\"$1\"; shift; ";
        if (stdin_fifo) {
            if (mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
            script += "\"$0\" \"$@\" < \"" + fifo_.string() + "\" | tee \"$out\"";
        } else {
            script += "\"$0\" \"$@\" | tee \"$out\"";
        }
        std::vector<std::string> argv{"-c", script, OVIK_BINARY, out_.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        thread_ = std::thread([this, &sb, argv] {
            result_ = sb.run_program("bash", argv, "", 60);
            done_ = true;
        });
        // The shell opens the FIFO before it starts ovik, and that open waits
        // for a writer: open ours as soon as its reading end exists.
        if (stdin_fifo)
            test::wait_until([&] { return (writer_ = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; });
    }
    ~BackgroundOvik()
    {
        if (writer_ >= 0) close(writer_);
        if (thread_.joinable()) thread_.join();
    }

    // The output so far.
    std::string output() const
    {
        std::error_code ec;
        return fs::exists(out_, ec) ? test::read_text(out_) : "";
    }
    // Waits until the output contains `needle`; false when the program ended without it.
    bool printed(const std::string& needle)
    {
        test::wait_until([&] { return done_ || output().find(needle) != std::string::npos; });
        return output().find(needle) != std::string::npos;
    }
    // Waits until the output contains `needle`; returns the output.
    std::string wait_for(const std::string& needle)
    {
        if (!printed(needle)) ADD_FAILURE() << "never printed: " << needle << "\nso far: " << output();
        return output();
    }
    // Writes one line to the program's standard input and ends it.
    void type_line(const std::string& line)
    {
        ASSERT_GE(writer_, 0);
        ASSERT_EQ(write(writer_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        close(writer_);
        writer_ = -1;
    }
    RunResult finish()
    {
        if (writer_ >= 0) close(writer_);
        writer_ = -1;
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    fs::path out_, fifo_;
    int writer_ = -1;
    std::thread thread_;
    std::atomic<bool> done_ = false;
    RunResult result_;
};

// The value of one query member of the authorize URL.
std::string query_value(const std::string& url, const std::string& name)
{
    size_t at = url.find("&" + name + "=");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    return url.substr(at, url.find('&', at) - at);
}

// The authorize URL from the printed text.
std::string printed_url(const std::string& out)
{
    const std::string head = "请打开以下 URL 完成 Codex OAuth 登录：\n";
    if (out.rfind(head, 0) != 0) {
        ADD_FAILURE() << "no URL in: " << out;
        return "";
    }
    size_t start = head.size();
    return out.substr(start, out.find('\n', start) - start);
}

class LoginE2e : public testing::Test {
protected:
    Sandbox sb;
    test::MockProvider mock;
    uint16_t port = 0;
    std::string id_token = test::make_jwt(
        {{"email", "user@example.com"},
         {"https://api.openai.com/auth", {{"chatgpt_plan_type", "team"}, {"account_id", "acc-1"}}}});

    void SetUp() override { sb.env["OVIK_AUTH_BASE_URL"] = mock.base_url(); }
    std::string port_text() const { return std::to_string(port); }
    std::string redirect() const { return "http://localhost:" + port_text() + "/auth/callback"; }
    bool store_exists() const { return fs::exists(sb.codex_home() / "ovik.toml"); }

    // `ovik ARGS`, "PORT" in them replaced by a free port, once it printed
    // `needle`. The program binds the port itself, a moment after it was
    // found free: when another process took it meanwhile, another is tried.
    std::unique_ptr<BackgroundOvik> start(std::vector<std::string> args, const std::string& needle,
                                          bool stdin_fifo = false)
    {
        const std::vector<std::string> pattern = args;
        std::unique_ptr<BackgroundOvik> ovik;
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = test::free_port();
            std::replace(args.begin(), args.end(), std::string("PORT"), port_text());
            ovik = std::make_unique<BackgroundOvik>(sb, args, stdin_fifo);
            if (ovik->printed(needle)) return ovik;
            RunResult r = ovik->finish();
            if (r.err.find("绑定 OAuth 回调端口失败") == std::string::npos) break;
            args = pattern;
        }
        ADD_FAILURE() << "never printed: " << needle << "\nso far: " << ovik->output();
        return ovik;
    }
};

}  // namespace

TEST_F(LoginE2e, BrowserLoginOverTheLoopbackCallback)
{
    mock.push_token_reply(
        {200,
         nlohmann::json{{"id_token", id_token}, {"access_token", "access-1"}, {"refresh_token", "refresh-1"}}.dump()});
    auto ovik = start({"login", "--port", "PORT", "--switch"}, "等待浏览器回调: ");
    std::string out = ovik->wait_for("等待浏览器回调: " + redirect() + "\n");

    std::string url = printed_url(out);
    EXPECT_EQ(url.rfind(mock.base_url() +
                            "/oauth/authorize?response_type=code&client_id=app_EMoamEEZ73f0CkXaXp7hrann"
                            "&redirect_uri=http%3A%2F%2Flocalhost%3A" +
                            port_text() + "%2Fauth%2Fcallback&",
                        0),
              0u)
        << url;
    std::string state = query_value(url, "state");
    std::string challenge = query_value(url, "code_challenge");
    ASSERT_EQ(state.size(), 43u);

    // The browser comes back with the code.
    std::string reply = test::http_exchange(
        port, test::callback_request("/auth/callback?code=auth-code%2B1&scope=openid&state=" + state, port));
    EXPECT_EQ(reply, test::kOAuthSuccessReply);

    RunResult r = ovik->finish();
    ASSERT_EQ(r.status, 0) << r.err;
    Store store = Store::load(sb.codex_home());
    ASSERT_EQ(store.accounts.size(), 1u);
    const Account& a = store.accounts[0];
    EXPECT_EQ(r.out, "请打开以下 URL 完成 Codex OAuth 登录：\n" + url + "\n\n等待浏览器回调: " + redirect() +
                         "\nOAuth 登录完成: user@example.com (" + a.id + ")\n");
    EXPECT_EQ(a.email, "user@example.com");
    EXPECT_EQ(a.plan_type, "team");
    EXPECT_EQ(a.tokens, (Tokens{id_token, "access-1", "refresh-1"}));
    EXPECT_EQ(store.meta.current_account_id, a.id);
    auto auth = nlohmann::json::parse(test::read_text(sb.codex_home() / "auth.json"));
    EXPECT_EQ(auth["tokens"]["refresh_token"], "refresh-1");

    // The exchange carried the code and the verifier behind the challenge.
    auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].form.at("grant_type"), "authorization_code");
    EXPECT_EQ(reqs[0].form.at("code"), "auth-code+1");
    EXPECT_EQ(reqs[0].form.at("redirect_uri"), redirect());
    EXPECT_EQ(reqs[0].form.at("client_id"), "app_EMoamEEZ73f0CkXaXp7hrann");
    EXPECT_EQ(provider::code_challenge(reqs[0].form.at("code_verifier")), challenge);
}

TEST_F(LoginE2e, ManualModeReadsThePastedCallback)
{
    // A token reply without refresh token still logs in.
    mock.push_token_reply({200, nlohmann::json{{"id_token", id_token}, {"access_token", "access-1"}}.dump()});
    auto ovik = start({"login", "oauth", "--manual", "--port", "PORT", "--alias", " work "},
                      "请粘贴完整回调 URL 或 ?code=...&state=...：", true);
    std::string state = query_value(printed_url(ovik->output()), "state");
    ovik->type_line("  ??code=pasted&state=" + state + "\n");

    RunResult r = ovik->finish();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("等待浏览器回调"), std::string::npos);
    EXPECT_NE(r.out.find("：OAuth 登录完成: user@example.com (oauth_"), std::string::npos) << r.out;
    ASSERT_EQ(mock.requests().size(), 1u);
    EXPECT_EQ(mock.requests()[0].form.at("code"), "pasted");
    Store store = Store::load(sb.codex_home());
    ASSERT_EQ(store.accounts.size(), 1u);
    EXPECT_EQ(store.accounts[0].tokens->refresh_token, std::nullopt);
    // The alias is trimmed as for API-key accounts.
    EXPECT_EQ(store.accounts[0].alias, "work");
    EXPECT_EQ(store.meta.current_account_id, std::nullopt);
    EXPECT_FALSE(fs::exists(sb.codex_home() / "auth.json"));
}

TEST_F(LoginE2e, ARejectedCallbackEndsTheLoginWithoutSaving)
{
    auto ovik = start({"login", "--port", "PORT"}, "等待浏览器回调");
    // A request without a request line first: ignored, the login keeps waiting.
    {
        test::LoopbackClient idle(port);
        idle.shutdown_write();
        EXPECT_EQ(idle.read_all(), "");
    }
    EXPECT_EQ(test::http_exchange(port, test::callback_request("/auth/callback?code=c&state=forged", port)),
              test::kOAuthRejectReply);
    RunResult r = ovik->finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: OAuth state 不匹配\n") << r.err;
    EXPECT_TRUE(mock.requests().empty());
    EXPECT_FALSE(store_exists());
}

TEST_F(LoginE2e, AFailedExchangeSavesNothing)
{
    const std::string body = R"({"error":"invalid_grant"})";
    mock.push_token_reply({400, body});
    auto ovik = start({"login", "--port", "PORT"}, "等待浏览器回调");
    std::string state = query_value(printed_url(ovik->output()), "state");
    EXPECT_EQ(test::http_exchange(port, test::callback_request("/auth/callback?code=c&state=" + state, port)),
              test::kOAuthSuccessReply);
    RunResult r = ovik->finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Token 交换失败: status=400 Bad Request, body_len=" + std::to_string(body.size()) + "\n");
    EXPECT_FALSE(store_exists());
}

TEST_F(LoginE2e, APortInUseFailsAtOnce)
{
    platform::LoopbackListener taken(0);
    port = taken.port();
    RunResult r = sb.run({"login", "--port", port_text()}, "", 20);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: 绑定 OAuth 回调端口失败: 127.0.0.1:" + port_text() + "\n", 0), 0u) << r.err;
    EXPECT_EQ(r.out.find("等待浏览器回调"), std::string::npos);
    EXPECT_FALSE(store_exists());
}
