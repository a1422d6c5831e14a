/*
 * Exercises refresh_quotas and quota_command against MockedProvider. Its usage replies are keyed
 * by access token, its token replies are queued and consumed in order, and its per-path request
 * counts accumulate over a whole test. refresh_quotas takes a store, account ids, a flag that
 * skips fresh and API-key accounts, and a maximum quota age in seconds. It writes results into the
 * store and reports per-account failures and whether anything changed. quota_command resolves
 * references, refreshes, saves the store and prints a table or JSON.
 */
#include "account/quota.hpp"
#include "account/quota_refresh.hpp"

#include "provider/quota_support.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

using namespace ovik;
using namespace ovik::account;
using namespace ovik::test;
using nlohmann::json;

namespace {

// The usage endpoint; its request count shows which accounts were actually fetched.
constexpr const char* kUsagePath = "/backend-api/wham/usage";

}  // namespace

class QuotaRefresh : public MockedProvider {};

TEST_F(QuotaRefresh, SkipFreshCachedAndApiKeyAccountsOnlyWhenAsked)
{
    int64_t now = clock::now_seconds();
    Store store;
    Account fresh = oauth("oauth_fresh", "fresh@x", access_token("fresh"));
    // The fresh quota is 30 s old and the stale one 120 s old, so a maximum age of 60 fetches only
    // the stale account.
    fresh.quota = Quota{10, std::nullopt, 10, std::nullopt, now - 30};
    Account stale = oauth("oauth_stale", "stale@x", access_token("stale"));
    stale.quota = Quota{10, std::nullopt, 10, std::nullopt, now - 120};
    store.accounts = {fresh, stale, api_key("apikey_k")};
    mock.set_usage_reply(access_token("fresh"), {200, usage_body(50, 50)});
    // usage_body takes used percentages, so 20 used becomes 80 remaining in the primary window.
    mock.set_usage_reply(access_token("stale"), {200, usage_body(20, 30, "pro")});
    std::vector<std::string> ids = {"oauth_fresh", "oauth_stale", "apikey_k"};

    Store s1 = store;
    QuotaRefreshReport r1 = refresh_quotas(s1, ids, true, 60, 4);
    EXPECT_TRUE(r1.failures.empty());
    EXPECT_TRUE(r1.changed);
    EXPECT_EQ(mock.count(kUsagePath), 1u);
    EXPECT_EQ(s1.accounts[0].quota, fresh.quota);
    EXPECT_EQ(s1.accounts[1].quota->primary_remaining_percent, 80);
    EXPECT_EQ(s1.accounts[1].plan_type, "pro");
    EXPECT_GE(s1.accounts[1].updated_at, now);

    // Max age 0 (list --force) refreshes every OAuth account, however fresh.
    Store s2 = store;
    refresh_quotas(s2, ids, true, 0, 4);
    // The count is cumulative: 1 from the first call plus both OAuth accounts now.
    EXPECT_EQ(mock.count(kUsagePath), 3u);
    EXPECT_EQ(s2.accounts[0].quota->primary_remaining_percent, 50);

    // Without skip-fresh an API-key account is a failure, and a missing id too.
    Store s3 = store;
    // With the flag off, failures come in the order of the ids: first the API-key account, then
    // the unknown id. oauth_fresh is still refreshed, to 50.
    QuotaRefreshReport r3 = refresh_quotas(s3, {"apikey_k", "oauth_nope", "oauth_fresh"}, false, 0, 4);
    ASSERT_EQ(r3.failures.size(), 2u);
    EXPECT_EQ(r3.failures[0].id, "apikey_k");
    EXPECT_EQ(r3.failures[0].message, "API Key 账号不支持 Codex OAuth 配额查询");
    EXPECT_EQ(r3.failures[1].message, "账号不存在: oauth_nope");
    EXPECT_EQ(s3.accounts[0].quota->primary_remaining_percent, 50);
}

TEST_F(QuotaRefresh, OneBadReplyFailsOnlyItsAccount)
{
    Store store;
    for (const char* n : {"a", "b", "c"})
        store.accounts.push_back(oauth(std::string("oauth_") + n, n, access_token(n)));
    mock.set_usage_reply(access_token("a"), {200, usage_body(10, 10)});
    // A numeric plan_type fails parsing, and status 500 fails with the body length, 2 for "{}".
    // Account a still gets its quota: each failure is recorded for its own account and does not
    // stop the others.
    mock.set_usage_reply(access_token("b"), {200, R"({"plan_type":5,"rate_limit":null})"});
    mock.set_usage_reply(access_token("c"), {500, "{}"});
    QuotaRefreshReport r = refresh_quotas(store, {"oauth_a", "oauth_b", "oauth_c"}, false, 0, 2);
    ASSERT_EQ(r.failures.size(), 2u);
    EXPECT_EQ(r.failures[0].id, "oauth_b");
    EXPECT_EQ(r.failures[0].message, "解析配额响应失败");
    EXPECT_EQ(r.failures[1].message, "配额接口错误: status=500 Internal Server Error, body_len=2");
    EXPECT_TRUE(store.accounts[0].quota);
    EXPECT_FALSE(store.accounts[1].quota);
    EXPECT_EQ(mock.count("/oauth/token"), 0u);  // no 401, no refresh
}

TEST_F(QuotaRefresh, ExpiringTokenIsRefreshedFirstAndFailedRefreshMarksTheAccount)
{
    Store store;
    store.accounts = {oauth("oauth_old", "old@x", access_token("old", true)),
                      oauth("oauth_dead", "dead@x", access_token("dead", true))};
    store.accounts[1].plan_type = "plus";
    store.accounts[1].quota = Quota{1, std::nullopt, 1, std::nullopt, 1};
    // Token replies are consumed in order. oauth_old gets the successful one, as the refresh_token
    // of the first recorded request shows, and oauth_dead gets the invalid_grant.
    mock.push_token_reply(token_reply(access_token("new")));
    mock.push_token_reply({400, R"({"error":"invalid_grant"})"});
    mock.set_usage_reply(access_token("new"), {200, usage_body(0, 0)});

    QuotaRefreshReport r = refresh_quotas(store, {"oauth_old", "oauth_dead"}, true, 60, 4);
    EXPECT_TRUE(r.changed);
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0].id, "oauth_dead");
    EXPECT_TRUE(r.failures[0].message.starts_with("Token 刷新失败: status=400 Bad Request")) << r.failures[0].message;
    EXPECT_EQ(store.accounts[0].tokens->access_token, access_token("new"));
    EXPECT_EQ(store.accounts[0].quota->primary_remaining_percent, 100);
    EXPECT_TRUE(store.accounts[1].requires_reauth);
    // A failed refresh clears the earlier quota and sets requires_reauth, and the account is never
    // fetched. That leaves one usage request in all, made with the new token, where 0 used gives
    // 100.
    EXPECT_FALSE(store.accounts[1].quota);
    EXPECT_EQ(mock.count(kUsagePath), 1u);
    auto reqs = mock.requests();
    EXPECT_EQ(reqs[0].form["refresh_token"], "refresh-oauth_old");
}

TEST_F(QuotaRefresh, RejectedTokenIsRetriedAfterAForcedRefresh)
{
    Store store;
    store.accounts = {oauth("oauth_a", "a@x", access_token("a"))};
    mock.set_usage_reply(access_token("a"), {401, "{}"});
    // The 401 is first retried with the same token; only then is the token refreshed. The new
    // token a2 reports 40 used, so 60 remains and the plan becomes team.
    mock.set_usage_reply(access_token("a2"), {200, usage_body(40, 0, "team")});
    mock.push_token_reply(token_reply(access_token("a2")));

    QuotaRefreshReport r = refresh_quotas(store, {"oauth_a"}, false, 0, 4);
    EXPECT_TRUE(r.failures.empty()) << r.failures[0].message;
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(store.accounts[0].tokens->access_token, access_token("a2"));
    EXPECT_EQ(store.accounts[0].quota->primary_remaining_percent, 60);
    EXPECT_EQ(store.accounts[0].plan_type, "team");
    // Batch fetch, retry fetch (still 401), forced refresh, last fetch.
    EXPECT_EQ(mock.count(kUsagePath), 3u);
    EXPECT_EQ(mock.count("/oauth/token"), 1u);
}

TEST_F(QuotaRefresh, RetryEndsAfterTheSecondAttemptAndKeepsRotatedTokens)
{
    Store store;
    store.accounts = {oauth("oauth_a", "a@x", access_token("a")), oauth("oauth_b", "b@x", access_token("b"))};
    // Every usage reply is 401. a refreshes to a2, which is refused too, so a ends on the usage
    // error. b's refresh itself answers 401, so b ends on the refresh error and is marked for
    // re-login.
    mock.set_usage_reply(access_token("a"), {401, "{}"});
    mock.set_usage_reply(access_token("a2"), {401, "{}"});
    mock.set_usage_reply(access_token("b"), {401, "{}"});
    mock.push_token_reply(token_reply(access_token("a2")));
    mock.push_token_reply({401, "{}"});

    QuotaRefreshReport r = refresh_quotas(store, {"oauth_a", "oauth_b"}, false, 0, 4);
    ASSERT_EQ(r.failures.size(), 2u);
    EXPECT_EQ(r.failures[0].id, "oauth_a");
    EXPECT_EQ(r.failures[0].message, "配额接口错误: status=401 Unauthorized, body_len=2");
    EXPECT_EQ(r.failures[1].id, "oauth_b");
    EXPECT_EQ(r.failures[1].message, "Token 刷新失败: status=401 Unauthorized, body_len=2");
    // The rotated tokens (and b's re-login mark) must reach the file: the store changed.
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(store.accounts[0].tokens->access_token, access_token("a2"));
    EXPECT_TRUE(store.accounts[1].requires_reauth);
    // One refresh per account: a second refusal after a refresh does not start another.
    EXPECT_EQ(mock.count("/oauth/token"), 2u);
    EXPECT_EQ(mock.count(kUsagePath), 5u);  // a: 3 (no third attempt), b: 2
}

TEST_F(QuotaRefresh, ForbiddenWithA401ByteBodyIsNotRetried)
{
    Store store;
    store.accounts = {oauth("oauth_a", "a@x", access_token("a"))};
    // A 403 whose body is 401 spaces puts "401" into the error text as body_len. A retry chosen by
    // that text instead of the status would fetch again and call the token endpoint.
    mock.set_usage_reply(access_token("a"), {403, std::string(401, ' ')});
    QuotaRefreshReport r = refresh_quotas(store, {"oauth_a"}, false, 0, 4);
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0].message, "配额接口错误: status=403 Forbidden, body_len=401");
    // Nothing was written into the store, so changed stays false and the caller has nothing to
    // save.
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(mock.count("/oauth/token"), 0u);
    EXPECT_EQ(mock.count(kUsagePath), 1u);
}

class QuotaCommand : public MockedProvider {};

TEST_F(QuotaCommand, TablePrintsEveryRowThenFailsWithTheCount)
{
    Store store;
    // The 26-character id and the 42-character e-mail overflow their columns and get cut with an
    // ellipsis.
    store.accounts = {oauth("oauth_0123456789abcdef0123", std::string(40, 'e') + "@x", access_token("a")),
                      oauth("oauth_b", "b@example.com", access_token("b")), api_key("apikey_k")};
    save_store(store);
    mock.set_usage_reply(access_token("a"), {200, usage_body(30, 5, "plus")});
    mock.set_usage_reply(access_token("b"), {500, "oops"});

    Captured run = capture_output([&] { quota_command(context(), {}, false); });
    const std::string& table = run.out;
    // The API-key account has no quota to fetch: listed, not a failure.
    EXPECT_EQ(run.error(), std::vector<std::string>{"部分账号配额刷新失败: 1 个"});
    // Columns are 23, 35, 13, 11 and 11 wide, each including its trailing space. The id keeps 21
    // characters plus "…" and the e-mail 33 plus "…". usage_body(30, 5) shows as 70% and 95%. The
    // failed account shows dashes with its error as status, body_len=4 for "oops".
    std::string expected =
        "ID                     Email                              Plan         5h         Weekly     Status\n"
        "oauth_0123456789abcde… " +
        std::string(33, 'e') +
        "… plus         70%        95%        ok\n"
        "oauth_b                b@example.com                      -            -          -          "
        "配额接口错误: status=500 Internal Server Error, body_len=4\n"
        "apikey_k               apikey_k@api                       -            -          -          -\n";
    EXPECT_EQ(table, expected);

    // The fetched figures were saved.
    Store saved = load_store();
    // The error is raised only after every row is printed and the store is saved, so the quota
    // fetched for the first account persists.
    EXPECT_EQ(saved.accounts[0].quota->primary_remaining_percent, 70);
}

TEST_F(QuotaCommand, JsonRowsSucceedDespiteFailures)
{
    Store store;
    store.accounts = {oauth("oauth_a", "a@x", access_token("a")), oauth("oauth_b", "b@x", access_token("b"))};
    store.accounts[1].plan_type = "plus";
    save_store(store);
    mock.set_usage_reply(
        access_token("a"),
        {200, R"({"plan_type":"team","rate_limit":{"primary_window":{"used_percent":10,"reset_at":99}}})"});
    mock.set_usage_reply(access_token("b"), {200, R"({"plan_type":5})"});

    // Rows follow the order of the references, so b@x, matched by e-mail, comes first. In JSON
    // mode the failed fetch becomes the row's error with a null quota, keeps the stored plan and
    // does not fail the command.
    std::string out = output_of([&] { quota_command(context(), {"b@x", "oauth_a"}, true); });
    ovik::ojson rows = ovik::ojson::parse(out);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].dump(),
              R"({"id":"oauth_b","email":"b@x","plan_type":"plus","quota":null,"error":"解析配额响应失败"})");
    // updated_at is the clock time of the fetch, so it is read back from the output and spliced
    // into the expected row.
    int64_t updated = rows[1]["quota"]["updated_at"];
    // The reply had only a primary window with 10 used, giving 90 remaining, reset 99 and a window
    // of 18000 s. The absent weekly window shows 100 remaining with a null reset and window. Both
    // sides pass through parse and dump, so layout is ignored and only content and key order
    // count.
    EXPECT_EQ(rows[1].dump(),
              ovik::ojson::parse(
                  R"({"id":"oauth_a","email":"a@x","plan_type":"team","quota":{"primary_remaining_percent":90,)"
                  R"("primary_reset_time":99,"secondary_remaining_percent":100,"secondary_reset_time":null,)"
                  R"("updated_at":)" +
                  std::to_string(updated) +
                  R"(,"primary_window_seconds":18000,"secondary_window_seconds":null},"error":null})")
                  .dump());
    // Pretty with two spaces, one final newline.
    EXPECT_TRUE(out.starts_with("[\n  {\n    \"id\": \"oauth_b\",\n"));
    EXPECT_TRUE(out.ends_with("}\n]\n"));
}

TEST_F(QuotaCommand, NothingToQueryAndUnknownAccounts)
{
    // With an empty store and no references there is nothing to query.
    EXPECT_EQ(error_of([&] { quota_command(context(), {}, false); }), std::vector<std::string>{"没有可查询的账号"});
    Store store;
    store.accounts = {oauth("oauth_a", "a@x", access_token("a"))};
    save_store(store);
    EXPECT_EQ(error_of([&] {
                  quota_command(context(), {"oauth_a", "nobody"}, true);
              }),
              std::vector<std::string>{"账号不存在: nobody"});
    // One unknown reference fails the command before any usage request, even though oauth_a
    // resolved.
    EXPECT_EQ(mock.count(kUsagePath), 0u);
}
