// `ovik server ...` and `ovik sync ...` as users run them: the built binary
// serves on a free loopback port and other runs of it talk to that server.
#include "support/e2e.hpp"
#include "support/postgres.hpp"
#include "support/terminal.hpp"
#include "support/wait.hpp"

#include "provider/http_client.hpp"
#include "store/store.hpp"
#include "sync/fixtures.hpp"
#include "sync/raw_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <utility>

// The parent's environment is copied from environ into the server's environment.
extern char** environ;

namespace fs = std::filesystem;
using namespace ovik;
using ovik::test::run_on_terminal;
using ovik::test::RunResult;
using ovik::test::Sandbox;
using ovik::test::TempDir;
using ovik::test::TerminalRun;

namespace {

// `ovik server run` in the background, with HOME pointing at a sandbox and the sandbox's variables set.
// With `tls` (certificate, key) it serves HTTPS and is checked against that certificate.
struct Tls {
    // Paths of the PEM certificate and the private key passed to the server.
    fs::path cert, key;
};

// Owns one forked server child. The constructor starts it, ready() waits for it and learns its
// port, and stop() or the destructor ends it. pid_ is -1 once the child has been reaped.
class ServerProcess {
public:
    // With no data folder the server keeps its data where the environment says (OVIK_SERVER_DATABASE).
    ServerProcess(const Sandbox& sb, const std::optional<fs::path>& data_dir, uint16_t port,
                  std::optional<Tls> tls = {})
        : port_(port), tls_(std::move(tls))
    {
        // The child's stderr goes to this log, which ready() and the tests read.
        log_ = sb.home() / "server.log";
        // HOME points at the sandbox. The parent's HOME and CODEX_HOME are left out so they cannot
        // reach the server. Sandbox variables that have a value are appended after the rest.
        std::vector<std::string> env_strings{"HOME=" + sb.home().string()};
        for (char** e = environ; *e; ++e) {
            std::string kv(*e);
            if (!kv.starts_with("HOME=") && !kv.starts_with("CODEX_HOME=")) env_strings.push_back(kv);
        }
        for (const auto& [name, value] : sb.env)
            if (value) env_strings.push_back(name + "=" + *value);
        // A port of 0 is passed as is, and the server then picks one; ready() reads it from the
        // log.
        std::vector<std::string> args{OVIK_BINARY, "server", "run", "--bind", fmt::format("127.0.0.1:{}", port)};
        if (data_dir) args.insert(args.end(), {"--data-dir", data_dir->string()});
        if (tls_) {
            for (const std::string& a :
                 {std::string("--tls-cert"), tls_->cert.string(), std::string("--tls-key"), tls_->key.string()})
                args.push_back(a);
        }
        pid_ = fork();
        if (pid_ == 0) {
            // In the child, stderr goes to the truncated log, and stdin and stdout go to
            // /dev/null.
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
            // execve only returns on failure. _exit then ends the child without running the
            // destructors or test handlers it inherited from the parent.
            execve(OVIK_BINARY, argv.data(), envp.data());
            _exit(127);
        }
    }
    // SIGTERM followed by a wait, so no server outlives the object that started it.
    ~ServerProcess() { stop(SIGTERM); }

    // Waits until the server said where it listens and /health answers; false
    // when the process ended first.
    bool ready()
    {
        bool up = false;
        test::wait_until([&] {
            // If the child has already exited, it is reaped and waiting stops with up still false.
            if (waitpid(pid_, &status_, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            // The start-up lines are written once serving has begun; they name the port.
            std::string text = log();
            size_t at = text.find("listening on ");
            if (at == std::string::npos) return false;
            if (port_ == 0)
                port_ = static_cast<uint16_t>(std::stoi(text.substr(text.find(':', text.find("//", at)) + 1)));
            try {
                http::Client client;
                if (tls_) client.trust_ca_file(tls_->cert.string());
                // Any exception, such as a refused connection or a failed TLS check, leaves up
                // false, and the loop tries again.
                up = client.get(url() + "/health").status == 200;
            } catch (...) {
            }
            return up;
        });
        return up;
    }
    void stop(int sig)
    {
        // The child has already been reaped or was never started, so there is no process to
        // signal.
        if (pid_ <= 0) return;
        kill(pid_, sig);
        waitpid(pid_, &status_, 0);
        pid_ = -1;
    }
    std::string log() const { return fs::exists(log_) ? test::read_text(log_) : ""; }
    std::string url() const { return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_); }
    uint16_t port() const { return port_; }

private:
    uint16_t port_;
    std::optional<Tls> tls_;
    fs::path log_;
    pid_t pid_ = -1;
    int status_ = 0;
};

// Starts a server on a free port, trying another when the chosen one was taken
// meanwhile (a server told to pick its own port does not say which it got).
std::unique_ptr<ServerProcess> start_server(const Sandbox& sb, const std::optional<fs::path>& data_dir,
                                            const std::optional<Tls>& tls = {})
{
    // Up to five attempts. A retry happens only when the log shows the bind failure, meaning the
    // port was taken between free_port and the bind. Any other failure is reported at once.
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto server = std::make_unique<ServerProcess>(sb, data_dir, test::free_port(), tls);
        if (server->ready()) return server;
        if (server->log().find("绑定 server 失败") == std::string::npos) {
            ADD_FAILURE() << "server did not start:\n" << server->log();
            return nullptr;
        }
    }
    ADD_FAILURE() << "no free port";
    return nullptr;
}

// A throw-away self-signed certificate for 127.0.0.1, made with the openssl tool.
Tls make_certificate(const Sandbox& sb, const fs::path& dir)
{
    Tls tls{dir / "cert.pem", dir / "key.pem"};
    RunResult r = sb.run_program(
        "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", tls.key.string(),
                    "-out", tls.cert.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return tls;
}

// A connection that sends part of a request and then waits; closed with the object.
class HalfOpen {
public:
    HalfOpen(uint16_t port, const std::string& bytes)
    {
        // If connect fails, nothing is sent, but the socket stays open until the destructor.
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            (void)send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    ~HalfOpen() { close(fd_); }
    HalfOpen(const HalfOpen&) = delete;
    HalfOpen& operator=(const HalfOpen&) = delete;

private:
    int fd_ = -1;
};

// Replaces the accounts in the sandbox's store and saves it.
void seed(const Sandbox& sb, const std::vector<Account>& accounts)
{
    Store store = Store::load(sb.codex_home());
    store.accounts = accounts;
    store.save(sb.codex_home());
}

}  // namespace

TEST(SyncE2E, TwoMachinesShareAccountsThroughTheServer)
{
    // admin runs the server-side commands, while a and b act as two client machines, each with its
    // own HOME.
    Sandbox admin, a, b;
    TempDir data;
    RunResult add = admin.run(
        {"server", "user", "add", "alice", "--password-stdin", "--data-dir", data.path().string()}, "pw\n");
    ASSERT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(add.err, "server user upserted: username=alice\n");

    // The server serves the folder where alice was just added.
    auto server = start_server(admin, data.path());
    ASSERT_TRUE(server);
    EXPECT_NE(server->log().find("ovik server data dir: " + data.path().string() + "\n"), std::string::npos);
    EXPECT_NE(server->log().find("ovik server listening on " + server->url() + "\n"), std::string::npos);

    seed(a, {test::sync_account("oauth_1", "one@x.com"), test::sync_account("oauth_2", "two@x.com")});
    seed(b, {test::sync_account("oauth_9", "nine@x.com")});
    for (Sandbox* sb : {&a, &b}) {
        // The login URL ends with a slash, yet the success line reports it without one.
        RunResult r = sb->run(
            {"sync", "login", "--server", server->url() + "/", "--user", "alice", "--password", "pw"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "sync login 成功: " + server->url() + " (alice)\n");
    }

    // push given at the top level is reported the same way as sync push.
    RunResult push = a.run({"push"});
    EXPECT_EQ(push.status, 0) << push.err;
    EXPECT_EQ(push.out, "sync push 完成: accounts=2, revision=1, mode=normal\n");

    // b has never synced, so its last revision is 0 while the server is at 1, and the push is
    // refused.
    RunResult stale = b.run({"sync", "push"});
    EXPECT_EQ(stale.status, 1);
    EXPECT_EQ(stale.err,
              "Error: sync push 被拒绝: 服务器上的账号库已是 revision 1，本机上次同步的是 revision 0。请先运行 `ovik "
              "sync pull` 合并，再 push。\n");

    // A merge pull adds a's two accounts to b's one: 1 -> 3.
    RunResult pull = b.run({"pull"});
    EXPECT_EQ(pull.status, 0) << pull.err;
    EXPECT_EQ(pull.out, "sync pull 完成: accounts=1 -> 3, revision=1, mode=merge\n");
    // A forced pull replaces b's accounts with the server's two: 3 -> 2.
    RunResult forced = b.run({"sync", "pull", "--force"});
    EXPECT_EQ(forced.out, "sync pull 完成: accounts=3 -> 2, revision=1, mode=force\n");
    // A forced push from b moves the revision to 2 even though nothing new was pulled.
    EXPECT_EQ(b.run({"sync", "push", "-f"}).out, "sync push 完成: accounts=2, revision=2, mode=force\n");

    RunResult remote = a.run({"sync", "remote"});
    EXPECT_EQ(remote.status, 0) << remote.err;
    EXPECT_TRUE(remote.out.starts_with("remote: " + server->url() + " (alice) revision=2\nID ")) << remote.out;
    RunResult remote_json = a.run({"sync", "remote", "--json"});
    EXPECT_EQ(nlohmann::json::parse(remote_json.out)["revision"], 2);

    RunResult status = a.run({"sync", "status"});
    // The token stored in a's store is shown only as "<stored>" and appears neither in the status
    // output nor in the server's log.
    std::string token = *Store::load(a.codex_home()).sync.token;
    EXPECT_NE(status.out.find("token: <stored>\n"), std::string::npos);
    EXPECT_EQ(status.out.find(token), std::string::npos);
    EXPECT_EQ(server->log().find(token), std::string::npos);
    EXPECT_NE(server->log().find("sync push: username=alice, old_revision=1, new_revision=2, accounts=2, force=true\n"),
              std::string::npos);
}

namespace {

// Account ids in the order the store holds them.
std::vector<std::string> ids_of(const Sandbox& sb)
{
    std::vector<std::string> ids;
    for (const Account& a : Store::load(sb.codex_home()).accounts) ids.push_back(a.id);
    return ids;
}

}  // namespace

// A removal travels: a machine that still has the account drops it at its next
// pull instead of pushing it back; a later login brings it back everywhere.
TEST(SyncE2E, RemovedAccountsStayRemovedAcrossMachines)
{
    Sandbox admin, a, b;
    TempDir data;
    ASSERT_EQ(
        admin.run({"server", "user", "add", "alice", "--password-stdin", "--data-dir", data.path().string()}, "pw\n")
            .status,
        0);
    auto server = start_server(admin, data.path());
    ASSERT_TRUE(server);
    seed(a, {test::sync_account("oauth_keep", "keep@x.com")});
    // An API-key account is added after oauth_keep, which makes it the second account.
    RunResult added = a.run({"login", "api", "--key", "sk-removed-key-0001"});
    ASSERT_EQ(added.status, 0) << added.err;
    std::vector<std::string> both = ids_of(a);
    ASSERT_EQ(both.size(), 2u);
    std::string removed = both[1];
    // A copy of the account as it was before the removal, used later to seed machine c.
    const Account before_removal = Store::load(a.codex_home()).accounts[1];
    for (Sandbox* sb : {&a, &b})
        ASSERT_EQ(
            sb->run({"sync", "login", "--server", server->url(), "--user", "alice", "--password-stdin"}, "pw\n").status,
            0);
    ASSERT_EQ(a.run({"push"}).status, 0);
    ASSERT_EQ(b.run({"pull"}).status, 0);
    EXPECT_EQ(ids_of(b).size(), 2u);

    // Removed on A and pushed; B pulls, pushes; A pulls: still removed.
    ASSERT_EQ(a.run({"remove", removed}).status, 0);
    RunResult push = a.run({"push"});
    ASSERT_EQ(push.status, 0) << push.err;
    // The push after a removal prints nothing on stderr.
    EXPECT_EQ(push.err, "");
    RunResult pull = b.run({"pull"});
    // b, which still had the account, drops it during the merge pull instead of keeping it: 2 ->
    // 1.
    EXPECT_EQ(pull.out, "sync pull 完成: accounts=2 -> 1, revision=2, mode=merge\n");
    EXPECT_EQ(ids_of(b), std::vector<std::string>{"oauth_keep"});
    EXPECT_EQ(b.run({"push"}).out, "sync push 完成: accounts=1, revision=3, mode=normal\n");
    // a already had only one account, so its pull reports 1 -> 1, at the revision b pushed.
    EXPECT_EQ(a.run({"pull"}).out, "sync pull 完成: accounts=1 -> 1, revision=3, mode=merge\n");
    EXPECT_EQ(ids_of(a), std::vector<std::string>{"oauth_keep"});
    // The removal is kept with its time, in the store and on the server.
    Store stored = Store::load(b.codex_home());
    ASSERT_EQ(stored.removals.size(), 1u);
    EXPECT_EQ(stored.removals[0].id, removed);
    auto remote = nlohmann::json::parse(a.run({"sync", "remote", "--json"}).out);
    EXPECT_EQ(remote["removals"][0]["id"], removed);

    // A forced push from a machine that still holds it does not undo the removal.
    Sandbox c;
    // c never saw the removal and still holds the removed account.
    seed(c, {test::sync_account("oauth_keep", "keep@x.com"), before_removal});
    ASSERT_EQ(c.run({"sync", "login", "--server", server->url(), "--user", "alice", "--password-stdin"}, "pw\n").status,
              0);
    // The forced push from c does not bring the account back: b's next pull still leaves only
    // oauth_keep.
    ASSERT_EQ(c.run({"push", "--force"}).status, 0);
    ASSERT_EQ(b.run({"pull"}).status, 0);
    EXPECT_EQ(ids_of(b), std::vector<std::string>{"oauth_keep"});

    // Added again by a login after the removal: back on every machine.
    ASSERT_EQ(a.run({"login", "api", "--key", "sk-removed-key-0001"}).status, 0);
    EXPECT_TRUE(Store::load(a.codex_home()).removals.empty());
    ASSERT_EQ(a.run({"pull"}).status, 0);
    ASSERT_EQ(a.run({"push"}).status, 0);
    ASSERT_EQ(b.run({"pull"}).status, 0);
    EXPECT_EQ(ids_of(b).size(), 2u);
    EXPECT_TRUE(Store::load(b.codex_home()).removals.empty());
}

// Passwords asked for on the terminal without echo, read from standard input,
// or taken from the command line with a notice.
TEST(SyncE2E, PasswordsStayOffTheCommandLine)
{
    Sandbox sb;
    TempDir data;
    std::vector<std::string> add{"server", "user", "add", "alice", "--data-dir", data.path().string()};
    // run_on_terminal answers each prompt with the given input. screen is everything the terminal
    // showed.
    TerminalRun typed = run_on_terminal(sb, add, {{"密码: ", "s3cret-pw\n"}, {"再次输入密码: ", "s3cret-pw\n"}});
    EXPECT_EQ(typed.status, 0) << typed.screen;
    // The typed password never appears on the screen.
    EXPECT_EQ(typed.screen.find("s3cret-pw"), std::string::npos) << typed.screen;
    EXPECT_NE(typed.screen.find("server user upserted: username=alice"), std::string::npos) << typed.screen;
    // When the two entries differ, user add fails with status 1.
    TerminalRun differ = run_on_terminal(sb, add, {{"密码: ", "one\n"}, {"再次输入密码: ", "two\n"}});
    EXPECT_EQ(differ.status, 1);
    EXPECT_NE(differ.screen.find("两次输入的密码不一致"), std::string::npos) << differ.screen;
    // Ctrl-C at the prompt ends ovik as the signal does, with echo back on.
    TerminalRun cancelled = run_on_terminal(sb, add, {{"密码: ", "\x03"}});
    EXPECT_EQ(cancelled.status, 128 + SIGINT) << cancelled.screen;
    EXPECT_TRUE(cancelled.echo_after);

    auto server = start_server(sb, data.path());
    ASSERT_TRUE(server);
    std::vector<std::string> login{"sync", "login", "--server", server->url(), "--user", "alice"};
    TerminalRun asked = run_on_terminal(sb, login, {{"密码: ", "s3cret-pw\n"}});
    EXPECT_EQ(asked.status, 0) << asked.screen;
    EXPECT_EQ(asked.screen.find("s3cret-pw"), std::string::npos) << asked.screen;

    // Without a terminal the prompt cannot be shown: say how else to give it.
    RunResult no_terminal = sb.run(login);
    EXPECT_EQ(no_terminal.status, 1);
    EXPECT_EQ(no_terminal.err, "Error: 没有可输入密码的终端，请用 --password-stdin 从标准输入传入密码\n");

    std::vector<std::string> from_stdin = login;
    from_stdin.push_back("--password-stdin");
    RunResult piped = sb.run(from_stdin, "s3cret-pw\n");
    EXPECT_EQ(piped.status, 0) << piped.err;
    // A password read from standard input gives no notice.
    EXPECT_EQ(piped.err, "");

    std::vector<std::string> given = login;
    given.insert(given.end(), {"--password", "s3cret-pw"});
    // A password on the command line still logs in, but a notice is printed on stderr.
    RunResult visible = sb.run(given);
    EXPECT_EQ(visible.status, 0) << visible.err;
    EXPECT_EQ(visible.err,
              "提示: --password 的值会出现在进程列表和 shell 历史中，本机其他用户可以看到；可改用 --password-stdin，"
              "或省略它在终端输入。\n");
}

TEST(SyncE2E, ServerStartFailures)
{
    Sandbox sb;
    TempDir data;
    // A host name is refused; --bind takes an IP address and a port.
    RunResult name = sb.run({"server", "run", "--bind", "localhost:8765", "--data-dir", data.path().string()});
    EXPECT_EQ(name.status, 1);
    EXPECT_NE(name.err.find("监听地址无效: localhost:8765"), std::string::npos) << name.err;

    auto server = start_server(sb, data.path());
    ASSERT_TRUE(server);
    // Serving plain HTTP on loopback gives no warning.
    EXPECT_EQ(server->log().find("警告"), std::string::npos) << server->log();
    std::string bind = fmt::format("127.0.0.1:{}", server->port());
    TempDir other;
    // The port of the running server is already taken, so this server fails to bind and exits with
    // 1.
    RunResult taken = sb.run({"server", "run", "--bind", bind, "--data-dir", other.path().string()}, "", 10);
    EXPECT_EQ(taken.status, 1);
    EXPECT_NE(taken.err.find("绑定 server 失败: " + bind), std::string::npos) << taken.err;

    // A second server on the same folder stops before it binds anything; on an
    // address other than loopback it first warns about plain HTTP.
    RunResult second = sb.run({"server", "run", "--bind", "0.0.0.0:8765", "--data-dir", data.path().string()}, "", 10);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("警告: 服务以明文 HTTP 监听 0.0.0.0:8765，密码、令牌和账号凭据会以明文传输；"
                              "请使用 --tls-cert/--tls-key 或放在 HTTPS 反向代理之后。\n"),
              std::string::npos)
        << second.err;
    EXPECT_NE(second.err.find("数据目录已被另一个 server 使用: " + data.path().string()), std::string::npos)
        << second.err;

    // Giving only one of --tls-cert and --tls-key exits with 2, not the 1 of the other failures.
    for (const auto& args : std::vector<std::vector<std::string>>{{"server", "run", "--tls-cert", "/nowhere/cert.pem"},
                                                                  {"server", "run", "--tls-key", "/nowhere/key.pem"}}) {
        RunResult half = sb.run(args, "", 10);
        EXPECT_EQ(half.status, 2) << half.err;
    }
    // Both files are given but cannot be read; the certificate path is named in the error.
    RunResult unreadable = sb.run({"server", "run", "--bind", "127.0.0.1:0", "--data-dir", other.path().string(),
                                   "--tls-cert", "/nowhere/cert.pem", "--tls-key", "/nowhere/key.pem"},
                                  "", 10);
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_NE(unreadable.err.find("读取 TLS 证书失败: /nowhere/cert.pem"), std::string::npos) << unreadable.err;
    // One file that exists but is not PEM is used as both certificate and key.
    test::write_text(other.path() / "junk.pem", "not a certificate\n");
    RunResult junk = sb.run(
        {"server", "run", "--bind", "127.0.0.1:0", "--data-dir", other.path().string(), "--tls-cert",
         (other.path() / "junk.pem").string(), "--tls-key", (other.path() / "junk.pem").string()},
        "", 10);
    EXPECT_EQ(junk.status, 1);
    EXPECT_NE(junk.err.find("加载 TLS 证书或私钥失败"), std::string::npos) << junk.err;

    // An empty password, a name containing a path, and a 300-character name are each refused.
    RunResult empty = sb.run({"server", "user", "add", "bob", "--password", ""});
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("密码不能为空"), std::string::npos);
    RunResult bad = sb.run({"server", "user", "add", "../bob", "--password", "x"});
    EXPECT_NE(bad.err.find("用户名只能包含字母、数字、- 和 _"), std::string::npos);
    // Refused before anything is written.
    TempDir fresh;
    RunResult long_name = sb.run(
        {"server", "user", "add", std::string(300, 'x'), "--password", "x", "--data-dir", fresh.path().string()});
    EXPECT_EQ(long_name.status, 1);
    EXPECT_NE(long_name.err.find("用户名不能超过 64 个字符"), std::string::npos) << long_name.err;
    // The fresh folder stays empty, so the check runs before any file is created.
    EXPECT_TRUE(fs::is_empty(fresh.path()));
}

TEST(SyncE2E, UserAddDefaultsToTheCodexHome)
{
    Sandbox sb;
    // Without --data-dir, user add writes under ovik-server in the Codex home.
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
    // Each malformed request gets its own status: 400 for cut-off JSON, 422 for a wrong field
    // type, 415 for a missing Content-Type, 400 for path-like or spaced names, 401 for a control
    // byte in the token, 413 for an oversized Content-Length with no body, 404 for an unknown
    // version, and 405 for a wrong method.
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
        // Every refusal carries a body.
        EXPECT_FALSE(r.body.empty()) << c.request;
    }
    // The server still answers /health after all of these requests.
    EXPECT_EQ(http::client().get(server->url() + "/health").body, "ok");
    // Only the data directory and the server's log were written.
    std::vector<std::string> top;
    // The server's log is in the sandbox home, so data is the only entry under root.
    for (const auto& e : fs::directory_iterator(root.path())) top.push_back(e.path().filename().string());
    EXPECT_EQ(top, std::vector<std::string>{"data"});
    // Every path under data must be one of the files the server keeps, or a backup.
    for (const auto& e : fs::recursive_directory_iterator(data)) {
        std::string rel = fs::relative(e.path(), data).string();
        EXPECT_TRUE(rel == "server.toml" || rel == "server.toml.lock" || rel == "server.lock" || rel == "states" ||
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
    // The failed pull does not create a store.
    EXPECT_FALSE(fs::exists(sb.codex_home() / "ovik.toml"));
}

TEST(SyncE2E, HttpsWithAThrowAwayCertificate)
{
    Sandbox admin, a, b;
    TempDir data, certs;
    Tls tls = make_certificate(admin, certs.path());
    ASSERT_EQ(
        admin.run({"server", "user", "add", "alice", "--password", "pw", "--data-dir", data.path().string()}).status,
        0);
    auto server = start_server(admin, data.path(), tls);
    ASSERT_TRUE(server);
    EXPECT_NE(server->log().find("ovik server listening on " + server->url() + "\n"), std::string::npos);

    // Without the CA the certificate is not trusted and nothing is stored.
    RunResult untrusted = a.run({"sync", "login", "--server", server->url(), "--user", "alice", "--password", "pw"});
    EXPECT_EQ(untrusted.status, 1);
    EXPECT_NE(untrusted.err.find("sync login 请求失败"), std::string::npos) << untrusted.err;
    EXPECT_FALSE(fs::exists(a.codex_home() / "ovik.toml"));

    // Plain HTTP to the TLS port, and a connection that stops mid-handshake, hold nobody up.
    test::RawReply plain = test::raw_request(server->port(), test::http_request("GET", "/health", ""));
    EXPECT_EQ(plain.status, 0);
    // stalled stays open for the rest of the test, while the logins, push and pull below still
    // have to complete.
    HalfOpen stalled(server->port(), std::string("\x16\x03\x01", 3));

    seed(a, {test::sync_account("oauth_1", "one@x.com")});
    for (Sandbox* sb : {&a, &b}) {
        RunResult r = sb->run({"sync", "login", "--server", server->url(), "--user", "alice", "--password", "pw",
                               "--ca-file", tls.cert.string()});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The CA path given at login is kept in the store and written as ca_file in ovik.toml.
    EXPECT_EQ(*Store::load(a.codex_home()).sync.ca_file, tls.cert.string());
    EXPECT_NE(test::read_text(a.codex_home() / "ovik.toml").find("ca_file = "), std::string::npos);
    RunResult push = a.run({"sync", "push"});
    EXPECT_EQ(push.out, "sync push 完成: accounts=1, revision=1, mode=normal\n") << push.err;
    RunResult pull = b.run({"sync", "pull"});
    // b pulls the one account that a pushed: 0 -> 1.
    EXPECT_EQ(pull.out, "sync pull 完成: accounts=0 -> 1, revision=1, mode=merge\n") << pull.err;

    // The stored CA file is needed by every later request.
    fs::rename(tls.cert, certs.path() / "moved.pem");
    RunResult gone = b.run({"sync", "pull"});
    EXPECT_EQ(gone.status, 1);
    // The pull fails and names the stored CA path.
    EXPECT_NE(gone.err.find("CA 文件不存在: " + tls.cert.string()), std::string::npos) << gone.err;
}

TEST(SyncE2E, AUserAddedWhileServingLogsInAtOnce)
{
    Sandbox admin, a;
    TempDir data;
    ASSERT_EQ(
        admin.run({"server", "user", "add", "alice", "--password", "pw", "--data-dir", data.path().string()}).status,
        0);
    auto server = start_server(admin, data.path());
    ASSERT_TRUE(server);
    ASSERT_EQ(a.run({"sync", "login", "--server", server->url(), "--user", "alice", "--password", "pw"}).status, 0);
    ASSERT_EQ(a.run({"sync", "pull"}).status, 0);
    // bob is added to the folder while the server is running, and his login works without a
    // restart.
    ASSERT_EQ(
        admin.run({"server", "user", "add", "bob", "--password", "pw2", "--data-dir", data.path().string()}).status, 0);
    RunResult bob = a.run({"sync", "login", "--server", server->url(), "--user", "bob", "--password", "pw2"});
    EXPECT_EQ(bob.status, 0) << bob.err;
    // bob's state is empty, at revision 0.
    EXPECT_EQ(a.run({"sync", "pull"}).out, "sync pull 完成: accounts=0 -> 0, revision=0, mode=merge\n");
}

// A state file holding a NUL where a key could start (once a hang of the
// worker that read it): every request for it fails with a 500 of its own, all
// at once as well, and the server goes on serving everyone else.
TEST(SyncE2E, ABadStateFileCostsOnlyItsOwnRequests)
{
    Sandbox sb, alice, bob;
    TempDir root;
    fs::path data = root.path() / "data";
    for (const char* user : {"alice", "bob"})
        ASSERT_EQ(sb.run({"server", "user", "add", user, "--password", "pw", "--data-dir", data.string()}).status, 0);
    auto server = start_server(sb, data);
    ASSERT_TRUE(server);
    for (auto [box, user] : {std::pair{&alice, "alice"}, std::pair{&bob, "bob"}})
        ASSERT_EQ(box->run({"sync", "login", "--server", server->url(), "--user", user, "--password", "pw"}).status, 0);
    // alice's bearer token is taken from her store and used in the raw requests.
    std::string token = *Store::load(alice.codex_home()).sync.token;
    const std::string request = test::http_request("GET", "/v1/state", "Authorization: Bearer " + token + "\r\n");
    // The lengths keep the embedded NULs, placed at the start, in the middle and at the end of the
    // file. A string built from a plain literal would stop at the first NUL.
    for (const std::string& text : {std::string("\0revision = 1\n", 14), std::string("revision = 1\n\0\n", 15),
                                    std::string("revision = 1\n\0", 14)}) {
        test::write_text(data / "states" / "alice.toml", text);
        std::vector<std::future<test::RawReply>> replies;
        // Eight requests run at once, and each one must get its own 500.
        for (int i = 0; i < 8; ++i)
            replies.push_back(
                std::async(std::launch::async, [&] { return test::raw_request(server->port(), request); }));
        for (auto& reply : replies) EXPECT_EQ(reply.get().status, 500);
        // bob's pull and /health keep working after each bad file.
        RunResult pulled = bob.run({"sync", "pull"});
        EXPECT_EQ(pulled.status, 0) << pulled.err;
        EXPECT_EQ(http::client().get(server->url() + "/health").body, "ok");
    }
}

// A server told to take any free port says which one it got; the lock beside
// server.toml is owner-only like the files it guards.
TEST(SyncE2E, PortZeroIsReportedAsTheChosenPort)
{
    Sandbox sb;
    TempDir root;
    fs::path data = root.path() / "data";
    ASSERT_EQ(sb.run({"server", "user", "add", "alice", "--password", "pw", "--data-dir", data.string()}).status, 0);
    // file_mode shows the lock beside server.toml is readable and writable by its owner only.
    EXPECT_EQ(test::file_mode(data / "server.toml.lock"), 0600u);
    // ServerProcess is started directly with port 0, bypassing start_server, and ready() reads the
    // chosen port from the log.
    ServerProcess server(sb, data, 0);
    ASSERT_TRUE(server.ready()) << server.log();
    EXPECT_NE(server.port(), 0);
    EXPECT_NE(server.log().find("ovik server listening on " + server.url() + "\n"), std::string::npos);
    EXPECT_EQ(http::client().get(server.url() + "/health").body, "ok");
}

// Two server processes on one database (named by OVIK_SERVER_DATABASE, never
// on the command line) serve the same users; migrate copies it out to files.
TEST(SyncE2E, ServersOnOneDatabaseServeTheSameUsers)
{
    test::TestDatabase db;
    Sandbox admin, a, b;
    TempDir copy;
    // The database is given to the server only through the environment.
    admin.env["OVIK_SERVER_DATABASE"] = db.url();
    RunResult add = admin.run({"server", "user", "add", "alice", "--password-stdin"}, "pw\n");
    ASSERT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(add.err, "server user upserted: username=alice\n");
    // A data folder beside the database would go unused: refused, nothing written.
    RunResult both = admin.run(
        {"server", "user", "add", "bob", "--password-stdin", "--data-dir", copy.path().string()}, "pw\n");
    EXPECT_EQ(both.status, 1);
    EXPECT_EQ(both.err, "Error: --data-dir 与 --database（或环境变量 OVIK_SERVER_DATABASE）只能用其一\n");
    // The copy folder is either absent or empty, so the refused add wrote nothing.
    EXPECT_TRUE(!fs::exists(copy.path()) || fs::is_empty(copy.path()));

    // Both servers get no data folder, so both use the database named by the environment.
    auto one = start_server(admin, std::nullopt);
    auto two = start_server(admin, std::nullopt);
    ASSERT_TRUE(one && two);
    EXPECT_NE(one->log().find("ovik server database: " + db.url() + "\n"), std::string::npos) << one->log();
    seed(a, {test::sync_account("oauth_1", "one@x.com")});
    ASSERT_EQ(a.run({"sync", "login", "--server", one->url(), "--user", "alice", "--password", "pw"}).status, 0);
    ASSERT_EQ(b.run({"sync", "login", "--server", two->url(), "--user", "alice", "--password", "pw"}).status, 0);

    // a pushes through one server and b pulls through the other, and both see the same revisions.
    EXPECT_EQ(a.run({"push"}).out, "sync push 完成: accounts=1, revision=1, mode=normal\n");
    EXPECT_EQ(b.run({"pull"}).out, "sync pull 完成: accounts=0 -> 1, revision=1, mode=merge\n");
    EXPECT_EQ(b.run({"push"}).out, "sync push 完成: accounts=1, revision=2, mode=normal\n");
    // a last synced revision 1, while b's push moved the database to 2, so a's push is refused.
    RunResult stale = a.run({"push"});
    EXPECT_EQ(stale.status, 1);
    EXPECT_NE(stale.err.find("服务器上的账号库已是 revision 2"), std::string::npos) << stale.err;

    // migrate copies the database's users, sessions, states and backups into the files of the
    // given folder and reports the counts.
    RunResult out = admin.run({"server", "migrate", "--to-files", "--data-dir", copy.path().string()});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, fmt::format("copied 1 users, 2 sessions, 1 states, 2 backups from {} to {}\n", db.url(),
                                   copy.path().string()));
}
