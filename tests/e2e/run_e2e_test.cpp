// `run` and `ping` as users type them, with a fake `codex` first on PATH.
#include "account/registry.hpp"
#include "codex/auth_file.hpp"
#include "provider/quota_support.hpp"
#include "runner/fake_codex.hpp"
#include "session/state_db.hpp"
#include "support/e2e.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using namespace ovik;
using namespace ovik::test;

namespace {

// Stores `accounts`, puts the fake codex first on PATH and its log in HOME.
void prepare(Sandbox& sb, const std::vector<Account>& accounts)
{
    install_fake_codex(sb.home() / "bin");
    sb.env["PATH"] = (sb.home() / "bin").string() + ":" + std::getenv("PATH");
    sb.env["FAKE_CODEX_LOG"] = (sb.home() / "codex.log").string();
    Store store = Store::with_default_home(sb.codex_home());
    store.accounts = accounts;
    store.save(sb.codex_home());
}

constexpr int64_t kFar = 4102444800;

// The access token an account writes into auth.json.
std::string key_of(const Account& account)
{
    return account.tokens->access_token;
}

// A saved OAuth account as a login would make it, named by its e-mail's user;
// its access token says `version`.
Account person(const std::string& name, int version = 1)
{
    return account::oauth_account(
        Tokens{make_jwt({{"email", name + "@example.com"}}),
               make_jwt({{"sub", name + "-" + std::to_string(version)}, {"exp", kFar + version}}),
               "refresh-" + name + "-" + std::to_string(version)},
        std::nullopt);
}

// The access token in <home>/auth.json, or "" without the file.
std::string key_in(const fs::path& home)
{
    if (!fs::exists(home / "auth.json")) return "";
    return nlohmann::json::parse(read_text(home / "auth.json"))["tokens"]["access_token"];
}

void point_at(Sandbox& sb, const MockProvider& mock)
{
    sb.env["OVIK_AUTH_BASE_URL"] = mock.base_url();
    sb.env["OVIK_CHATGPT_BASE_URL"] = mock.base_url();
}

}  // namespace

TEST(RunE2e, RunsTheCommandUnderTheAccountHome)
{
    Sandbox sb;
    prepare(sb, {oauth("oauth_a", "a@example.com", access_token("a"))});
    auto r = sb.run({"run", "--account", "a@example.com", "--", "sh", "-c", "echo \"$CODEX_HOME\" \"$1\"", "sh", "-x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, sb.codex_home().string() + " -x\n");

    auto other = sb.run({"run", "--account", "oauth_a", "--codex-home", (sb.home() / "other").string(), "--", "sh",
                         "-c", "echo \"$CODEX_HOME\""});
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.out, (sb.home() / "other").string() + "\n");

    auto failing = sb.run({"run", "--account", "oauth_a", "--", "sh", "-c", "exit 5"});
    EXPECT_EQ(failing.status, 5);
    EXPECT_EQ(failing.err, "命令退出失败: status=exit status: 5\n");

    auto missing = sb.run({"run", "--account", "oauth_a", "--", "no-such-program-xyz"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error: 启动命令失败: no-such-program-xyz\n\nCaused by:\n    No such file or directory\n");

    auto unknown = sb.run({"run", "--account", "nobody", "--", "true"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "Error: 账号不存在: nobody\n");
}

TEST(RunE2e, PingReportsEveryAccountAndFailsOnAnyFailure)
{
    Sandbox sb;
    prepare(sb, {oauth("oauth_a", "a@example.com", access_token("a")),
                 oauth("oauth_fail", "f@example.com", access_token("f")), api_key("apikey_k"),
                 oauth("oauth_c", "c@example.com", access_token("c"))});
    auto r = sb.run({"ping", "--concurrency", "2", "--model", "m1", "--reasoning-effort", "low", "--prompt", "hi"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ping ok: oauth_a\nping ok: oauth_c\n");
    EXPECT_EQ(r.err,
              "ping failed: oauth_fail: 命令退出失败: status=exit status: 3\n"
              "Error: 部分账号 ping 失败: 1 个\n");
    EXPECT_EQ(
        read_text(sb.codex_home() / "ovik-ping" / "oauth_a" / "argv"),
        "exec\n--ignore-user-config\n-c\nmodel_reasoning_effort=\"low\"\n--model\nm1\n--skip-git-repo-check\nhi\n");

    auto named = sb.run({"ping", "--account", "apikey_k", "--account", "c@example.com"});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out, "ping ok: apikey_k\nping ok: oauth_c\n");
    EXPECT_EQ(named.err, "");

    Sandbox empty;
    prepare(empty, {api_key("apikey_k")});
    auto none = empty.run({"ping"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "Error: 没有可 ping 的 OAuth 账号\n");
}

// Whatever the child does, the home gets back the account it held, the tokens
// the child renewed are kept, and ovik leaves with the child's status.
TEST(RunE2e, PutsBackTheHomesAccountAndExitsWithTheChildsStatus)
{
    const Account alice = person("alice"), bob = person("bob"), carol = person("carol");
    struct Case {
        std::string name;
        std::string account;
        std::string script;
        int status;
        std::string status_line;
        std::string held_after;  // access token in the home afterwards
    };
    const std::vector<Case> cases = {
        {"success", "carol", "true", 0, "", key_of(alice)},
        {"failure", "carol", "exit 7", 7, "命令退出失败: status=exit status: 7\n", key_of(alice)},
        {"killed", "carol", "kill -9 $$", 137, "命令退出失败: status=signal: 9 (SIGKILL)\n", key_of(alice)},
        {"renewed", "carol", "cp \"$HOME/renewed-carol.json\" \"$CODEX_HOME/auth.json\"", 0, "", key_of(alice)},
        // Already the home's account: nothing to put back, its renewed tokens stay.
        {"already there", "alice", "cp \"$HOME/renewed-alice.json\" \"$CODEX_HOME/auth.json\"", 0, "",
         key_of(person("alice", 2))},
        // Another command changed the home's account meanwhile: its choice stands.
        {"switched meanwhile", "carol", "\"$OVIK\" switch bob@example.com >/dev/null 2>&1", 0, "", key_of(bob)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        prepare(sb, {alice, bob, carol});
        sb.env["OVIK"] = OVIK_BINARY;
        Store store = Store::load(sb.codex_home());
        store.meta.current_account_id = alice.id;
        store.save(sb.codex_home());
        write_text(sb.codex_home() / "auth.json", codex::auth_json_text(alice));
        write_text(sb.home() / "renewed-carol.json", codex::auth_json_text(person("carol", 2)));
        write_text(sb.home() / "renewed-alice.json", codex::auth_json_text(person("alice", 2)));

        auto r = sb.run({"run", "--account", c.account + "@example.com", "--", "sh", "-c", c.script});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(r.err.ends_with(c.status_line)) << r.err;
        EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
        EXPECT_EQ(key_in(sb.codex_home()), c.held_after);
        Store after = Store::load(sb.codex_home());
        EXPECT_EQ(after.meta.current_account_id, c.name == "switched meanwhile" ? bob.id : alice.id);
        if (c.name == "renewed") EXPECT_EQ(after.account_by_id(carol.id)->tokens, person("carol", 2).tokens);
    }
}

// `run --auto` chooses as `switch --auto` does and names the choice on
// standard error; with a bound home it re-binds nothing.
TEST(RunE2e, AutoRunsUnderTheBestAccount)
{
    const Account alice = person("alice"), bob = person("bob"), carol = person("carol");
    MockProvider mock;
    mock.set_usage_reply(alice.tokens->access_token, {200, usage_body(100, 10)});  // five hours used up
    mock.set_usage_reply(bob.tokens->access_token, {200, usage_body(10, 20)});
    mock.set_usage_reply(carol.tokens->access_token, {200, usage_body(10, 60)});
    Sandbox sb;
    point_at(sb, mock);
    prepare(sb, {alice, bob, carol});
    Store store = Store::load(sb.codex_home());
    store.homes.push_back({"side", (sb.home() / "side").string(), alice.id});
    store.save(sb.codex_home());

    const std::vector<std::string> print_key = {"--", "sh", "-c", "cat \"$CODEX_HOME/auth.json\""};
    for (const std::vector<std::string>& where : {std::vector<std::string>{}, {"--home", "side"}}) {
        std::vector<std::string> args = {"run", "--auto"};
        args.insert(args.end(), where.begin(), where.end());
        args.insert(args.end(), print_key.begin(), print_key.end());
        auto r = sb.run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(bob.tokens->access_token), std::string::npos);
        EXPECT_TRUE(r.err.starts_with("自动选择账号: " + bob.id + " <bob@example.com> plan=plus")) << r.err;
        EXPECT_EQ(r.out.find("自动选择账号"), std::string::npos);
    }
    Store after = Store::load(sb.codex_home());
    EXPECT_EQ(after.find_home("side")->bound_account_id, alice.id);
    EXPECT_EQ(after.meta.current_account_id, std::nullopt);
    EXPECT_FALSE(fs::exists(sb.codex_home() / "auth.json"));

    auto both = sb.run({"run", "--auto", "--account", "bob", "--", "true"});
    EXPECT_EQ(both.status, 2);
    EXPECT_NE(both.err.find("--auto"), std::string::npos) << both.err;
}

namespace {

// One run of the fake Codex: its CODEX_HOME, the access token it found and its arguments.
struct FakeRun {
    std::string home;
    std::string key;
    std::string args;
    bool operator==(const FakeRun&) const = default;
};

std::vector<FakeRun> fake_runs(const Sandbox& sb)
{
    std::vector<FakeRun> out;
    if (!fs::exists(sb.home() / "runs")) return out;
    std::istringstream in(read_text(sb.home() / "runs"));
    for (std::string line; std::getline(in, line);) {
        size_t a = line.find('|'), b = line.find('|', a + 1);
        out.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
    return out;
}

// Three accounts in the default home, alice the one it holds; the fake Codex
// works on conversations; the hand-over waits `delay` seconds.
struct CarryOn {
    explicit CarryOn(const std::string& delay)
    {
        point_at(sb, mock);
        prepare(sb, {alice, bob, carol});
        sb.env["FAKE_CODEX_SCHEMA"] = codex_schema_file().string();
        sb.env["FAKE_CODEX_RUNS"] = (sb.home() / "runs").string();
        sb.env["OVIK_CARRY_ON_DELAY"] = delay;
        Store store = Store::load(sb.codex_home());
        store.meta.current_account_id = alice.id;
        store.save(sb.codex_home());
        write_text(sb.codex_home() / "auth.json", codex::auth_json_text(alice));
    }
    // The account's usage: `five_hour_used` once its first quota request (if `first` is given) was answered.
    void usage(const Account& a, int weekly_used, int five_hour_used, std::optional<int> first = std::nullopt)
    {
        if (first) mock.push_usage_reply(a.tokens->access_token, {200, usage_body(*first, weekly_used)});
        mock.set_usage_reply(a.tokens->access_token, {200, usage_body(five_hour_used, weekly_used)});
    }
    std::string thread() const { return session::last_updated_thread(sb.codex_home()).value().id; }

    const Account alice = person("alice"), bob = person("bob"), carol = person("carol");
    MockProvider mock;
    Sandbox sb;
};

}  // namespace

// Each used-up account hands the conversation to the next one, which resumes
// the same thread with the user's options, until none is left.
TEST(RunE2e, CarryOnResumesTheConversationUnderTheNextAccountsUntilNoneIsLeft)
{
    CarryOn t("0");
    // Usable when `run --auto` chooses, used up after their run.
    t.usage(t.alice, 10, 100, 10);
    t.usage(t.bob, 20, 100, 10);
    t.usage(t.carol, 30, 100, 10);
    auto r = t.sb.run({"run", "--auto", "--carry-on", "--", "codex", "-m", "o3", "--search", "--json", "hello"});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string thread = t.thread();
    const std::string home = t.sb.codex_home().string();
    EXPECT_EQ(fake_runs(t.sb), (std::vector<FakeRun>{{home, key_of(t.alice), "-m o3 --search --json hello"},
                                                     {home, key_of(t.bob), "resume -m o3 --search " + thread},
                                                     {home, key_of(t.carol), "resume -m o3 --search " + thread}}));
    auto label = [](const Account& a) { return a.id + " <" + a.email + ">"; };
    EXPECT_NE(r.err.find("自动选择账号: " + label(t.alice)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("账号 " + label(t.alice) + " 的配额已用完，0 秒后改用账号 " + label(t.bob) + " 继续对话 " +
                         thread + "（按 Ctrl-C 取消）\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("账号 " + label(t.bob) + " 的配额已用完，0 秒后改用账号 " + label(t.carol)),
              std::string::npos);
    EXPECT_TRUE(r.err.ends_with("Error: 没有可用的账号: 账号 " + label(t.carol) +
                                " 的配额已用完，其他账号的配额也已用完或需要重新登录\n"))
        << r.err;
    // The home holds the account it held before the run.
    EXPECT_EQ(key_in(t.sb.codex_home()), key_of(t.alice));
    EXPECT_EQ(Store::load(t.sb.codex_home()).meta.current_account_id, t.alice.id);
}

// No hand-over: the account still has quota, the child was killed, no
// conversation was updated, or the user pressed Ctrl-C during the pause.
TEST(RunE2e, CarryOnStopsWhenThereIsNothingToCarryOn)
{
    struct Case {
        std::string name;
        int five_hour_used_after;  // alice's usage once her run ended
        std::map<std::string, std::string> env;
        std::vector<std::string> command;
        int status;
        size_t runs;
    };
    const std::vector<Case> cases = {
        {"quota left", 50, {}, {"codex"}, 0, 1},
        {"failed with quota left", 50, {{"FAKE_CODEX_EXIT", "4"}}, {"codex", "exec", "hi"}, 4, 1},
        {"killed", 100, {{"FAKE_CODEX_EXIT", "kill"}}, {"codex"}, 137, 1},
        {"not codex, no thread", 100, {}, {"sh", "-c", "exit 3"}, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CarryOn t("0");
        for (const auto& [k, v] : c.env) t.sb.env[k] = v;
        t.usage(t.alice, 10, c.five_hour_used_after);
        t.usage(t.bob, 20, 0);
        t.usage(t.carol, 30, 0);
        std::vector<std::string> args = {"run", "--account", "alice@example.com", "--carry-on", "--"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        auto r = t.sb.run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(fake_runs(t.sb).size(), c.runs);
        EXPECT_EQ(r.err.find("继续对话"), std::string::npos) << r.err;
        EXPECT_EQ(key_in(t.sb.codex_home()), key_of(t.alice));
    }
}

TEST(RunE2e, CtrlCDuringTheHandOverPauseCancelsIt)
{
    CarryOn t("60");
    t.usage(t.alice, 10, 100);
    t.usage(t.bob, 20, 0);
    t.usage(t.carol, 30, 0);
    auto r = t.sb.run_signalled_when(
        {"run", "--account", "alice@example.com", "--carry-on", "--", "codex"},
        [](const RunResult& so_far) { return so_far.err.find("按 Ctrl-C 取消") != std::string::npos; }, SIGINT);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("已取消，对话 " + t.thread() + " 没有继续\n"), std::string::npos) << r.err;
    EXPECT_EQ(fake_runs(t.sb).size(), 1u);
    EXPECT_EQ(key_in(t.sb.codex_home()), key_of(t.alice));
}
