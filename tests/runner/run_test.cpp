/*
 * Tests the runner. It covers path-safe names and the ping command line, pings run one at a time
 * or in batches with timeouts that kill whole process trees, and ping homes prepared per account.
 * It also covers `run`, which starts a command with CODEX_HOME set to an account's or a managed
 * home's folder. Each test runs in a private HOME with the mock provider and the fake codex from
 * fake_codex.hpp first on PATH, and its start and end log shows the order in which children ran.
 */
#include "runner/run.hpp"

#include "account/registry.hpp"
#include "provider/quota_support.hpp"
#include "runner/fake_codex.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

using namespace ovik;
using namespace ovik::runner;
using namespace ovik::test;
namespace fs = std::filesystem;

namespace {

// Returns an empty list for a missing file, so a test can assert on a log that no child ever
// wrote.
std::vector<std::string> lines_of(const fs::path& path)
{
    std::vector<std::string> out;
    if (!fs::exists(path)) return out;
    std::istringstream in(read_text(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Waits for a killed process to disappear.
bool eventually_gone(const std::string& pid)
{
    // Checks repeatedly rather than once, since a killed process may linger for a moment; a zombie
    // counts as gone.
    return wait_until([&] { return process_gone(pid); });
}

}  // namespace

TEST(RunHelpers, SafePathComponentAndPingCommand)
{
    EXPECT_EQ(safe_path_component("oauth_0123abcd-EF"), "oauth_0123abcd-EF");
    // Slash, backslash, space, dot and colon each become an underscore.
    EXPECT_EQ(safe_path_component("a/b\\c d.e:f"), "a_b_c_d_e_f");
    // ".." turns into "__", so the result never names the parent folder.
    EXPECT_EQ(safe_path_component(".."), "__");
    EXPECT_EQ(safe_path_component("é中x"), "__x");  // per character, not per byte
    // A byte that is not valid UTF-8 also becomes a single underscore.
    EXPECT_EQ(safe_path_component(std::string("a\xff", 2)), "a_");

    // The effort goes in as a -c override with a quoted value, user config is ignored, the git
    // repo check is skipped and the prompt comes last.
    EXPECT_EQ(
        ping_command("gpt-5.4", "none", "hello"),
        (std::vector<std::string>{"codex", "exec", "--ignore-user-config", "-c", "model_reasoning_effort=\"none\"",
                                  "--model", "gpt-5.4", "--skip-git-repo-check", "hello"}));
}

// A private HOME and the mock provider, with the fake `codex` first on PATH
// and its log in the temp folder.
class Runner : public MockedProvider {
protected:
    // The fake codex appends "start NAME" and "end NAME" here through FAKE_CODEX_LOG.
    fs::path log() const { return home() / "codex.log"; }
    // The fake chooses to fail or hang from its home folder's last name, so a job name containing
    // "fail" or "hang" picks that behaviour.
    PingJob job(const std::string& name) const
    {
        fs::create_directories(home() / "pings" / name);
        return {name, home() / "pings" / name};
    }

private:
    // The folder holding the fake goes first on PATH, so "codex" resolves to it; both variables
    // are restored when the fixture ends.
    ScopedEnv path_{"PATH", install_fake_codex(home() / "bin").string() + ":" + std::getenv("PATH")};
    ScopedEnv log_{"FAKE_CODEX_LOG", log().string()};
};

TEST_F(Runner, PingChildGetsItsHomeAndArgumentsAndReportsItsStatus)
{
    PingJob ok = job("ok");
    // The fake writes its arguments one per line into <home>/argv, without the program name.
    run_codex_ping(ping_command("m", "high", "hi there"), ok.home, true, std::chrono::seconds(30));
    EXPECT_EQ(lines_of(ok.home / "argv"),
              (std::vector<std::string>{"exec", "--ignore-user-config", "-c", "model_reasoning_effort=\"high\"",
                                        "--model", "m", "--skip-git-repo-check", "hi there"}));

    PingJob failing = job("fail");
    // A home named "fail" makes the fake exit with status 3, which is reported as an exit status.
    EXPECT_EQ(error_of([&] { run_codex_ping({"codex"}, failing.home, true, std::chrono::seconds(30)); }),
              std::vector<std::string>{"命令退出失败: status=exit status: 3"});
    EXPECT_EQ(error_of([&] {
                  // The shell kills itself with SIGKILL, which is reported as a signal rather than
                  // an exit status.
                  run_codex_ping({"sh", "-c", "kill -9 $$"}, ok.home, true, std::chrono::seconds(30));
              }),
              std::vector<std::string>{"命令退出失败: status=signal: 9 (SIGKILL)"});
    EXPECT_EQ(error_of([&] {
                  // A program that cannot be started gives an error naming the full command, with
                  // the system's error beneath it.
                  run_codex_ping({"no-such-program-xyz", "--flag"}, ok.home, true, std::chrono::seconds(30));
              }),
              (std::vector<std::string>{"启动命令失败: no-such-program-xyz --flag", "No such file or directory"}));
}

TEST_F(Runner, HungPingChildIsKilledWithItsChildren)
{
    PingJob hung = job("hang");
    // The limit leaves the child room to start its own on a loaded machine.
    EXPECT_EQ(error_of([&] { run_codex_ping({"codex"}, hung.home, true, std::chrono::seconds(5)); }),
              std::vector<std::string>{"命令超时: 5s"});
    // The fake records its background sleep's pid before waiting, and the timeout must kill that
    // grandchild as well as the direct child.
    std::string grandchild = lines_of(hung.home / "grandchild").at(0);
    EXPECT_TRUE(eventually_gone(grandchild)) << "grandchild " << grandchild << " survived";
}

TEST_F(Runner, PingManyReportsEachJobAndCountsFailures)
{
    // Four jobs at concurrency 2 with a 10 second limit: one succeeds, one fails, one succeeds and
    // one hangs.
    std::vector<PingJob> jobs = {job("a"), job("b-fail"), job("c"), job("d-hang")};
    // The limit leaves the quick jobs room on a loaded machine.
    Captured c = capture_output([&] { ping_codex_many(jobs, "m", "none", "hello", 2, std::chrono::seconds(10)); });
    // Children's own output is discarded; results in job order.
    EXPECT_EQ(c.out, "ping ok: a\nping ok: c\n");
    // Failures go to stderr in job order, and the final error counts them: two here.
    EXPECT_EQ(c.err,
              "ping failed: b-fail: 命令退出失败: status=exit status: 3\n"
              "ping failed: d-hang: 命令超时: 10s\n");
    EXPECT_EQ(c.error(), std::vector<std::string>{"部分账号 ping 失败: 2 个"});
}

TEST_F(Runner, PingBatchesWaitForEachOther)
{
    std::vector<PingJob> jobs;
    // Seven jobs named 0 through 6, run at concurrency 5.
    for (int i = 0; i < 7; ++i) jobs.push_back(job(std::to_string(i)));
    Captured c = capture_output([&] { ping_codex_many(jobs, "m", "none", "hello", 5); });
    EXPECT_TRUE(c.error().empty());
    EXPECT_EQ(c.out, "ping ok: 0\nping ok: 1\nping ok: 2\nping ok: 3\nping ok: 4\nping ok: 5\nping ok: 6\n");
    // A batch of five, then one of two: nothing of the second starts before the first has ended.
    auto events = lines_of(log());
    ASSERT_EQ(events.size(), 14u);
    // Job n belongs to batch n/5, so jobs 0 to 4 are batch 0 and jobs 5 and 6 are batch 1.
    // Whenever a start precedes an end in the log, the start's batch must not exceed the end's, so
    // "start 5" before "end 3" fails (1 > 0).
    auto batch = [](const std::string& e) { return std::stoi(e.substr(e.find(' ') + 1)) / 5; };
    for (size_t i = 0; i < events.size(); ++i)
        for (size_t j = i + 1; j < events.size(); ++j)
            if (events[i].starts_with("start") && events[j].starts_with("end"))
                EXPECT_LE(batch(events[i]), batch(events[j])) << events[i] << " before " << events[j];

    // Concurrency 0: one at a time.
    fs::remove(log());
    capture_output([&] { ping_codex_many({jobs[0], jobs[1], jobs[2]}, "m", "none", "hello", 0); });
    // At concurrency 0 the jobs run one after another, so the log alternates start and end in job
    // order.
    EXPECT_EQ(lines_of(log()), (std::vector<std::string>{"start 0", "end 0", "start 1", "end 1", "start 2", "end 2"}));
}

TEST_F(Runner, PingPreparesEveryOAuthAccountInItsOwnHome)
{
    Store store;
    store.accounts = {oauth("oauth_a", "a@x", access_token("a")), api_key("apikey_k"),
                      oauth("oauth_b", "b@x", access_token("b"))};
    // The API key account is current, which shows that pinging leaves the current account
    // unchanged.
    store.meta.current_account_id = "apikey_k";
    save_store(store);

    PingArgs args;
    Captured c = capture_output([&] { ping_codex(context(), args); });
    EXPECT_TRUE(c.error().empty()) << c.error().at(0);
    EXPECT_EQ(c.out, "ping ok: oauth_a\nping ok: oauth_b\n");
    for (const char* id : {"oauth_a", "oauth_b"}) {
        // By default each account's ping home is codex()/ovik-ping/<id>.
        fs::path home = codex() / "ovik-ping" / id;
        // id[6] is the letter after "oauth_", and it chooses whose access token to look for.
        EXPECT_NE(read_text(home / "auth.json").find(id[6] == 'a' ? access_token("a") : access_token("b")),
                  std::string::npos);
        // With default arguments the prompt is the fake's last argument.
        EXPECT_EQ(lines_of(home / "argv").back(), "hello");
    }
    // API key accounts are skipped unless named, so no home is made for them.
    EXPECT_FALSE(fs::exists(codex() / "ovik-ping" / "apikey_k"));
    Store saved = load_store();
    EXPECT_EQ(saved.meta.current_account_id, "apikey_k");  // preparing is not switching
    // Preparing an account updates its last_used_at.
    EXPECT_GT(saved.account_by_id("oauth_a")->last_used_at, 1);

    // Named accounts, API keys included, under another root.
    args.account = {"apikey_k"};
    // codex_home replaces the root under which the ovik-ping homes are made.
    args.codex_home = home() / "elsewhere";
    c = capture_output([&] { ping_codex(context(), args); });
    EXPECT_EQ(c.out, "ping ok: apikey_k\n");
    EXPECT_TRUE(fs::exists(home() / "elsewhere" / "ovik-ping" / "apikey_k" / "auth.json"));
}

TEST_F(Runner, PingRefusesBeforeRunningAnything)
{
    // With an empty store there is no OAuth account to ping.
    EXPECT_EQ(error_of([&] { ping_codex(context(), {}); }), std::vector<std::string>{"没有可 ping 的 OAuth 账号"});

    Store store;
    store.accounts = {oauth("oauth_a", "a@x", access_token("a")), oauth("oauth_dead", "d@x", access_token("d", true))};
    save_store(store);
    PingArgs args;
    args.account = {"oauth_a", "nobody"};
    // One unknown id stops the whole ping before any job starts.
    EXPECT_EQ(error_of([&] { ping_codex(context(), args); }), std::vector<std::string>{"账号不存在: nobody"});

    // A preparation failure (here: the token refresh is refused) stops everything.
    mock.push_token_reply({400, "{}"});
    args.account.clear();
    auto chain = error_of([&] { ping_codex(context(), args); });
    ASSERT_FALSE(chain.empty());
    EXPECT_TRUE(chain.front().starts_with("Token 刷新失败")) << chain.front();
    // With no log, the fake codex never started for any account.
    EXPECT_FALSE(fs::exists(log()));
}

TEST_F(Runner, RunStartsTheCommandWithTheAccountHome)
{
    Store store;
    // Built as a login builds it, so the home's auth.json names it.
    store.accounts = {
        account::oauth_account(Tokens{make_jwt({{"email", "a@x"}}), access_token("a"), "refresh-a"}, std::nullopt)};
    // The managed home "work" is registered, but its folder is not created until later.
    store.homes.push_back({"work", (home() / "work").string(), std::nullopt});
    save_store(store);

    RunArgs args;
    args.account = "a@x";
    args.command = {"sh", "-c",
                    "echo \"home=$CODEX_HOME\"; env | grep -c '^CODEX_HOME='; cat \"$CODEX_HOME/auth.json\""};
    int status = 0;
    // run returns the child's exit status.
    Captured c = capture_output([&] { status = run_with_account_or_home(context(), args); });
    EXPECT_TRUE(c.error().empty());
    EXPECT_EQ(status, 0);
    // The child writes to the inherited stdout; CODEX_HOME is set once; the account is there while it runs.
    EXPECT_TRUE(c.out.starts_with("home=" + codex().string() + "\n1\n")) << c.out;
    EXPECT_NE(c.out.find(access_token("a")), std::string::npos);
    // The home held no account before, and holds none after.
    EXPECT_FALSE(fs::exists(codex() / "auth.json"));
    // Running with an account does not make it the current one.
    EXPECT_EQ(load_store().meta.current_account_id, std::nullopt);

    // An unbound managed home is used as it is.
    fs::create_directories(home() / "work");
    RunArgs in_home;
    in_home.home = "work";
    in_home.command = {"sh", "-c", "echo \"$CODEX_HOME\""};
    c = capture_output([&] { run_with_account_or_home(context(), in_home); });
    EXPECT_EQ(c.out, (home() / "work").string() + "\n");
    // Running in the home writes nothing into it.
    EXPECT_TRUE(fs::is_empty(home() / "work"));

    // The child's status is the command's, reported on standard error.
    in_home.command = {"sh", "-c", "exit 7"};
    c = capture_output([&] { status = run_with_account_or_home(context(), in_home); });
    EXPECT_TRUE(c.error().empty());
    // A failing child is not an error: run returns its status 7 and reports it on stderr.
    EXPECT_EQ(status, 7);
    EXPECT_EQ(c.err, "命令退出失败: status=exit status: 7\n");
    in_home.command = {"no-such-program-xyz", "arg"};
    // A start failure, unlike a failing child, is raised as an error.
    EXPECT_EQ(capture_output([&] { run_with_account_or_home(context(), in_home); }).error(),
              (std::vector<std::string>{"启动命令失败: no-such-program-xyz arg", "No such file or directory"}));
}

TEST_F(Runner, RunNeedsACommandAndATarget)
{
    // Checks run in order: a command is needed, --auto conflicts with --account, a target is
    // needed, and --policy needs --auto or --carry-on.
    RunArgs args;
    args.account = "a";
    EXPECT_EQ(error_of([&] { run_with_account_or_home(context(), args); }),
              std::vector<std::string>{"缺少要执行的命令，请使用 `-- codex` 形式"});
    args.command = {"true"};
    args.auto_select = true;
    EXPECT_EQ(error_of([&] { run_with_account_or_home(context(), args); }),
              std::vector<std::string>{"--auto 不能与 --account 同时使用"});
    args.account.reset();
    args.auto_select = false;
    EXPECT_EQ(error_of([&] { run_with_account_or_home(context(), args); }),
              std::vector<std::string>{"run 需要 --account、--auto 或 --home"});
    args.account = "a";
    args.policy = "soonest-reset";
    EXPECT_EQ(error_of([&] { run_with_account_or_home(context(), args); }),
              std::vector<std::string>{"--policy 只能与 --auto 或 --carry-on 一起使用"});
}

TEST_F(Runner, PingWithoutCodexReportsEveryJob)
{
    Captured c;
    {
        // PATH holds only a folder without codex, and the old PATH comes back at the end of the
        // block before the assertions.
        ScopedEnv no_codex("PATH", (home() / "empty").string());
        c = capture_output([&] { ping_codex_many({job("a"), job("b")}, "m", "none", "hi", 5); });
    }
    // Every job fails to start and each is reported with its full command, so nothing reaches
    // stdout.
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err,
              "ping failed: a: 启动命令失败: codex exec --ignore-user-config -c model_reasoning_effort=\"none\" "
              "--model m --skip-git-repo-check hi\n"
              "ping failed: b: 启动命令失败: codex exec --ignore-user-config -c model_reasoning_effort=\"none\" "
              "--model m --skip-git-repo-check hi\n");
    EXPECT_EQ(c.error(), std::vector<std::string>{"部分账号 ping 失败: 2 个"});
}
