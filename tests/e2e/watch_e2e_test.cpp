// `ovik watch` as users and systemd run it: rounds against the loopback mock
// provider, one line (or JSON object) per event, a clean end on SIGTERM.
#include "account/registry.hpp"
#include "provider/quota_support.hpp"
#include "store/store.hpp"
#include "support/e2e.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <sstream>

namespace fs = std::filesystem;
using namespace ovik;
using namespace ovik::test;

namespace {

// An OAuth account as a login saves it, its access token named `name` for the mock.
Account logged_in(const std::string& email, const std::string& name)
{
    Tokens t{
        make_jwt({{"email", email},
                  {"https://api.openai.com/auth", {{"account_id", "acc-" + name}, {"chatgpt_plan_type", "plus"}}}}),
        access_token(name), "refresh-" + name};
    return account::oauth_account(t, std::nullopt);
}

std::vector<nlohmann::json> json_lines(const std::string& out)
{
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

class WatchE2e : public testing::Test {
protected:
    Sandbox sb;
    MockProvider mock;
    Account a = logged_in("alice@example.com", "a");
    Account b = logged_in("bob@example.com", "b");
    Account c = logged_in("carol@example.com", "c");

    void SetUp() override
    {
        sb.env["OVIK_AUTH_BASE_URL"] = mock.base_url();
        sb.env["OVIK_CHATGPT_BASE_URL"] = mock.base_url();
        Store store = Store::with_default_home(sb.codex_home());
        store.accounts = {a, b, c};
        store.save(sb.codex_home());
        ASSERT_EQ(sb.run({"switch", a.id}).status, 0);
    }
    // The standing usage replies of alice, bob and carol: percent used in five hours, in the week.
    void usage(std::pair<int, int> alice, std::pair<int, int> bob, std::pair<int, int> carol)
    {
        mock.set_usage_reply(access_token("a"), {200, usage_body(alice.first, alice.second)});
        mock.set_usage_reply(access_token("b"), {200, usage_body(bob.first, bob.second)});
        mock.set_usage_reply(access_token("c"), {200, usage_body(carol.first, carol.second)});
    }
    // A managed home "side" bound to `account`, which a run has put there.
    void create_side(const Account& account)
    {
        ASSERT_EQ(
            sb.run({"home", "create", "side", "--path", (sb.home() / "side").string(), "--account", account.id}).status,
            0);
        ASSERT_EQ(sb.run({"run", "--home", "side", "--", "true"}).status, 0);
    }
    // The access token the default home's auth.json holds.
    std::string held() const
    {
        return nlohmann::json::parse(read_text(sb.codex_home() / "auth.json"))["tokens"]["access_token"];
    }
};

}  // namespace

TEST_F(WatchE2e, OnceSwitchesOnlyUnderTheThreshold)
{
    usage({97, 50}, {10, 40}, {0, 70});  // alice: 3% left in five hours

    // 3% is not under a threshold of 2: nothing to do.
    RunResult r = sb.run({"watch", "--once", "--threshold", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with(" default: alice@example.com (5h=3%, weekly=50%)，无需切换\n")) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(held(), access_token("a"));

    // Under the default 5%: the account with the most quota left takes over.
    r = sb.run({"watch", "--once", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["event"], "switch");
    EXPECT_EQ(lines[0]["home"], "default");
    EXPECT_EQ(lines[0]["reason"], "five_hour");
    EXPECT_EQ(lines[0]["account"]["email"], "alice@example.com");
    EXPECT_EQ(lines[0]["to"]["email"], "bob@example.com");
    EXPECT_EQ(lines[0]["to"]["quota"]["secondary_remaining_percent"], 60);
    EXPECT_EQ(lines[0]["policy"], "most-left");
    EXPECT_TRUE(lines[0]["time"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(held(), access_token("b"));
    EXPECT_EQ(Store::load(sb.codex_home()).meta.current_account_id, b.id);

    // The next round finds bob fine; a failed refresh is its own event.
    mock.set_usage_reply(access_token("c"), {500, "down"});
    r = sb.run({"watch", "--once", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0]["event"], "refresh_failed");
    EXPECT_EQ(lines[0]["account"], c.id);
    EXPECT_EQ(lines[1]["event"], "ok");
    EXPECT_EQ(held(), access_token("b"));

    // Bob's week is nearly spent and nobody else is usable: reported, nothing written.
    usage({100, 50}, {10, 99}, {0, 100});
    r = sb.run({"watch", "--once", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["event"], "no_usable_account");
    EXPECT_EQ(lines[0]["reason"], "weekly");
    EXPECT_EQ(held(), access_token("b"));
}

// Under soonest-reset a home above the threshold moves on to weekly quota that
// must be spent at least twice as fast (all three weeks reset together here).
TEST_F(WatchE2e, SoonestResetMovesOnToQuotaThatCannotWait)
{
    usage({10, 80}, {10, 10}, {0, 70});  // weekly left: alice 20%, bob 90%, carol 30%
    RunResult r = sb.run({"watch", "--once"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("，无需切换\n")) << r.out;

    r = sb.run({"watch", "--once", "--policy", "soonest-reset"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        r.out.ends_with(" default: alice@example.com 的每周配额可以晚些再用，已切换到 bob@example.com "
                        "(5h=90%, weekly=90%)\n"))
        << r.out;
    EXPECT_EQ(held(), access_token("b"));

    // Nothing spends faster than bob's week now.
    r = sb.run({"watch", "--once", "--policy", "soonest-reset", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["event"], "ok");
    EXPECT_EQ(held(), access_token("b"));
}

TEST_F(WatchE2e, AMissingHomeIsReportedAndTheOthersGoOn)
{
    usage({0, 100}, {0, 100}, {0, 10});
    create_side(c);
    fs::remove_all(sb.home() / "side");

    RunResult r = sb.run({"watch", "--once", "--json", "--home", "side", "--home", "default"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0]["event"], "home_missing");
    EXPECT_EQ(lines[0]["home"], "side");
    EXPECT_EQ(lines[1]["event"], "switch");
    EXPECT_EQ(lines[1]["reason"], "weekly");
    EXPECT_EQ(lines[1]["to"]["email"], "carol@example.com");
}

TEST_F(WatchE2e, ABoundHomeIsSwitchedAndRebound)
{
    usage({0, 100}, {0, 10}, {0, 30});
    create_side(a);

    RunResult r = sb.run({"watch", "--once", "--home", "side"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" side: alice@example.com 每周配额不足，已切换到 bob@example.com (5h=100%, weekly=90%)\n"),
              std::string::npos)
        << r.out;
    Store store = Store::load(sb.codex_home());
    EXPECT_EQ(store.find_home("side")->bound_account_id, b.id);
    // Only the default home's switch changes the current account.
    EXPECT_EQ(store.meta.current_account_id, a.id);
    EXPECT_EQ(nlohmann::json::parse(read_text(sb.home() / "side" / "auth.json"))["tokens"]["access_token"],
              access_token("b"));
}

TEST_F(WatchE2e, EndsCleanlyOnSigtermBetweenRounds)
{
    usage({10, 10}, {10, 10}, {10, 10});
    RunResult r = sb.run_signalled_when(
        {"watch", "--json", "--interval", "600"},
        [](const RunResult& so_far) { return so_far.out.find("\"event\":\"ok\"") != std::string::npos; }, SIGTERM);
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0]["event"], "ok");
    EXPECT_EQ(lines[1]["event"], "stopped");
    EXPECT_EQ(held(), access_token("a"));
    EXPECT_EQ(mock.count("/backend-api/wham/usage"), 3u);
}

TEST(WatchStart, WithoutAccountsOrWithAnUnknownHomeItStopsAtOnce)
{
    Sandbox sb;
    RunResult r = sb.run({"watch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: 没有已保存的账号，请先使用 ovik login 或 ovik import 添加账号\n");
    EXPECT_EQ(r.out, "");

    Store store = Store::with_default_home(sb.codex_home());
    store.accounts = {api_key("apikey_k")};
    store.save(sb.codex_home());
    r = sb.run({"watch", "--home", "nowhere"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: home 不存在: nowhere\n");
}
