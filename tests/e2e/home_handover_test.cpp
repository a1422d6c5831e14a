// What a command that puts another account into a Codex home tells the user
// and waits for: a Codex process running in that home, Codex's own auth.lock,
// and a credentials store other than auth.json.
#include "account/registry.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "store/store.hpp"
#include "support/e2e.hpp"
#include "support/mock_provider.hpp"
#include "support/wait.hpp"
#include "sync/lock_probe.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
using namespace ovik;
using test::make_jwt;
using test::read_text;
using test::RunResult;
using test::Sandbox;
using test::write_text;

namespace {

Account oauth(const std::string& email)
{
    Tokens t{
        make_jwt({{"email", email},
                  {"https://api.openai.com/auth", {{"account_id", "acc-" + email}, {"chatgpt_plan_type", "plus"}}}}),
        make_jwt({{"exp", clock::now_seconds() + 3600}, {"jti", email}}), "refresh-" + email};
    return account::oauth_account(t, std::nullopt);
}

// A stand-in for the native Codex binary (sleep under the name "codex") whose
// CODEX_HOME is `home`; killed with the object.
// With `app_server_args` it runs as Codex's background server does (seen on
// Codex 0.169: `codex app-server --listen unix:// --analytics-default-enabled
// --managed-daemon`): a shell under the name "codex" reading the script
// "app-server" from its working folder, so its command line reads the same.
class FakeCodex {
public:
    FakeCodex(const fs::path& bin_dir, const fs::path& home, const std::vector<std::string>& app_server_args = {})
        : child_(app_server_args.empty() ? start(bin_dir, home) : start_server(bin_dir, home, app_server_args))
    {
        // Wait until env has replaced itself with the fake, so /proc shows its
        // name and its environment.
        EXPECT_TRUE(test::wait_until([&] { return test::runs_program(child_.pid(), "codex", "CODEX_HOME="); }))
            << "the fake codex never started";
    }
    ~FakeCodex()
    {
        child_.kill_tree();
        child_.wait();
    }
    std::string pid() const { return std::to_string(child_.pid()); }

private:
    static platform::Child start(const fs::path& bin_dir, const fs::path& home)
    {
        fs::create_directories(bin_dir);
        if (!fs::exists(bin_dir / "codex")) fs::copy_file("/bin/sleep", bin_dir / "codex");
        platform::ProcessOptions options;
        options.own_process_group = true;
        return platform::Child::spawn(
            {"/usr/bin/env", "CODEX_HOME=" + home.string(), (bin_dir / "codex").string(), "60"}, options);
    }
    static platform::Child start_server(const fs::path& bin_dir, const fs::path& home,
                                        const std::vector<std::string>& args)
    {
        fs::path shell = bin_dir / "shell";
        fs::create_directories(shell);
        if (!fs::exists(shell / "codex")) fs::copy_file("/bin/sh", shell / "codex");
        write_text(bin_dir / "app-server", "sleep 60 & wait\n");
        platform::ProcessOptions options;
        options.own_process_group = true;
        std::vector<std::string> argv{
            "/usr/bin/env", "-C", bin_dir.string(), "CODEX_HOME=" + home.string(), (shell / "codex").string(),
            "app-server"};
        argv.insert(argv.end(), args.begin(), args.end());
        return platform::Child::spawn(argv, options);
    }
    platform::Child child_;
};

std::string running_notice(const fs::path& home, const std::string& pids)
{
    return "提示: Codex 正在使用 " + home.string() + " (pid " + pids + ")，重启 Codex 后新账号才会生效。\n";
}

class HomeHandoverE2e : public testing::Test {
protected:
    Sandbox sb;
    test::MockProvider mock;
    test::TempDir bin;
    Account alice = oauth("alice@example.com");
    Account bob = oauth("bob@example.com");

    void SetUp() override
    {
        sb.env["OVIK_AUTH_BASE_URL"] = mock.base_url();
        Store store = Store::with_default_home(sb.codex_home());
        store.accounts = {alice, bob};
        store.save(sb.codex_home());
        ASSERT_EQ(sb.run({"switch", alice.id}).status, 0);
    }
    std::string access_token_in(const fs::path& home) const
    {
        return nlohmann::json::parse(read_text(home / "auth.json"))["tokens"]["access_token"];
    }
};

}  // namespace

TEST_F(HomeHandoverE2e, SwitchNamesTheCodexThatKeepsTheOldAccount)
{
    {
        FakeCodex one(bin.path(), sb.codex_home());
        FakeCodex two(bin.path(), sb.codex_home());
        FakeCodex elsewhere(bin.path(), sb.home() / "other-home");
        RunResult r = sb.run({"switch", bob.id});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, running_notice(sb.codex_home(), one.pid() + ", " + two.pid()));
        EXPECT_EQ(access_token_in(sb.codex_home()), bob.tokens->access_token);

        // The home already holds this account: nothing to restart for.
        RunResult again = sb.run({"switch", bob.id});
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.err, "");
    }
    RunResult back = sb.run({"switch", alice.id});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.err, "");
}

// Codex's background server outlives the TUI and keeps the old account until
// stopped; its helper processes hold no account and are not named.
TEST_F(HomeHandoverE2e, TheBackgroundServerIsToldApartAndHowToStopIt)
{
    FakeCodex tui(bin.path(), sb.codex_home());
    FakeCodex server(bin.path(), sb.codex_home(),
                     {"--listen", "unix://", "--analytics-default-enabled", "--managed-daemon"});
    FakeCodex helper(bin.path(), sb.codex_home(), {"daemon", "pid-update-loop"});
    RunResult r = sb.run({"switch", bob.id});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.err,
        running_notice(sb.codex_home(), tui.pid()) + "提示: Codex 的后台 app-server 正在使用 " +
            sb.codex_home().string() + " (pid " + server.pid() +
            ")，它在 Codex 退出后仍会沿用旧账号；请运行 `codex app-server daemon stop` 停止它，新账号才会生效。\n");

    // Another home's server is stopped with that home as CODEX_HOME.
    fs::path side = sb.home() / "side home";
    FakeCodex side_server(bin.path(), side, {"--listen", "unix://"});
    RunResult created = sb.run({"home", "create", "side", "--path", side.string(), "--account", alice.id});
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_NE(created.err.find("请运行 `CODEX_HOME='" + side.string() + "' codex app-server daemon stop` 停止它"),
              std::string::npos)
        << created.err;
}

TEST_F(HomeHandoverE2e, EveryCommandThatChangesAHomesAccountNotices)
{
    fs::path side = sb.home() / "side";
    fs::path exported = sb.home() / "bob-auth.json";
    {
        // The file a user would import: bob's auth.json from another machine.
        Sandbox other;
        Store store = Store::with_default_home(other.codex_home());
        store.accounts = {bob};
        store.save(other.codex_home());
        ASSERT_EQ(other.run({"switch", bob.id}).status, 0);
        fs::copy_file(other.codex_home() / "auth.json", exported);
    }
    struct Case {
        std::vector<std::string> args;
        fs::path home;
    };
    const std::vector<Case> cases = {
        {{"import", "auth", "--file", exported.string(), "--switch"}, sb.codex_home()},
        {{"login", "api", "--key", "sk-notice-1", "--switch"}, sb.codex_home()},
        {{"home", "create", "side", "--path", side.string(), "--account", alice.id}, side},
        {{"home", "bind", "side", bob.id}, side},
    };
    for (const Case& c : cases) {
        FakeCodex codex(bin.path(), c.home);
        RunResult r = sb.run(c.args);
        ASSERT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.err.find(running_notice(c.home, codex.pid())), std::string::npos) << c.args[0] << ": " << r.err;
    }
}

TEST_F(HomeHandoverE2e, WaitsWhileCodexHoldsItsAuthLock)
{
    fs::path lock_file = sb.codex_home() / "auth.lock";
    auto codex_holds = std::make_unique<platform::ExclusiveFileLock>(lock_file);
    std::string before = read_text(sb.codex_home() / "auth.json");

    std::future<RunResult> switching = std::async(std::launch::async, [&] { return sb.run({"switch", bob.id}); });
    ASSERT_TRUE(test::waits_for_lock(lock_file, switching));
    EXPECT_EQ(read_text(sb.codex_home() / "auth.json"), before);

    codex_holds.reset();
    RunResult r = switching.get();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(access_token_in(sb.codex_home()), bob.tokens->access_token);
    // Codex's commit lock is Codex's alone: taken without waiting, it must stay free.
    EXPECT_FALSE(fs::exists(sb.codex_home() / "auth.json.lock"));
}

// Settings under which nothing outside Codex can put a login where Codex reads
// it refuse the switch and leave the home as it was; the others switch quietly.
TEST_F(HomeHandoverE2e, CredentialSettingsCodexAloneCanWriteRefuseTheSwitch)
{
    const fs::path config = sb.codex_home() / "config.toml";
    struct Case {
        std::string lines;
        std::string error;  // empty: the switch happens
    };
    const std::vector<Case> cases = {
        {"cli_auth_credentials_store = \"ephemeral\"\n", "设置了 cli_auth_credentials_store = \"ephemeral\"："},
        {"cli_auth_credentials_store = \"keyring\"\n[features]\nsecret_auth_storage = true\n",
         "设置了 [features] secret_auth_storage = true："},
        {"cli_auth_credentials_store = \"keychain\"\n", "cli_auth_credentials_store 的值无效: \"keychain\""},
        {"cli_auth_credentials_store = 1\n", "cli_auth_credentials_store 的值无效: 应为字符串"},
        {"cli_auth_credentials_store = \"file\"\n[features]\nsecret_auth_storage = true\n", ""},
        {"cli_auth_credentials_store = \"file\"\n", ""},
        {"model = \"gpt-5\"\n", ""},
    };
    const Account* to = &bob;
    for (const Case& c : cases) {
        write_text(config, c.lines);
        const std::string before = read_text(sb.codex_home() / "auth.json");
        RunResult r = sb.run({"switch", to->id});
        if (!c.error.empty()) {
            EXPECT_EQ(r.status, 1) << c.lines;
            EXPECT_NE(r.err.find(c.error), std::string::npos) << c.lines << r.err;
            EXPECT_EQ(read_text(sb.codex_home() / "auth.json"), before) << c.lines;
            EXPECT_EQ(read_text(config), c.lines);
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "") << c.lines;
        EXPECT_EQ(access_token_in(sb.codex_home()), to->tokens->access_token) << c.lines;
        to = to == &bob ? &alice : &bob;
    }
}
