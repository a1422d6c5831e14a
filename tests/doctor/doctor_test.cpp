// `ovik doctor` against prepared homes: a healthy setup passes every check,
// and each broken state is named by its own finding; the binary exits 1 on a
// failure and never prints a token or key.
#include "account/registry.hpp"
#include "codex/auth_file.hpp"
#include "doctor/doctor.hpp"
#include "platform/files.hpp"
#include "session/session_fixture.hpp"
#include "store/store.hpp"
#include "support/e2e.hpp"
#include "support/jwt.hpp"
#include "support/private_home.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace fs = std::filesystem;
using namespace ovik;
using doctor::Finding;
using doctor::Status;

namespace {

// Distinct token and key values, so the E2E test can search the output for each one verbatim.
const char kAliceAccess[] = "alice-access-token-never-printed";
const char kApiKey[] = "sk-doctor-secret-key";

// The id token is a test JWT carrying only the email claim. The refresh token is "refresh-" plus
// the email, which is why the E2E test searches for the "refresh-alice" prefix.
Account oauth(const std::string& email, const std::string& access)
{
    Tokens t{test::make_jwt({{"email", email}}), access, "refresh-" + email};
    return account::oauth_account(t, std::nullopt);
}

// A store with alice (current, in the default home's auth.json), bob and an
// API-key account; a managed home "side" bound to bob; codex on PATH.
class DoctorTest : public test::PrivateHome {
protected:
    // Fields initialise in declaration order before SetUp. side and bin are built from home(),
    // which comes from PrivateHome.
    Account alice = oauth("alice@example.com", kAliceAccess);
    Account bob = oauth("bob@example.com", "bob-access");
    Account api = account::api_key_account(kApiKey, std::nullopt, {"work", {}, {}});
    Store store;
    fs::path side = home() / "side";
    fs::path bin = home() / "bin";
    // PATH is replaced for the fixture's lifetime, so the first codex found is the script in bin.
    // The system directories follow it so /bin/sh still resolves.
    test::ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};

    // Writes everything a healthy setup needs: the store with side bound to bob, each home's
    // auth.json holding its bound account, a plain config.toml, and a codex that prints a version.
    // EachBrokenStateIsNamed calls it again after wiping the folders, so every step creates what
    // it writes into.
    void SetUp() override
    {
        fs::create_directories(codex());
        fs::create_directories(side);
        // The store is rebuilt from scratch on each call, so no case sees accounts or homes left
        // by an earlier one.
        store = Store::with_default_home(codex());
        store.accounts = {alice, bob, api};
        store.meta.current_account_id = alice.id;
        store.homes.push_back({"side", side.string(), bob.id});
        store.save(codex());
        // alice goes into the default home to match current_account_id. Writing anyone else there
        // makes the current account check warn, as one case shows.
        codex::write_account_to_auth(codex() / "auth.json", codex(), alice);
        codex::write_account_to_auth(side / "auth.json", side, bob);
        test::write_text(codex() / "config.toml", "model = \"gpt-5.4\"\n");
        fake_codex("echo 'codex-cli 0.169.0'");
    }

    // Owner-only rwx lets the script run from PATH. The body decides what the doctor's codex check
    // sees: a version line, a non-zero exit, and so on.
    void fake_codex(const std::string& body)
    {
        fs::create_directories(bin);
        test::write_text(bin / "codex", "#!/bin/sh\n" + body + "\n");
        fs::permissions(bin / "codex", fs::perms::owner_all);
    }

    // Full path of the side auth.json, used to build expected detail text that names the file.
    std::string side_auth_text() const { return (side / "auth.json").string(); }

    // The findings of one check, as "status: detail".
    std::vector<std::string> of(const std::vector<Finding>& findings, const std::string& check)
    {
        std::vector<std::string> out;
        for (const Finding& f : findings)
            if (f.check == check) out.push_back(std::string(doctor::status_text(f.status)) + ": " + f.detail);
        return out;
    }
};

// True when any line holds piece as a substring. An empty list is always false.
bool contains(const std::vector<std::string>& lines, const std::string& piece)
{
    for (const auto& l : lines)
        if (l.find(piece) != std::string::npos) return true;
    return false;
}

TEST_F(DoctorTest, HealthySetupPassesEveryCheck)
{
    // run_checks is given only the default home and finds the side home through the store.
    std::vector<Finding> findings = doctor::run_checks(codex());
    std::vector<std::string> checks;
    for (const Finding& f : findings) {
        checks.push_back(f.check);
        EXPECT_EQ(f.status, Status::Ok) << f.check << ": " << f.detail << " / " << f.hint;
    }
    // The order is part of what is checked: store first, then each home's checks in store order,
    // with the current account check only under the default home, and codex last. No sync server
    // check appears because the store has no server URL.
    EXPECT_EQ(checks, (std::vector<std::string>{"store", "home default", "credentials (default)", "auth.json (default)",
                                                "current account", "config.toml (default)", "sessions (default)",
                                                "home side", "credentials (side)", "auth.json (side)",
                                                "config.toml (side)", "sessions (side)", "codex"}));
    EXPECT_TRUE(contains(of(findings, "credentials (side)"), "ok: file: auth.json"));
    EXPECT_TRUE(contains(of(findings, "codex"), "codex-cli 0.169.0"));
    EXPECT_TRUE(contains(of(findings, "auth.json (side)"), "bob@example.com"));
}

TEST_F(DoctorTest, EachBrokenStateIsNamed)
{
    struct Case {
        const char* name;
        std::function<void()> breakit;
        std::string check;
        std::string expected;  // "status: piece of the detail"
    };
    // Each case breaks one thing in an otherwise healthy setup and names the check that must
    // report it. Where only "fail: " or "warn: " is given, any detail is accepted.
    const Case cases[] = {
        {"store readable by others", [this] { fs::permissions(codex() / "ovik.toml", fs::perms(0644)); }, "store",
         "fail: "},
        {"store does not parse", [this] { test::write_text(codex() / "ovik.toml", "[meta\n"); }, "store", "fail: "},
        {"auth.json readable by others", [this] { fs::permissions(side / "auth.json", fs::perms(0640)); },
         "auth.json (side)", "fail: " + (side_auth_text() + " can be read by others (mode 0640)")},
        {"auth.json does not parse",
         [this] {
             // The JSON is cut off inside a string that holds alice's token. Mode 0600 makes sure
             // the failure comes from parsing, not from permissions.
             test::write_text(side / "auth.json", std::string("{\"tokens\": {\"access_token\": \"") + kAliceAccess);
             fs::permissions(side / "auth.json", fs::perms(0600));
         },
         "auth.json (side)", "fail: "},
        {"auth.json holds an unknown account",
         [this] { codex::write_account_to_auth(side / "auth.json", side, oauth("carol@example.com", "c")); },
         "auth.json (side)", "warn: holds an account ovik does not know: carol@example.com"},
        {"current account differs from the default home",
         [this] { codex::write_account_to_auth(codex() / "auth.json", codex(), bob); }, "current account",
         "warn: the store says alice@example.com but the default home's login holds "
         "bob@example.com"},
        {"model_provider names no provider",
         [this] { test::write_text(codex() / "config.toml", "model_provider = \"mine\"\n"); }, "config.toml (default)",
         "fail: model_provider \"mine\" names no provider"},
        {"config.toml does not parse", [this] { test::write_text(side / "config.toml", "model = \n"); },
         "config.toml (side)", "fail: "},
        {"leftover managed provider",
         [this] {
             test::write_text(codex() / "config.toml",
                              "[model_providers.ovik_api_0123456789ab]\nname = \"old\"\nbase_url = \"https://x\"\n");
         },
         "config.toml (default)", "warn: provider ovik_api_0123456789ab is left over"},
        {"credentials kept where only Codex can switch them",
         [this] { test::write_text(side / "config.toml", "cli_auth_credentials_store = \"ephemeral\"\n"); },
         "credentials (side)", "fail: cli_auth_credentials_store = \"ephemeral\": Codex keeps the login in memory"},
        {"codex missing", [this] { fs::remove(bin / "codex"); }, "codex", "warn: codex is not on PATH"},
        {"codex broken", [this] { fake_codex("exit 3"); }, "codex", "warn: "},
        {"managed home folder missing", [this] { fs::remove_all(side); }, "home side", "fail: folder"},
        {"hidden sessions",
         [this] {
             // A state database is created in the side home with one session row. The sessions
             // check for side must warn about it.
             test::create_state_db(side, test::Schema::Current);
             test::TestDb db(side / "state_5.sqlite");
             db.insert(test::codex_row("gone", test::rollout_rel("gone"), test::Schema::Current));
         },
         "sessions (side)", "warn: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs again because the previous pass removed both folders. On the first pass it
        // simply repeats the fixture's own setup.
        SetUp();
        c.breakit();
        std::vector<Finding> findings = doctor::run_checks(codex());
        std::vector<std::string> found = of(findings, c.check);
        // On failure, the message shows the first finding of that check, or says none was
        // produced. The loop below exempts the home side and store cases, whose breakage may show
        // up in other checks too.
        EXPECT_TRUE(contains(found, c.expected)) << (found.empty() ? "(no finding)" : found.front());
        // Only the broken check complains.
        for (const Finding& f : findings)
            if (f.check != c.check && f.status != Status::Ok && !(c.check == "home side" || c.check == "store"))
                ADD_FAILURE() << "also " << f.check << ": " << f.detail;
        // Start the next case from a clean slate.
        fs::remove_all(codex());
        // side lives outside codex(), so it is removed separately; SetUp recreates both.
        fs::remove_all(side);
    }
}

// A loopback server that answers one request with "200 ok", then closes.
class OneHealthReply {
public:
    // The zero-initialised address leaves the port at 0, so the system picks a free loopback port,
    // which getsockname reads back. The thread starts after listen, so a client connecting at once
    // is queued.
    OneHealthReply()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Serves a single connection: it reads up to the blank line ending the headers, keeps the
        // first line, and writes a fixed 200 reply with body "ok". If accept fails, as when the
        // destructor shuts the socket down before any client came, the thread returns at once.
        thread_ = std::thread([this] {
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            char buffer[4096];
            std::string request;
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(client, buffer, sizeof buffer);
                // A closed or failed read ends the loop with whatever has arrived.
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            // Keeps only the request line. If no CRLF came, find gives npos and the whole text is
            // kept.
            path_ = request.substr(0, request.find("\r\n"));
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            (void)!::write(client, reply.data(), reply.size());
            ::close(client);
        });
    }
    // shutdown wakes a thread still blocked in accept, so join cannot hang when no request came.
    // The socket is closed only after the thread is done with it.
    ~OneHealthReply()
    {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    // The request line that arrived, once the reply went out.
    std::string request_line()
    {
        // Joining waits until the reply has been written, so path_ is complete when read. A no-op
        // thread replaces the joined one, so the destructor still has a joinable thread.
        thread_.join();
        thread_ = std::thread([] {});
        return path_;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::string path_;
    std::thread thread_;
};

TEST_F(DoctorTest, SyncServerIsAskedOnlyWhenConfigured)
{
    // Keeps only the sync server findings. With no server_url in the store there are none.
    auto sync_findings = [&] { return of(doctor::run_checks(codex()), "sync server"); };
    EXPECT_TRUE(sync_findings().empty());

    int port = 0;
    {
        // The server exists only inside this block. Leaving it closes the port, so the check after
        // the block finds nothing listening.
        OneHealthReply server;
        port = server.port();
        // The store is saved because run_checks reads it from disk, not from this object.
        store.sync.server_url = "http://127.0.0.1:" + std::to_string(port) + "/";
        store.save(codex());
        EXPECT_TRUE(contains(sync_findings(), "ok: http://127.0.0.1:"));
        // The doctor probes the server with GET /health.
        EXPECT_EQ(server.request_line(), "GET /health HTTP/1.1");
    }
    // Nothing listens there any more.
    EXPECT_TRUE(contains(sync_findings(), "fail: http://127.0.0.1:" + std::to_string(port) + " does not answer"));
}

TEST(DoctorE2e, ExitStatusAndNoSecretsInTheOutput)
{
    // Runs the real binary in a sandbox. PATH holds only system directories, so no fake codex is
    // placed first.
    test::Sandbox sb;
    sb.env["PATH"] = "/usr/bin:/bin";
    Account alice = oauth("alice@example.com", kAliceAccess);
    Account api = account::api_key_account(kApiKey, std::nullopt, {"work", {}, {}});
    Store store = Store::with_default_home(sb.codex_home());
    store.accounts = {alice, api};
    // The current account is the API-key one and auth.json holds it too, so the store and the
    // default home's login agree.
    store.meta.current_account_id = api.id;
    store.save(sb.codex_home());
    codex::write_account_to_auth(sb.codex_home() / "auth.json", sb.codex_home(), api);

    test::RunResult healthy = sb.run({"doctor"});
    EXPECT_EQ(healthy.status, 0) << healthy.out << healthy.err;
    // Text output pads the status word to a fixed width before the check name.
    EXPECT_NE(healthy.out.find("ok    store: "), std::string::npos) << healthy.out;

    // Broken: a readable auth.json and credentials kept elsewhere.
    fs::permissions(sb.codex_home() / "auth.json", fs::perms(0644));
    test::write_text(sb.codex_home() / "config.toml", "cli_auth_credentials_store = \"auto\"\n");
    // Both the text form and --json must exit 1, print nothing on stderr and leave out every
    // secret. The empty flag adds no argument.
    for (const char* flag : {"", "--json"}) {
        std::vector<std::string> args{"doctor"};
        if (*flag) args.push_back(flag);
        test::RunResult r = sb.run(args);
        EXPECT_EQ(r.status, 1) << flag;
        EXPECT_EQ(r.err, "") << flag;
        EXPECT_NE(r.out.find("auth.json"), std::string::npos) << r.out;
        // The id token and the refresh token prefix are searched for as well as the access token
        // and API key.
        for (const std::string& secret :
             {std::string(kAliceAccess), std::string(kApiKey), alice.tokens->id_token, std::string("refresh-alice")})
            EXPECT_EQ(r.out.find(secret), std::string::npos) << flag << " printed a secret:\n" << r.out;
        if (*flag) {
            // The --json output is one document with an overall status and a non-empty list of
            // checks.
            auto doc = nlohmann::json::parse(r.out);
            EXPECT_EQ(doc["status"], "fail");
            EXPECT_FALSE(doc["checks"].empty());
        }
    }
}

}  // namespace

// Access the system refused is fixed with permissions, not with a backup,
// which would be refused the same way.
TEST(DoctorHints, PermissionDeniedAsksToFixThePermissions)
{
    // The detail carries the OS permission-denied message. unreadable_file_hint must recognise it,
    // point at the file's permissions and name the file, not suggest restoring from backup.
    const std::string denied = "读取配置失败: /h/.codex/ovik.toml: Permission denied (os error 13)";
    std::string hint = doctor::unreadable_file_hint(denied, "/h/.codex/ovik.toml", "ovik-backups beside it");
    EXPECT_NE(hint.find("fix the permissions"), std::string::npos) << hint;
    EXPECT_NE(hint.find("/h/.codex/ovik.toml"), std::string::npos) << hint;
    EXPECT_EQ(hint.find("restore"), std::string::npos) << hint;
    // Any other error gets the generic advice, which ends with the backup location passed in.
    EXPECT_EQ(doctor::unreadable_file_hint("TOML parse error at line 1", "/f", "ovik-backups"),
              "fix the file by hand or restore it from ovik-backups");
}
