/*
 * Tests of automatic account choice. Each case builds a Store from helper-made accounts and checks
 * the id, or the thrown error, that best_auto_switch_account, best_usable_account or
 * sooner_to_spend gives under the most-left and soonest-reset policies. Accounts come from ranked
 * and are then adjusted by weekly_only, needs_login or resetting. TZ is pinned to UTC wherever
 * reset times matter. The AutoSwitch fixture runs switch_auto against a mocked provider and checks
 * both the printed text and the saved store.
 */
#include "account/auto_select.hpp"

#include "provider/quota_support.hpp"

#include "support/private_home.hpp"

#include <gtest/gtest.h>

using namespace ovik;
using namespace ovik::account;
using namespace ovik::test;

namespace {

// The pair is (five-hour left, weekly left) in percent; neither reset time is set and updated_at
// is 1.
Account ranked(const std::string& id, AuthMode mode, std::optional<std::string> plan,
               std::optional<std::pair<int, int>> left)
{
    Account a;
    a.id = id;
    a.email = id + "@x";
    a.auth_mode = mode;
    a.plan_type = std::move(plan);
    // With no pair the account has no quota at all, the case the tests call unknown figures or no
    // cache.
    if (left) a.quota = Quota{left->first, std::nullopt, left->second, std::nullopt, 1};
    return a;
}

// Only a weekly window reported: the five-hour slot holds none.
Account weekly_only(const std::string& id, std::optional<std::string> plan, int weekly_left)
{
    // The five-hour percent stays at 100; clearing its window length is what marks that window as
    // not reported.
    Account a = ranked(id, AuthMode::OAuth, std::move(plan), std::pair(100, weekly_left));
    a.quota->primary_window_seconds.reset();
    return a;
}

Account needs_login(Account a)
{
    // Takes the account by value so a case can wrap a ranked(...) call in place.
    a.requires_reauth = true;
    return a;
}

}  // namespace

// What a user would pick: never a used-up window while another account has
// quota left, never an account that needs a new login while another exists.
TEST(AutoSelect, UsedUpAndLoggedOutAccountsComeLast)
{
    using Q = std::pair<int, int>;  // five-hour, weekly left
    const AuthMode O = AuthMode::OAuth, K = AuthMode::ApiKey;
    struct Case {
        const char* name;
        std::vector<Account> accounts;
        const char* best;
    };
    // Each case gives accounts in store order and the id expected. A zero in either window counts
    // as used up: in the first case spent has 0 five-hour left, so half wins although its weekly
    // 40 is below spent's 95. An account with no figures beats a used-up one. Accounts needing a
    // new login lose even to used-up accounts and to API keys.
    const std::vector<Case> cases = {
        {"five-hour used up, weekly high",
         {ranked("spent", O, "plus", Q{0, 95}), ranked("half", O, "plus", Q{50, 40})},
         "half"},
        {"weekly used up, five-hour full",
         {ranked("spent", O, "plus", Q{100, 0}), ranked("low", O, "plus", Q{5, 5})},
         "low"},
        {"a used-up team account after a plus one",
         {ranked("team", O, "team", Q{0, 80}), ranked("plus", O, "plus", Q{10, 10})},
         "plus"},
        {"weekly-only low loses to real quota",
         {weekly_only("free", "free", 3), ranked("plus", O, "plus", Q{50, 60})},
         "plus"},
        {"weekly-only high: no five-hour window limits nothing",
         {ranked("plus", O, "plus", Q{90, 60}), weekly_only("free", "free", 70)},
         "free"},
        {"weekly-only used up", {weekly_only("free", "free", 0), ranked("plus", O, "plus", Q{1, 1})}, "plus"},
        {"unknown figures before known used up",
         {ranked("spent", O, "team", Q{0, 100}), ranked("new", O, "plus", std::nullopt)},
         "new"},
        {"all used up: the key decides", {ranked("a", O, "plus", Q{0, 50}), ranked("b", O, "plus", Q{20, 0})}, "a"},
        {"reauth with the best figures",
         {needs_login(ranked("best", O, "team", Q{100, 100})), ranked("plus", O, "plus", Q{10, 10})},
         "plus"},
        {"reauth after used up",
         {needs_login(ranked("best", O, "team", Q{100, 100})), ranked("spent", O, "plus", Q{0, 50})},
         "spent"},
        {"reauth after API keys",
         {needs_login(ranked("o", O, "team", Q{100, 100})), ranked("k", K, std::nullopt, std::nullopt)},
         "k"},
    };
    // A fresh Store per case; the case name is streamed so a failing expectation says which case
    // broke.
    for (const Case& c : cases) {
        Store store;
        store.accounts = c.accounts;
        EXPECT_EQ(best_auto_switch_account(store), c.best) << c.name;
    }

    // With every account needing a new login there is nothing to pick, so the call throws;
    // error_of yields the thrown messages, here exactly one.
    Store all_reauth;
    all_reauth.accounts = {needs_login(ranked("a", O, "team", Q{100, 100})),
                           needs_login(ranked("b", O, "plus", std::nullopt))};
    EXPECT_EQ(error_of([&] { best_auto_switch_account(all_reauth); }),
              std::vector<std::string>{"没有可用的账号: 所有账号都需要重新登录"});
}

TEST(AutoSelect, RanksTeamThenWeeklyThenFiveHourThenStoreOrder)
{
    using Q = std::pair<int, int>;  // five-hour, weekly left
    const AuthMode O = AuthMode::OAuth, K = AuthMode::ApiKey;
    struct Case {
        const char* name;
        std::vector<Account> accounts;
        const char* best;
    };
    // Team is matched in any case anywhere in the plan type, so Team and ENTERPRISE-TEAM both
    // count. Among teams weekly left decides first: team1 (5, 5) beats team2 (1, 1), and b's
    // weekly 50 beats a's 40 despite a's 100 five-hour. An account with no quota loses to one with
    // just 1% of each. API keys come after any OAuth account, even one without figures, and a
    // key's plan is not ranked: k1 beats the team-plan k2 by store order.
    const std::vector<Case> cases = {
        {"team beats more quota",
         {ranked("plus", O, "plus", Q{100, 100}), ranked("team1", O, "team", Q{5, 5}),
          ranked("team2", O, "Team", Q{1, 1})},
         "team1"},
        {"plan type containing team, any case",
         {ranked("plus", O, "plus", Q{100, 100}), ranked("ent", O, "ENTERPRISE-TEAM", Q{1, 1})},
         "ent"},
        {"weekly first", {ranked("a", O, "team", Q{100, 40}), ranked("b", O, "team", Q{10, 50})}, "b"},
        {"then five-hour", {ranked("a", O, "team", Q{10, 50}), ranked("b", O, "team", Q{20, 50})}, "b"},
        {"ties to the earlier", {ranked("a", O, "pro", Q{20, 50}), ranked("b", O, "pro", Q{20, 50})}, "a"},
        {"no cache counts as empty",
         {ranked("a", O, std::nullopt, std::nullopt), ranked("b", O, std::nullopt, Q{1, 1})},
         "b"},
        {"API keys only without OAuth",
         {ranked("k", K, std::nullopt, std::nullopt), ranked("o", O, "free", std::nullopt)},
         "o"},
        {"API keys among themselves",
         {ranked("k1", K, std::nullopt, std::nullopt), ranked("k2", K, "team", std::nullopt)},
         "k1"},
    };
    for (const Case& c : cases) {
        Store store;
        store.accounts = c.accounts;
        EXPECT_EQ(best_auto_switch_account(store), c.best) << c.name;
    }
    // An empty store throws an error of its own, distinct from the all-reauth one.
    EXPECT_EQ(error_of([] { best_auto_switch_account(Store{}); }), std::vector<std::string>{"没有可切换的账号"});
}

namespace {

// Used as the default fetch time in resetting; friday_noon below is counted from it.
const int64_t kMonday = 1767571200;  // 2026-01-05 00:00 UTC

// An OAuth account with the given percents left, its figures fetched at `now`
// (a Monday by default) and its weekly reset `reset_in` seconds later; a 5-hour reset an hour ahead.
Account resetting(const std::string& id, int five_hour_left, int weekly_left, int64_t reset_in, int64_t now = kMonday)
{
    // The five-hour reset is always an hour after now, so between cases only reset_in and the
    // percents differ.
    Account a = ranked(id, AuthMode::OAuth, "plus", std::pair(five_hour_left, weekly_left));
    a.quota->updated_at = now;
    a.quota->primary_reset_time = now + 3600;
    a.quota->secondary_reset_time = now + reset_in;
    return a;
}

// Keeps the given order, which the tie cases rely on.
Store store_of(std::vector<Account> accounts)
{
    Store store;
    store.accounts = std::move(accounts);
    return store;
}

}  // namespace

// soonest-reset spends first the weekly quota that must be spent fastest not to
// expire, but never picks a five-hour window about to run dry while another
// account has room.
TEST(AutoSelect, SoonestResetSpendsTheQuotaRenewedFirst)
{
    ScopedEnv zone("TZ", "UTC");  // weekdays are counted in local time
    // friday_noon is kMonday plus four days and twelve hours; the weekend case resets 14 hours
    // after it (Saturday 02:00) and 62 hours after it (Monday 02:00), treated as alike, so mon's
    // weekly 60 beats sat's 40.
    const int64_t day = 86400, friday_noon = kMonday + 4 * day + 12 * 3600;
    struct Case {
        const char* name;
        std::vector<Account> accounts;
        const char* most_left;
        const char* soonest_reset;
    };
    // Under soonest-reset the expectations follow the weekly percent left per day to its reset:
    // late has 90 over 6 days (15 a day) and soon has 20 in 1 day (20 a day), so soon wins; full's
    // 90 over 3 days (30 a day) beats soon's 10 in one. Most-left ignores resets: with weekly tied
    // at 50, free's unreported five-hour of 100 beats plus's 50.
    const std::vector<Case> cases = {
        {"the earlier reset wins over more left",
         {resetting("late", 100, 90, 6 * day), resetting("soon", 100, 20, 1 * day)},
         "late",
         "soon"},
        {"a nearly dry five-hour window waits while another has room",
         {resetting("soon", 5, 80, 1 * day), resetting("late", 60, 80, 5 * day)},
         "late",
         "late"},
        {"all nearly dry: the earlier reset still first",
         {resetting("late", 8, 50, 5 * day), resetting("soon", 6, 50, 1 * day)},
         "late",
         "soon"},
        {"a used-up window is last whatever its reset",
         {resetting("spent", 100, 0, 1 * day), resetting("late", 30, 30, 6 * day)},
         "late",
         "late"},
        {"no reported weekly window counts as the latest reset",
         {weekly_only("free", "free", 50), resetting("plus", 50, 50, 6 * day)},
         "free",
         "plus"},
        {"same reset: the fullest week first",
         {resetting("a", 70, 10, 2 * day), resetting("b", 40, 90, 2 * day)},
         "b",
         "b"},
        {"a full week resetting later can be the more pressing",
         {resetting("soon", 100, 10, 1 * day), resetting("full", 100, 90, 3 * day)},
         "full",
         "full"},
        {"same week and reset: the most five-hour quota left",
         {resetting("a", 40, 50, 2 * day), resetting("b", 70, 50, 2 * day)},
         "b",
         "b"},
        {"a weekend between: a Saturday and a Monday reset alike, the fullest first",
         {resetting("sat", 100, 40, 14 * 3600, friday_noon), resetting("mon", 100, 60, 62 * 3600, friday_noon)},
         "mon",
         "mon"},
        {"API keys after OAuth accounts",
         {ranked("k", AuthMode::ApiKey, std::nullopt, std::nullopt), resetting("o", 50, 5, 6 * day)},
         "o",
         "o"},
        {"a new login needed is last",
         {needs_login(resetting("soon", 100, 100, day)), resetting("late", 20, 20, 6 * day)},
         "late",
         "late"},
    };
    // Both policies run on the same store, so each case shows where they agree and where they
    // part.
    for (const Case& c : cases) {
        Store store = store_of(c.accounts);
        EXPECT_EQ(best_auto_switch_account(store, AutoPolicy::MostLeft), c.most_left) << c.name;
        EXPECT_EQ(best_auto_switch_account(store, AutoPolicy::SoonestReset), c.soonest_reset) << c.name;
    }
}

// What `watch` leaves and what it may switch to.
TEST(AutoSelect, ThresholdDecidesWhatIsLeftAndWhatIsUsable)
{
    // Reset times matter only in the policy-ranked case below; TZ is pinned as in the test above.
    ScopedEnv zone("TZ", "UTC");
    const int64_t day = 86400;
    // The threshold is strict: fine sits at exactly 5 and 5 and is not below 5, while low5 and
    // loww each have one window at 4. Unknown quota and API keys are never below it, and an
    // account needing a new login is below it even at 0.
    Account low_five = resetting("low5", 4, 90, day);
    Account low_week = resetting("loww", 90, 4, day);
    Account fine = resetting("fine", 5, 5, 2 * day);
    Account unknown = ranked("unknown", AuthMode::OAuth, "plus", std::nullopt);
    Account key = ranked("key", AuthMode::ApiKey, std::nullopt, std::nullopt);
    Account relogin = needs_login(resetting("relogin", 100, 100, day));
    struct Case {
        const Account& account;
        bool below_5, below_0;
    };
    for (const Case& c : std::vector<Case>{{low_five, true, false},
                                           {low_week, true, false},
                                           {fine, false, false},
                                           {unknown, false, false},
                                           {key, false, false},
                                           {relogin, true, true}}) {
        EXPECT_EQ(below_threshold(c.account, 5), c.below_5) << c.account.id;
        EXPECT_EQ(below_threshold(c.account, 0), c.below_0) << c.account.id;
    }

    struct Usable {
        const char* name;
        std::vector<Account> accounts;
        int32_t threshold;
        std::optional<std::string> except;
        std::optional<std::string> best;
    };
    // Not being below the threshold is not enough to be usable: unknown has no figures and is
    // still refused, and fine is refused when it is the account being left, passed as except. At
    // threshold 0 a window at 0% still rules spent out. In the last case soon's 60 weekly over 2
    // days outranks late's 90 over 5.
    const std::vector<Usable> cases = {
        {"under the threshold is not usable", {low_five, low_week, fine}, 5, std::nullopt, "fine"},
        {"the account left is never chosen", {fine, low_five}, 5, "fine", std::nullopt},
        {"unknown quota is not usable", {unknown, relogin}, 5, std::nullopt, std::nullopt},
        {"API keys are usable", {unknown, key}, 5, std::nullopt, "key"},
        {"a window at 0% is used up even at threshold 0",
         {resetting("spent", 0, 90, day), resetting("late", 1, 1, 3 * day)},
         0,
         std::nullopt,
         "late"},
        {"the policy ranks the usable ones",
         {resetting("late", 90, 90, 5 * day), resetting("soon", 50, 60, 2 * day)},
         5,
         std::nullopt,
         "soon"},
    };
    for (const Usable& c : cases)
        EXPECT_EQ(best_usable_account(store_of(c.accounts), AutoPolicy::SoonestReset, c.threshold, c.except), c.best)
            << c.name;
}

TEST(AutoSelect, PolicyComesFromTheCommandThenTheStore)
{
    Store store;
    // With no command value and nothing stored the default is most-left; a stored name is used,
    // and a name given with the command wins over it.
    EXPECT_EQ(choose_policy(store, std::nullopt), AutoPolicy::MostLeft);
    store.meta.auto_policy = "soonest-reset";
    EXPECT_EQ(choose_policy(store, std::nullopt), AutoPolicy::SoonestReset);
    EXPECT_EQ(choose_policy(store, "most-left"), AutoPolicy::MostLeft);
    // An unknown stored name is an error listing the valid names, not a fallback to the default.
    store.meta.auto_policy = "fastest";
    EXPECT_EQ(error_of([&] { choose_policy(store, std::nullopt); }),
              std::vector<std::string>{"未知的自动选择策略: fastest (可用: most-left, soonest-reset)"});
    // policy_name and parse_policy must round-trip for both policies.
    for (AutoPolicy p : {AutoPolicy::MostLeft, AutoPolicy::SoonestReset}) EXPECT_EQ(parse_policy(policy_name(p)), p);
}

class AutoSwitch : public MockedProvider {
protected:
    std::string err_;
    // err_ is stored before rethrow, so stderr stays readable even when the switch throws.
    std::string run_switch(const SwitchArgs& args = {})
    {
        Captured c = capture_output([&] { switch_auto(context(), args); });
        err_ = c.err;
        c.rethrow();
        return c.out;
    }
};

TEST_F(AutoSwitch, RefreshesRanksAndSwitches)
{
    Store store;
    store.accounts = {oauth("oauth_plus", "plus@x", access_token("plus")),
                      oauth("oauth_team", "team@x", access_token("team")), api_key("apikey_k")};
    save_store(store);
    // Usage replies give used percents: plus reports 0 and 0, so 100% of each window is left; team
    // reports 70 and 20, so 30% and 80% are left. Team still wins because a team plan ranks first.
    mock.set_usage_reply(access_token("plus"), {200, usage_body(0, 0, "plus")});
    mock.set_usage_reply(access_token("team"), {200, usage_body(70, 20, "team")});

    SwitchArgs args;
    // The model given with spaces must end up trimmed on the chosen account.
    args.model = " gpt-x ";
    std::string out = run_switch(args);
    EXPECT_EQ(out,
              "已切换 Codex 账号: oauth_team\n"
              "自动选择账号: oauth_team <team@x> plan=team quota=5h=30%, weekly=80%\n");
    EXPECT_EQ(err_, "");

    Store saved = load_store();
    EXPECT_EQ(saved.meta.current_account_id, "oauth_team");
    const Account* team = saved.account_by_id("oauth_team");
    EXPECT_EQ(team->model, "gpt-x");
    EXPECT_EQ(team->quota->secondary_remaining_percent, 80);
    // Refreshed figures are saved for plus too, though it was not chosen.
    EXPECT_EQ(saved.account_by_id("oauth_plus")->quota->primary_remaining_percent, 100);
    // The chosen account's token is written into auth.json in the codex() directory.
    EXPECT_NE(read_text(codex() / "auth.json").find(access_token("team")), std::string::npos);

    // Fresh figures are not fetched again within a minute.
    size_t before = mock.count("/backend-api/wham/usage");
    run_switch();
    EXPECT_EQ(mock.count("/backend-api/wham/usage"), before);
}

TEST_F(AutoSwitch, FailedRefreshesFallBackToTheCache)
{
    Store store;
    store.accounts = {oauth("oauth_a", "a@x", access_token("a")), oauth("oauth_b", "b@x", access_token("b"))};
    // Both have 50 five-hour left and weekly 10 and 60, so b wins on its cached weekly once the
    // refreshes fail; plan prints - as none was cached.
    store.accounts[0].quota = Quota{50, std::nullopt, 10, std::nullopt, 1};
    store.accounts[1].quota = Quota{50, std::nullopt, 60, std::nullopt, 1};
    save_store(store);  // the mock has no usage reply: every fetch fails with 500

    SwitchArgs args;
    args.apply_fingerprint = true;
    std::string out = run_switch(args);
    // Stderr first notes that the fingerprint flag is ignored, then counts the two failed
    // refreshes.
    EXPECT_EQ(err_,
              "提示: M1 尚未实现设备指纹应用，已忽略 --apply-fingerprint。\n"
              "提示: 2 个账号配额刷新失败，自动选择将使用本地缓存。\n");
    EXPECT_EQ(out, "已切换 Codex 账号: oauth_b\n自动选择账号: oauth_b <b@x> plan=- quota=5h=50%, weekly=60%\n");
}

TEST_F(AutoSwitch, RotatedTokensSurviveAFailedSwitch)
{
    Store store;
    store.accounts = {oauth("oauth_a", "a@x", access_token("a", true))};
    save_store(store);
    // The mock hands out a2 for the token refresh and answers a usage query made with a2, so the
    // switch has to refresh before it can fetch figures.
    mock.push_token_reply(token_reply(access_token("a2")));
    mock.set_usage_reply(access_token("a2"), {200, usage_body(1, 1)});
    // A plain file where a directory is needed: the codex_home under it cannot be created, so the
    // switch fails after the refresh has already happened.
    write_text(home() / "not-a-folder", "x");

    SwitchArgs args;
    args.codex_home = home() / "not-a-folder" / "codex";
    EXPECT_THROW(run_switch(args), Error);
    // The old refresh token was spent; the new one must not be lost with the switch.
    EXPECT_EQ(load_store().accounts[0].tokens->access_token, access_token("a2"));
}

TEST_F(AutoSwitch, NothingToSwitchTo)
{
    // An empty home has nothing to switch to: the call throws and no store file is written.
    EXPECT_THROW(run_switch(), Error);
    EXPECT_FALSE(std::filesystem::exists(codex() / "ovik.toml"));
}

// Under soonest-reset, watch leaves an account above the threshold only for
// weekly quota that must be spent at least twice as fast, with five-hour room.
TEST(AutoSelect, SoonerToSpendMovesOnlyForQuotaThatCannotWait)
{
    ScopedEnv zone("TZ", "UTC");
    const int64_t day = 86400;
    Account slow = resetting("slow", 90, 20, 5 * day);  // 4% a weekday
    Account key = ranked("key", AuthMode::ApiKey, std::nullopt, std::nullopt);
    struct Case {
        const char* name;
        const Account& current;
        std::vector<Account> accounts;
        AutoPolicy policy;
        std::optional<std::string> to;
    };
    // Moving needs at least twice slow's 4 a day: fast's 90 over 2 days is 45 a day and moves,
    // while near's 35 over 5 days is 7 a day and stays. dry has the pace but only 5% five-hour
    // left, low is under threshold 5, a current API key is not moved by this rule, and MostLeft
    // does not move.
    const std::vector<Case> cases = {
        {"much faster elsewhere", slow, {slow, resetting("fast", 90, 90, 2 * day)}, AutoPolicy::SoonestReset, "fast"},
        {"the default policy never moves",
         slow,
         {slow, resetting("fast", 90, 90, 2 * day)},
         AutoPolicy::MostLeft,
         std::nullopt},
        {"under twice as fast stays",
         slow,
         {slow, resetting("near", 90, 35, 5 * day)},
         AutoPolicy::SoonestReset,
         std::nullopt},
        {"a nearly dry five-hour window is no place to go",
         slow,
         {slow, resetting("dry", 5, 90, day)},
         AutoPolicy::SoonestReset,
         std::nullopt},
        {"under the threshold is not usable",
         slow,
         {slow, resetting("low", 90, 4, day)},
         AutoPolicy::SoonestReset,
         std::nullopt},
        {"an API key is left to the threshold rule",
         key,
         {key, resetting("fast", 90, 90, day)},
         AutoPolicy::SoonestReset,
         std::nullopt},
    };
    // Threshold 5 in every call; c.to is nullopt where staying is expected.
    for (const Case& c : cases)
        EXPECT_EQ(sooner_to_spend(store_of(c.accounts), c.current, c.policy, 5), c.to) << c.name;
}
