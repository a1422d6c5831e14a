// `quota`, `list`, `ovik` alone and `switch` without an account, as users run
// them, against the loopback mock provider.
#include "provider/quota_support.hpp"
#include "support/e2e.hpp"

#include <gtest/gtest.h>

#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace ovik;
using namespace ovik::test;

namespace {

// Path of the usage endpoint on the mock; `mock.count(kUsage)` tells how many quota fetches the
// program made, which is how the tests tell a fresh fetch from cached figures.
constexpr const char* kUsage = "/backend-api/wham/usage";

// Points the sandbox's program at `mock` and stores `accounts`.
void prepare(Sandbox& sb, const MockProvider& mock, const std::vector<Account>& accounts)
{
    // Both the auth and the ChatGPT base URL point at the same mock, so every request the program
    // makes in these tests reaches the loopback server.
    sb.env["OVIK_AUTH_BASE_URL"] = mock.base_url();
    sb.env["OVIK_CHATGPT_BASE_URL"] = mock.base_url();
    // The store is written to disk before the program runs, so each command starts from exactly
    // these accounts.
    Store store = Store::with_default_home(sb.codex_home());
    store.accounts = accounts;
    store.save(sb.codex_home());
}

// Reloads from disk, so assertions see only what the program itself saved.
Store stored(const Sandbox& sb)
{
    return Store::load(sb.codex_home());
}

}  // namespace

// a's usage is 30 used and 55 used, shown as 70% and 45% left; b's 403 reply with the two-byte
// body "no" gives `body_len=2`.
TEST(QuotaE2e, TableThenFailureCountAndExitStatus)
{
    MockProvider mock;
    mock.set_usage_reply(access_token("a"), {200, usage_body(30, 55, "plus")});
    mock.set_usage_reply(access_token("b"), {403, "no"});
    Sandbox sb;
    prepare(
        sb, mock,
        {oauth("oauth_a", "a@example.com", access_token("a")), oauth("oauth_b", "b@example.com", access_token("b"))});

    // One failing account out of two is enough for exit status 1, even though a's row is complete.
    auto r = sb.run({"quota"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "ID                     Email                              Plan         5h         Weekly     Status\n"
              "oauth_a                a@example.com                      plus         70%        45%        ok\n"
              "oauth_b                b@example.com                      -            -          -          "
              "配额接口错误: status=403 Forbidden, body_len=2\n");
    // Not a terminal: no progress line, only the error.
    EXPECT_EQ(r.err, "Error: 部分账号配额刷新失败: 1 个\n");
    // 45 is 100 − 55: a's figures were saved although b's refresh failed in the same run.
    EXPECT_EQ(stored(sb).accounts[0].quota->secondary_remaining_percent, 45);

    // Naming a by email fetches only that account, so b's failure does not arise and the status is
    // 0.
    auto one = sb.run({"quota", "a@example.com", "--json"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.err, "");
    EXPECT_TRUE(
        one.out.starts_with("[\n  {\n    \"id\": \"oauth_a\",\n    \"email\": \"a@example.com\",\n"
                            "    \"plan_type\": \"plus\",\n    \"quota\": {\n"
                            "      \"primary_remaining_percent\": 70,\n"))
        << one.out;
    EXPECT_TRUE(one.out.ends_with("    },\n    \"error\": null\n  }\n]\n")) << one.out;

    // A name that matches no account fails before any table is printed, with the name echoed back.
    auto unknown = sb.run({"quota", "nobody"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "Error: 账号不存在: nobody\n");
}

// API-key accounts have no quota: listed with "-" when every account is shown,
// a failure only when named.
TEST(QuotaE2e, ApiKeyAccountsAreShownNotFailedUnlessNamed)
{
    MockProvider mock;
    mock.set_usage_reply(access_token("a"), {200, usage_body(30, 55, "plus")});
    Sandbox sb;
    // The expected row shows the API-key id cut with an ellipsis to fit its column, and the email
    // column filled with the id followed by `@api`.
    prepare(sb, mock, {oauth("oauth_a", "a@example.com", access_token("a")), api_key("apikey_cccccccccccccccc")});

    auto all = sb.run({"quota"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.err, "");
    EXPECT_EQ(all.out,
              "ID                     Email                              Plan         5h         Weekly     Status\n"
              "oauth_a                a@example.com                      plus         70%        45%        ok\n"
              "apikey_cccccccccccccc… apikey_cccccccccccccccc@api        -            -          -          -\n");
    auto json = sb.run({"quota", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    // In JSON the API-key row carries a null quota and a null error, so it does not count as a
    // failure.
    EXPECT_TRUE(json.out.ends_with("\"quota\": null,\n    \"error\": null\n  }\n]\n")) << json.out;

    // Named explicitly, the same account becomes one failure in the summary and makes the status
    // 1.
    auto named = sb.run({"quota", "apikey_cccccccccccccccc"});
    EXPECT_EQ(named.status, 1);
    EXPECT_NE(named.out.find("API Key 账号不支持 Codex OAuth 配额查询"), std::string::npos) << named.out;
    EXPECT_EQ(named.err, "Error: 部分账号配额刷新失败: 1 个\n");
}

TEST(QuotaE2e, ListRefreshesStaleFiguresAndSavesThem)
{
    MockProvider mock;
    mock.set_usage_reply(access_token("a"), {200, usage_body(10, 20, "team")});
    Account a = oauth("oauth_aaaaaaaaaaaaaaaa", "a@example.com", access_token("a"));
    Account b = oauth("oauth_bbbbbbbbbbbbbbbb", "b@example.com", access_token("b"));  // no usage reply: 500
    Sandbox sb;
    prepare(sb, mock, {a, b, api_key("apikey_cccccccccccccccc")});

    // `ovik` alone is `list`.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"list"}, {"account", "list", "--json"}}) {
        // All three forms, including the JSON one under `account`, go through the same refresh;
        // each run asks again for b, whose figures never become fresh.
        auto r = sb.run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // b failed (cached figures stand in); a is fresh after the first run.
        EXPECT_EQ(r.err, "提示: 1 个账号配额刷新失败，已使用本地缓存。\n");
    }
    EXPECT_EQ(mock.count(kUsage), 4u);  // a once, b three times

    // This run fetches b once more (count 5) but not a; a's cached 10 used shows as 90% left.
    auto table = sb.run({"list"});
    EXPECT_NE(table.out.find("| oauth_aaaaaa           | a@example.com                | oauth    | team   |  90% / "),
              std::string::npos)
        << table.out;
    Store s = stored(sb);
    EXPECT_EQ(s.accounts[0].quota->primary_remaining_percent, 90);

    // Here both a and b are fetched again, taking the count from 5 to 7.
    auto forced = sb.run({"list", "--force", "--json"});
    EXPECT_EQ(forced.status, 0);
    EXPECT_EQ(mock.count(kUsage), 7u);  // --force fetches a again
    EXPECT_TRUE(forced.out.starts_with("[\n  {\n    \"id\": \"oauth_aaaaaaaaaaaaaaaa\""));
}

// a has the fuller five-hour window but only 10% weekly left; b, with 50% of each, is the one
// chosen.
TEST(QuotaE2e, SwitchWithoutAccountPicksTheBest)
{
    MockProvider mock;
    mock.set_usage_reply(access_token("a"), {200, usage_body(0, 90, "plus")});
    mock.set_usage_reply(access_token("b"), {200, usage_body(50, 50, "plus")});
    Sandbox sb;
    prepare(
        sb, mock,
        {oauth("oauth_a", "a@example.com", access_token("a")), oauth("oauth_b", "b@example.com", access_token("b"))});
    // `switch` with no account behaves exactly like `switch --auto`.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"switch"}, {"switch", "--auto"}}) {
        auto r = sb.run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(
            r.out,
            "已切换 Codex 账号: oauth_b\n自动选择账号: oauth_b <b@example.com> plan=plus quota=5h=50%, weekly=50%\n");
    }
    EXPECT_EQ(stored(sb).meta.current_account_id, "oauth_b");
    // Switching writes the chosen account's access token into auth.json.
    EXPECT_NE(read_text(sb.codex_home() / "auth.json").find(access_token("b")), std::string::npos);

    // A separate home with no accounts at all.
    Sandbox empty;
    prepare(empty, mock, {});
    auto none = empty.run({"switch"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "Error: 没有可切换的账号\n");
}

TEST(QuotaE2e, ProgressShowsOnATerminalOnlyAndIsErased)
{
    MockProvider mock;
    mock.set_usage_reply(access_token("a"), {200, usage_body(1, 1)});
    mock.set_usage_reply(access_token("b"), {200, usage_body(2, 2)});
    Sandbox sb;
    prepare(sb, mock, {oauth("oauth_a", "a@x", access_token("a")), oauth("oauth_b", "b@x", access_token("b"))});

    // Standard error on a pseudo-terminal, standard output on a pipe.
    int master = -1, slave = -1;
    // With standard error on the slave side the program sees a terminal there, while standard
    // output stays a plain pipe.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // This list is the child's whole environment: HOME is the sandbox home and both base URLs
    // point at the mock.
    std::vector<std::string> env = {"HOME=" + sb.home().string(), "PATH=/usr/bin:/bin",
                                    "OVIK_CHATGPT_BASE_URL=" + mock.base_url(),
                                    "OVIK_AUTH_BASE_URL=" + mock.base_url()};
    std::vector<char*> envp;
    // `envp` points into the strings of `env`, which must stay alive until the spawn is done.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = OVIK_BINARY, cmd = "quota";
    // `posix_spawn` takes non-const `char*`, hence the mutable strings rather than literals.
    char* argv[] = {bin.data(), cmd.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // In the child the pipe's write end becomes descriptor 1 and the terminal's slave side
    // descriptor 2.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, slave, 2);
    // The child keeps neither the master nor the pipe's read end.
    posix_spawn_file_actions_addclose(&fa, master);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops its slave and write-end copies; otherwise the pipe would never reach end of
    // file and the master would not report EIO after the child exits.
    close(slave);
    close(out[1]);

    std::string stdout_text, tty_text;
    char buf[4096];
    // Standard output is drained first, until end of file once the child has exited.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) stdout_text.append(buf, n);
    // Everything the child wrote on the terminal, up to the EIO that follows its exit.
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) tty_text.append(buf, n);
    int status = 0;
    // Reaps the child so its exit status can be checked.
    waitpid(pid, &status, 0);
    close(master);
    close(out[0]);

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tty_text;
    // Each progress update starts with a carriage return and an erase-to-end-of-line, counting
    // 0/2, 1/2, 2/2; a final erase leaves the terminal line blank.
    EXPECT_EQ(tty_text, "\r\x1b[Kquota 0/2\r\x1b[Kquota 1/2\r\x1b[Kquota 2/2\r\x1b[K");
    EXPECT_TRUE(stdout_text.starts_with("ID ")) << stdout_text;
    // No terminal control sequence ever reaches the piped standard output.
    EXPECT_EQ(stdout_text.find('\x1b'), std::string::npos);
}

// Replies as the usage endpoint sends them today: weekly-only, a used-up
// five-hour window, 30-day + 7-day, and a logged-out account with the best figures.
TEST(QuotaE2e, WindowsByLengthAndWhatAutoSelectionAvoids)
{
    MockProvider mock;
    // a's only window is 604800 seconds (seven days) with 97 used, so it fills the weekly column
    // as 3% and the 5h column is "-".
    mock.set_usage_reply(access_token("a"),
                         {200, R"({"plan_type":"free","rate_limit":{"primary_window":)"
                               R"({"used_percent":97,"limit_window_seconds":604800,"reset_after_seconds":190000},)"
                               R"("secondary_window":null}})"});
    // b's five-hour window is fully used (0% left) while 90% of its weekly window remains.
    mock.set_usage_reply(access_token("b"), {200, usage_body(100, 10, "plus")});
    // c's primary window is 2628000 seconds and its secondary one 604800; the table's weekly 60%
    // comes from the longer window's 40 used.
    mock.set_usage_reply(
        access_token("c"),
        {200, R"({"plan_type":"plus","rate_limit":{)"
              R"("primary_window":{"used_percent":40,"limit_window_seconds":2628000,"reset_after_seconds":432030},)"
              R"("secondary_window":{"used_percent":20,"limit_window_seconds":604800,"reset_after_seconds":3600}}})"});
    mock.set_usage_reply(access_token("d"), {200, usage_body(0, 0, "team")});
    Account d = oauth("oauth_d", "d@example.com", access_token("d"));
    // d needs a new login, yet its quota is still fetched and shown as 100% for both windows.
    d.requires_reauth = true;
    Sandbox sb;
    prepare(sb, mock,
            {oauth("oauth_a", "a@example.com", access_token("a")), oauth("oauth_b", "b@example.com", access_token("b")),
             oauth("oauth_c", "c@example.com", access_token("c")), d});

    auto table = sb.run({"quota"});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out,
              "ID                     Email                              Plan         5h         Weekly     Status\n"
              "oauth_a                a@example.com                      free         -          3%         ok\n"
              "oauth_b                b@example.com                      plus         0%         90%        ok\n"
              "oauth_c                c@example.com                      plus         -          60%        ok\n"
              "oauth_d                d@example.com                      team         100%       100%       ok\n");

    auto json = sb.run({"quota", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    auto rows = nlohmann::json::parse(json.out);
    ASSERT_EQ(rows.size(), 4u);
    // The seven-day window arrives as primary but is reported as the secondary window, so its
    // primary slot is null.
    EXPECT_TRUE(rows[0]["quota"]["primary_window_seconds"].is_null());
    EXPECT_EQ(rows[0]["quota"]["secondary_window_seconds"], 604800);
    EXPECT_EQ(rows[0]["quota"]["secondary_remaining_percent"], 3);
    // 18000 seconds is five hours, the window behind b's 5h column.
    EXPECT_EQ(rows[1]["quota"]["primary_window_seconds"], 18000);
    // The 2628000-second window is reported as c's secondary window, in place of the seven-day
    // one.
    EXPECT_EQ(rows[2]["quota"]["secondary_window_seconds"], 2628000);

    // The figures are fresh: `list` shows them without asking again.
    size_t fetched = mock.count(kUsage);
    auto list = sb.run({"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(mock.count(kUsage), fetched);
    // a's reset of 190000 seconds is 2 days and 17200 seconds, shown truncated as 2d04h.
    EXPECT_NE(list.out.find("| oauth_a                | a@example.com                | oauth    | free   | -           "
                            " |   3% / 2d04h |"),
              std::string::npos)
        << list.out;
    // c's reset of 432030 seconds is 5 days and 30 seconds, shown as 5d00h.
    EXPECT_NE(list.out.find("| oauth_c                | c@example.com                | oauth    | plus   | -           "
                            " |  60% / 5d00h |"),
              std::string::npos)
        << list.out;
    auto list_json = nlohmann::json::parse(sb.run({"list", "--json"}).out);
    EXPECT_TRUE(list_json[0]["quota"]["primary_window_seconds"].is_null());
    EXPECT_EQ(list_json[2]["quota"]["secondary_window_seconds"], 2628000);

    // a: 3% left; b: five-hour used up; d: needs a new login. c is the one to use.
    auto chosen = sb.run({"switch", "--auto"});
    EXPECT_EQ(chosen.status, 0) << chosen.err;
    // c's five-hour figure prints as "-" because it has no five-hour window.
    EXPECT_EQ(chosen.out,
              "已切换 Codex 账号: oauth_c\n自动选择账号: oauth_c <c@example.com> plan=plus quota=5h=-, weekly=60%\n");

    Sandbox logged_out;
    // d is the only account, and it needs a new login.
    prepare(logged_out, mock, {d});
    auto none = logged_out.run({"switch", "--auto"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "Error: 没有可用的账号: 所有账号都需要重新登录\n");
    // The failed switch writes no auth.json.
    EXPECT_FALSE(fs::exists(logged_out.codex_home() / "auth.json"));
}
