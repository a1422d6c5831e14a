// `ovik server ...` and `ovik sync ...` as users run them: the built binary
// serves on a free loopback port and other runs of it talk to that server.
#include "support/e2e.hpp"

#include "provider/http_client.hpp"
#include "store/store.hpp"
#include "sync/fixtures.hpp"
#include "sync/raw_http.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;
using namespace ovik;
using ovik::test::RunResult;
using ovik::test::Sandbox;
using ovik::test::TempDir;

namespace {

// `ovik server run` in the background, with HOME pointing at a sandbox.
class ServerProcess {
public:
    ServerProcess(const Sandbox& sb, const fs::path& data_dir, uint16_t port) : port_(port)
    {
        log_ = sb.home() / "server.log";
        std::vector<std::string> env_strings{"HOME=" + sb.home().string()};
        for (char** e = environ; *e; ++e) {
            std::string kv(*e);
            if (!kv.starts_with("HOME=") && !kv.starts_with("CODEX_HOME=")) env_strings.push_back(kv);
        }
        std::vector<std::string> args{OVIK_BINARY, "server", "run", "--bind", fmt::format("127.0.0.1:{}", port),
                                      "--data-dir", data_dir.string()};
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            std::vector<char*> argv, envp;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto& e : env_strings) envp.push_back(e.data());
            envp.push_back(nullptr);
            execve(OVIK_BINARY, argv.data(), envp.data());
            _exit(127);
        }
    }
    ~ServerProcess() { stop(SIGTERM); }

    // Waits until /health answers; false when the process ended or 10 s passed.
    bool ready()
    {
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, &status_, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            try {
                if (http::client().get(fmt::format("http://127.0.0.1:{}/health", port_)).status == 200) return true;
            } catch (...) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void stop(int sig)
    {
        if (pid_ <= 0) return;
        kill(pid_, sig);
        waitpid(pid_, &status_, 0);
        pid_ = -1;
    }
    std::string log() const { return fs::exists(log_) ? test::read_text(log_) : ""; }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
    uint16_t port() const { return port_; }

private:
    uint16_t port_;
    fs::path log_;
    pid_t pid_ = -1;
    int status_ = 0;
};

// Starts a server on a free port, trying another when the chosen one was taken meanwhile.
std::unique_ptr<ServerProcess> start_server(const Sandbox& sb, const fs::path& data_dir)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto server = std::make_unique<ServerProcess>(sb, data_dir, test::free_port());
        if (server->ready()) return server;
        if (server->log().find("绑定 server 失败") == std::string::npos) {
            ADD_FAILURE() << "server did not start:\n" << server->log();
            return nullptr;
        }
    }
    ADD_FAILURE() << "no free port";
    return nullptr;
}

void seed(const Sandbox& sb, const std::vector<Account>& accounts)
{
    Store store = Store::load(sb.codex_home());
    store.accounts = accounts;
    store.save(sb.codex_home());
}

}  // namespace

TEST(SyncE2E, TwoMachinesShareAccountsThroughTheServer)
{
    Sandbox admin, a, b;
    TempDir data;
    RunResult add = admin.run({"server", "user", "add", "alice", "--password", "pw", "--data-dir", data.path().string()});
    ASSERT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(add.err, "server user upserted: username=alice\n");

    auto server = start_server(admin, data.path());
    ASSERT_TRUE(server);
    EXPECT_NE(server->log().find("ovik server data dir: " + data.path().string() + "\n"), std::string::npos);
    EXPECT_NE(server->log().find("ovik server listening on " + server->url() + "\n"), std::string::npos);

    seed(a, {test::sync_account("oauth_1", "one@x.com"), test::sync_account("oauth_2", "two@x.com")});
    seed(b, {test::sync_account("oauth_9", "nine@x.com")});
    for (Sandbox* sb : {&a, &b}) {
        RunResult r = sb->run({"sync", "login", "--server", server->url() + "/", "--user", "alice", "--password", "pw"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "sync login 成功: " + server->url() + " (alice)\n");
    }

    RunResult push = a.run({"push"});
    EXPECT_EQ(push.status, 0) << push.err;
    EXPECT_EQ(push.out, "sync push 完成: accounts=2, revision=1, mode=normal\n");

    RunResult stale = b.run({"sync", "push"});
    EXPECT_EQ(stale.status, 1);
    EXPECT_NE(stale.err.find("sync push 失败: status=409 Conflict, body=revision mismatch: expected=Some(0), current=1"),
              std::string::npos)
        << stale.err;

    RunResult pull = b.run({"pull"});
    EXPECT_EQ(pull.status, 0) << pull.err;
    EXPECT_EQ(pull.out, "sync pull 完成: accounts=1 -> 3, revision=1, mode=merge\n");
    RunResult forced = b.run({"sync", "pull", "--force"});
    EXPECT_EQ(forced.out, "sync pull 完成: accounts=3 -> 2, revision=1, mode=force\n");
    EXPECT_EQ(b.run({"sync", "push", "-f"}).out, "sync push 完成: accounts=2, revision=2, mode=force\n");

    RunResult remote = a.run({"sync", "remote"});
    EXPECT_EQ(remote.status, 0) << remote.err;
    EXPECT_TRUE(remote.out.starts_with("remote: " + server->url() + " (alice) revision=2\nID ")) << remote.out;
    RunResult remote_json = a.run({"sync", "remote", "--json"});
    EXPECT_EQ(nlohmann::json::parse(remote_json.out)["revision"], 2);

    RunResult status = a.run({"sync", "status"});
    std::string token = *Store::load(a.codex_home()).sync.token;
    EXPECT_NE(status.out.find("token: <stored>\n"), std::string::npos);
    EXPECT_EQ(status.out.find(token), std::string::npos);
    EXPECT_EQ(server->log().find(token), std::string::npos);
    EXPECT_NE(server->log().find("sync push: username=alice, old_revision=1, new_revision=2, accounts=2, force=true\n"),
              std::string::npos);
}

TEST(SyncE2E, ServerStartFailures)
{
    Sandbox sb;
    TempDir data;
    RunResult name = sb.run({"server", "run", "--bind", "localhost:8765", "--data-dir", data.path().string()});
    EXPECT_EQ(name.status, 1);
    EXPECT_NE(name.err.find("监听地址无效: localhost:8765"), std::string::npos) << name.err;

    auto server = start_server(sb, data.path());
    ASSERT_TRUE(server);
    std::string bind = fmt::format("127.0.0.1:{}", server->port());
    RunResult taken = sb.run({"server", "run", "--bind", bind, "--data-dir", data.path().string()}, "", 10);
    EXPECT_EQ(taken.status, 1);
    EXPECT_NE(taken.err.find("绑定 server 失败: " + bind), std::string::npos) << taken.err;

    RunResult empty = sb.run({"server", "user", "add", "bob", "--password", ""});
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("密码不能为空"), std::string::npos);
    RunResult bad = sb.run({"server", "user", "add", "../bob", "--password", "x"});
    EXPECT_NE(bad.err.find("用户名只能包含字母、数字、- 和 _"), std::string::npos);
}

TEST(SyncE2E, UserAddDefaultsToTheCodexHome)
{
    Sandbox sb;
    RunResult r = sb.run({"server", "user", "add", "carol", "--password", "pw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(sb.codex_home() / "ovik-server" / "server.toml"));
    EXPECT_TRUE(fs::exists(sb.codex_home() / "ovik-server" / "states" / "carol.toml"));
}

TEST(SyncE2E, BadInputGetsRefusedAndTheServerKeepsServing)
{
    Sandbox sb;
    TempDir root;
    fs::path data = root.path() / "data";
    ASSERT_EQ(sb.run({"server", "user", "add", "alice", "--password", "pw", "--data-dir", data.string()}).status, 0);
    auto server = start_server(sb, data);
    ASSERT_TRUE(server);
    using test::http_request;
    const std::string json_type = "Content-Type: application/json\r\n";
    struct Case {
        std::string request;
        int status;
    };
    const Case cases[] = {
        {http_request("POST", "/v1/login", json_type, "{\"username\":"), 400},
        {http_request("POST", "/v1/login", json_type, R"({"username":["a"],"password":"pw"})"), 422},
        {http_request("POST", "/v1/login", "", R"({"username":"alice","password":"pw"})"), 415},
        {http_request("POST", "/v1/login", json_type, R"({"username":"../x","password":"pw"})"), 400},
        {http_request("POST", "/v1/login", json_type, R"({"username":"a b","password":"pw"})"), 400},
        {http_request("GET", "/v1/state", "Authorization: Bearer a\x02z\r\n"), 401},
        {http_request("PUT", "/v1/state", json_type + "Content-Length: 999999999999\r\n", ""), 413},
        {http_request("GET", "/v2/state", ""), 404},
        {http_request("PATCH", "/v1/login", ""), 405},
    };
    for (const Case& c : cases) {
        test::RawReply r = test::raw_request(server->port(), c.request);
        EXPECT_EQ(r.status, c.status) << c.request;
        EXPECT_FALSE(r.body.empty()) << c.request;
    }
    EXPECT_EQ(http::client().get(server->url() + "/health").body, "ok");
    // Only the data directory and the server's log were written.
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(root.path())) top.push_back(e.path().filename().string());
    EXPECT_EQ(top, std::vector<std::string>{"data"});
    for (const auto& e : fs::recursive_directory_iterator(data)) {
        std::string rel = fs::relative(e.path(), data).string();
        EXPECT_TRUE(rel == "server.toml" || rel == "server.toml.lock" || rel == "states" ||
                    rel == "states/alice.toml" || rel.starts_with("ovik-backups"))
            << rel;
    }
}

TEST(SyncE2E, PullBeforeLoginFails)
{
    Sandbox sb;
    RunResult r = sb.run({"sync", "pull"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("未登录 sync server，请先运行 sync login"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(sb.codex_home() / "ovik.toml"));
}
