#include "provider/quota.hpp"

#include "provider/quota_support.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

using namespace ovik;
using namespace ovik::provider;
using namespace ovik::test;
using nlohmann::json;

namespace {

constexpr const char* kUsagePath = "/backend-api/wham/usage";

Quota quota_of(const std::string& body, int64_t now)
{
    return parse_quota(parse_usage_response(body), now);
}

}  // namespace

TEST(QuotaParse, RemainingPercentAndResetTimes)
{
    const int64_t now = 1'000'000;
    struct Case {
        const char* name;
        json reply;
        Quota expected;
    };
    const Case cases[] = {
        {"primary only",
         {{"rate_limit", {{"primary_window", json::object({{"used_percent", 30}, {"reset_at", 5}})}}}},
         {70, 5, 100, std::nullopt, now}},
        {"clamped",
         {{"rate_limit", {{"primary_window", json::object({{"used_percent", -5}})}, {"secondary_window", json::object({{"used_percent", 150}})}}}},
         {100, std::nullopt, 0, std::nullopt, now}},
        {"reset after",
         {{"rate_limit", {{"primary_window", json::object({{"used_percent", 100}, {"reset_after_seconds", 3600}})},
                          {"secondary_window", json::object({{"reset_after_seconds", 60}, {"reset_at", 42}})}}}},
         {0, now + 3600, 100, 42, now}},
        {"negative countdown",
         {{"rate_limit", {{"primary_window", json::object({{"used_percent", 0}, {"reset_after_seconds", -1}})},
                          {"secondary_window", nullptr}}}},
         {100, std::nullopt, 100, std::nullopt, now}},
        {"nothing", json::object(), {100, std::nullopt, 100, std::nullopt, now}},
        {"null members", {{"plan_type", nullptr}, {"rate_limit", nullptr}}, {100, std::nullopt, 100, std::nullopt, now}},
    };
    for (const Case& c : cases) EXPECT_EQ(quota_of(c.reply.dump(), now), c.expected) << c.name;

    // A countdown past the end of time saturates instead of wrapping into the past.
    json huge = {{"rate_limit", {{"primary_window", {{"reset_after_seconds", INT64_MAX}}}}}};
    EXPECT_EQ(quota_of(huge.dump(), now).primary_reset_time, INT64_MAX);
}

TEST(QuotaParse, PlanTypeAndUnknownMembers)
{
    EXPECT_EQ(parse_usage_response(R"({"plan_type":"team","extra":{"x":[1]}})").plan_type, "team");
    EXPECT_EQ(parse_usage_response(R"({"plan_type":null})").plan_type, std::nullopt);
}

TEST(QuotaParse, WrongTypesAreErrorsNotCrashes)
{
    struct Case {
        const char* body;
        const char* message;  // part of the error
    };
    const Case cases[] = {
        {R"({"plan_type":5})", "expected plan_type to be string or null, got 5"},
        {R"({"rate_limit":{"primary_window":{"used_percent":30.5}}})", "used_percent"},
        {R"({"rate_limit":{"primary_window":{"used_percent":4294967296}}})", "used_percent"},
        {R"({"rate_limit":{"secondary_window":{"reset_at":"soon"}}})", "reset_at"},
        {R"({"rate_limit":{"primary_window":{"reset_after_seconds":18446744073709551615}}})", "reset_after_seconds"},
        {R"({"rate_limit":[1]})", "rate_limit"},
        {R"({"rate_limit":{"primary_window":7}})", "primary_window"},
        {R"([1,2])", "usage reply"},
        {R"({"plan_type":)", "parse error"},
        {"", "parse error"},
    };
    for (const Case& c : cases) {
        try {
            parse_usage_response(c.body);
            ADD_FAILURE() << "accepted " << c.body;
        } catch (const Error& e) {
            EXPECT_NE(e.message().find(c.message), std::string::npos) << c.body << " -> " << e.message();
        }
    }
}

TEST(QuotaRetry, OnlyRejectedTokensAreRetried)
{
    struct Case {
        const char* message;
        bool retry;
    };
    const Case cases[] = {
        {"配额接口错误: status=401 Unauthorized, body_len=0", true},
        {"配额接口错误: status=401, body_len=12", true},
        {"STATUS=401", true},
        // The status is what counts: a body of 401 bytes is no rejected token.
        {"配额接口错误: status=403 Forbidden, body_len=401", false},
        {"配额接口错误: status=4010 Whatever, body_len=3", false},
        {"error 401", false},
        {"server said token_invalidated", true},
        {"Your Authentication Token Has Been Invalidated.", true},
        {"配额请求失败", false},
        {"解析配额响应失败", false},
    };
    for (const Case& c : cases) EXPECT_EQ(should_retry_with_refresh(c.message), c.retry) << c.message;
}

class QuotaFetch : public MockedProvider {};

TEST_F(QuotaFetch, SendsTokenAndAccountHeaderAndReadsReply)
{
    mock.set_usage_reply("tok", {200, usage_body(25, 60, "team")});
    FetchQuotaResult r = fetch_quota("tok", std::string(" acct-1"));
    EXPECT_EQ(r.plan_type, "team");
    EXPECT_EQ(r.quota.primary_remaining_percent, 75);
    EXPECT_EQ(r.quota.secondary_remaining_percent, 40);
    EXPECT_NEAR(static_cast<double>(*r.quota.primary_reset_time), static_cast<double>(clock::now_seconds() + 3600), 5);

    fetch_quota("tok", std::string("   "));
    fetch_quota("tok", std::nullopt);
    auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, kUsagePath);
    EXPECT_EQ(reqs[0].headers["authorization"], "Bearer tok");
    EXPECT_EQ(reqs[0].headers["accept"], "application/json");
    // Sent exactly as stored; the server trims the leading space of the field itself.
    EXPECT_EQ(reqs[0].headers["chatgpt-account-id"], "acct-1");
    EXPECT_EQ(reqs[1].headers.count("chatgpt-account-id"), 0u);
    EXPECT_EQ(reqs[2].headers.count("chatgpt-account-id"), 0u);
}

TEST_F(QuotaFetch, FailuresCarryTheirTopMessage)
{
    mock.set_usage_reply("forbidden", {403, std::string(401, 'x')});
    mock.set_usage_reply("bad-plan", {200, R"({"plan_type":5})"});
    mock.set_usage_reply("fraction", {200, R"({"rate_limit":{"primary_window":{"used_percent":1.5}}})"});

    EXPECT_EQ(error_of([] { fetch_quota("forbidden", std::nullopt); }).front(),
              "配额接口错误: status=403 Forbidden, body_len=401");
    EXPECT_EQ(error_of([] { fetch_quota("bad-plan", std::nullopt); }).front(), "解析配额响应失败");
    EXPECT_EQ(error_of([] { fetch_quota("fraction", std::nullopt); }).front(), "解析配额响应失败");

    // Control characters would break the request (or add a header): refused before sending.
    size_t before = mock.count(kUsagePath);
    EXPECT_EQ(error_of([] { fetch_quota("tok\r\nX-Evil: 1", std::nullopt); }).front(), "构建 Authorization 头失败");
    EXPECT_EQ(error_of([] { fetch_quota("tok", std::string("id\n")); }).front(), "构建 ChatGPT-Account-Id 头失败");
    EXPECT_EQ(mock.count(kUsagePath), before);
}

TEST_F(QuotaFetch, UnreachableEndpointIsARequestFailure)
{
    // A port that was just bound and is closed again: connections are refused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    close(fd);
    setenv("OVIK_CHATGPT_BASE_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
    auto chain = error_of([] { fetch_quota("tok", std::nullopt); });
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain.front(), "配额请求失败");
}

// A usage endpoint that logs when each request starts and ends, so batch
// boundaries can be checked without timing anything.
class EventServer {
public:
    EventServer()
    {
        server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
        server_.Get(kUsagePath, [this](const httplib::Request& req, httplib::Response& res) {
            std::string token = req.get_header_value("Authorization").substr(7);
            log("start " + token);
            // Earlier inputs answer later, so completion order differs from input order.
            std::this_thread::sleep_for(std::chrono::milliseconds(60 - 10 * (std::stoi(token) % 4)));
            res.set_content(usage_body(std::stoi(token), 0, "p" + token), "application/json");
            log("end " + token);
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~EventServer()
    {
        server_.stop();
        thread_.join();
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> events()
    {
        std::lock_guard lock(mu_);
        return events_;
    }

private:
    void log(std::string e)
    {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(e));
    }
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mu_;
    std::vector<std::string> events_;
};

// Index of the batch an event's input belongs to.
size_t batch_of(const std::string& event, size_t batch)
{
    return std::stoul(event.substr(event.find(' ') + 1)) / batch;
}

TEST_F(QuotaFetch, BatchesRunTogetherAndResultsKeepInputOrder)
{
    EventServer server;
    setenv("OVIK_CHATGPT_BASE_URL", server.base_url().c_str(), 1);
    std::vector<QuotaFetchInput> inputs;
    for (int i = 0; i < 10; ++i) inputs.push_back({"acc" + std::to_string(i), std::to_string(i), std::nullopt});

    auto outcomes = fetch_quotas_concurrently(inputs, 4);
    ASSERT_EQ(outcomes.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(outcomes[i].id, "acc" + std::to_string(i));
        ASSERT_TRUE(outcomes[i].result) << outcomes[i].error;
        EXPECT_EQ(outcomes[i].result->plan_type, "p" + std::to_string(i));
    }

    // Waves of 4, 4 and 2: a batch starts whole, and only after the previous one ended.
    auto events = server.events();
    ASSERT_EQ(events.size(), 20u);
    for (size_t i = 0; i < events.size(); ++i) {
        for (size_t j = i + 1; j < events.size(); ++j) {
            if (events[i].starts_with("start") && events[j].starts_with("end"))
                EXPECT_LE(batch_of(events[i], 4), batch_of(events[j], 4)) << events[i] << " before " << events[j];
        }
    }
    size_t starts_before_first_end = 0;
    while (events[starts_before_first_end].starts_with("start")) ++starts_before_first_end;
    EXPECT_EQ(starts_before_first_end, 4u);
}

TEST_F(QuotaFetch, ConcurrencyZeroMeansOneAtATime)
{
    for (int i = 0; i < 3; ++i) mock.set_usage_reply("t" + std::to_string(i), {200, usage_body(1, 1), 20});
    std::vector<QuotaFetchInput> inputs;
    for (int i = 0; i < 3; ++i) inputs.push_back({"a" + std::to_string(i), "t" + std::to_string(i), std::nullopt});
    auto outcomes = fetch_quotas_concurrently(inputs, 0);
    EXPECT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(mock.max_concurrent_usage(), 1);
}

class QuotaRefresh : public MockedProvider {};

TEST_F(QuotaRefresh, SkipFreshCachedAndApiKeyAccountsOnlyWhenAsked)
{
    int64_t now = clock::now_seconds();
    Store store;
    Account fresh = oauth("oauth_fresh", "fresh@x", access_token("fresh"));
    fresh.quota = Quota{10, std::nullopt, 10, std::nullopt, now - 30};
    Account stale = oauth("oauth_stale", "stale@x", access_token("stale"));
    stale.quota = Quota{10, std::nullopt, 10, std::nullopt, now - 120};
    store.accounts = {fresh, stale, api_key("apikey_k")};
    mock.set_usage_reply(access_token("fresh"), {200, usage_body(50, 50)});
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
    EXPECT_EQ(mock.count(kUsagePath), 3u);
    EXPECT_EQ(s2.accounts[0].quota->primary_remaining_percent, 50);

    // Without skip-fresh an API-key account is a failure, and a missing id too.
    Store s3 = store;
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
    for (const char* n : {"a", "b", "c"}) store.accounts.push_back(oauth(std::string("oauth_") + n, n, access_token(n)));
    mock.set_usage_reply(access_token("a"), {200, usage_body(10, 10)});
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
    EXPECT_EQ(mock.count("/oauth/token"), 2u);
    EXPECT_EQ(mock.count(kUsagePath), 5u);  // a: 3 (no third attempt), b: 2
}

TEST_F(QuotaRefresh, ForbiddenWithA401ByteBodyIsNotRetried)
{
    Store store;
    store.accounts = {oauth("oauth_a", "a@x", access_token("a"))};
    mock.set_usage_reply(access_token("a"), {403, std::string(401, ' ')});
    QuotaRefreshReport r = refresh_quotas(store, {"oauth_a"}, false, 0, 4);
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0].message, "配额接口错误: status=403 Forbidden, body_len=401");
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(mock.count("/oauth/token"), 0u);
    EXPECT_EQ(mock.count(kUsagePath), 1u);
}

class QuotaCommand : public MockedProvider {};

TEST_F(QuotaCommand, TablePrintsEveryRowThenFailsWithTheCount)
{
    Store store;
    store.accounts = {oauth("oauth_0123456789abcdef0123", std::string(40, 'e') + "@x", access_token("a")),
                      oauth("oauth_b", "b@example.com", access_token("b")), api_key("apikey_k")};
    save_store(store);
    mock.set_usage_reply(access_token("a"), {200, usage_body(30, 5, "plus")});
    mock.set_usage_reply(access_token("b"), {500, "oops"});

    Captured run = capture_output([] { quota_command({}, false); });
    const std::string& table = run.out;
    EXPECT_EQ(run.error(), std::vector<std::string>{"部分账号配额刷新失败: 2 个"});
    std::string expected =
        "ID                     Email                              Plan         5h         Weekly     Status\n"
        "oauth_0123456789abcde… " + std::string(33, 'e') + "… plus         70%        95%        ok\n"
        "oauth_b                b@example.com                      -            -          -          "
        "配额接口错误: status=500 Internal Server Error, body_len=4\n"
        "apikey_k               apikey_k@api                       -            -          -          "
        "API Key 账号不支持 Codex OAuth 配额查询\n";
    EXPECT_EQ(table, expected);

    // The fetched figures were saved.
    Store saved = load_store();
    EXPECT_EQ(saved.accounts[0].quota->primary_remaining_percent, 70);
}

TEST_F(QuotaCommand, JsonRowsSucceedDespiteFailures)
{
    Store store;
    store.accounts = {oauth("oauth_a", "a@x", access_token("a")), oauth("oauth_b", "b@x", access_token("b"))};
    store.accounts[1].plan_type = "plus";
    save_store(store);
    mock.set_usage_reply(access_token("a"), {200, R"({"plan_type":"team","rate_limit":{"primary_window":{"used_percent":10,"reset_at":99}}})"});
    mock.set_usage_reply(access_token("b"), {200, R"({"plan_type":5})"});

    std::string out = output_of([] { quota_command({"b@x", "oauth_a"}, true); });
    ovik::ojson rows = ovik::ojson::parse(out);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].dump(), R"({"id":"oauth_b","email":"b@x","plan_type":"plus","quota":null,"error":"解析配额响应失败"})");
    int64_t updated = rows[1]["quota"]["updated_at"];
    EXPECT_EQ(rows[1].dump(),
              ovik::ojson::parse(R"({"id":"oauth_a","email":"a@x","plan_type":"team","quota":{"primary_remaining_percent":90,)"
                          R"("primary_reset_time":99,"secondary_remaining_percent":100,"secondary_reset_time":null,)"
                          R"("updated_at":)" + std::to_string(updated) + R"(},"error":null})").dump());
    // Pretty with two spaces, one final newline.
    EXPECT_TRUE(out.starts_with("[\n  {\n    \"id\": \"oauth_b\",\n"));
    EXPECT_TRUE(out.ends_with("}\n]\n"));
}

TEST_F(QuotaCommand, NothingToQueryAndUnknownAccounts)
{
    EXPECT_EQ(error_of([] { quota_command({}, false); }), std::vector<std::string>{"没有可查询的账号"});
    Store store;
    store.accounts = {oauth("oauth_a", "a@x", access_token("a"))};
    save_store(store);
    EXPECT_EQ(error_of([] { quota_command({"oauth_a", "nobody"}, true); }),
              std::vector<std::string>{"账号不存在: nobody"});
    EXPECT_EQ(mock.count(kUsagePath), 0u);
}
