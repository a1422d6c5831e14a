/*
 * Tests the usage-quota side of the provider. parse_usage_response and parse_quota turn a usage
 * JSON reply into remaining percentages, reset times and window lengths. should_retry_with_refresh
 * decides from an error message whether a refreshed token is worth one more try. fetch_quota sends
 * the request, and fetch_quotas_concurrently runs many inputs in batches while keeping results in
 * input order. Fetch tests use MockedProvider, which points the base URLs at an in-process mock.
 * The batch test instead points them at EventServer, which logs each request's start and end under
 * a mutex and holds a batch's replies until all of it has arrived.
 */
#include "provider/quota.hpp"

#include "provider/quota_support.hpp"
#include "support/loopback_http.hpp"
#include "support/wait.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

using namespace ovik;
using namespace ovik::provider;
using namespace ovik::test;
using nlohmann::json;

namespace {

constexpr const char* kUsagePath = "/backend-api/wham/usage";

Quota quota_of(const std::string& body, int64_t now)
{
    // Chains the two steps: parse the reply text, then compute the quota as of now.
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
    // The expected Quota lists, in order, primary remaining and reset, secondary remaining and
    // reset, the time used, and the two window lengths. Remaining is 100 minus used_percent, held
    // to 0..100, so -5 gives 100 and 150 gives 0. A missing window counts as 100 remaining.
    // reset_at wins over reset_after_seconds, which gives now + seconds, so 3600 gives now + 3600.
    // A negative countdown gives no reset time.
    const std::optional<int64_t> none, five_hours = kFiveHourWindowSeconds, week = kWeekWindowSeconds;
    // Windows without a length keep their places; a slot without a window has no length.
    const Case cases[] = {
        {"primary only",
         {{"rate_limit", {{"primary_window", json::object({{"used_percent", 30}, {"reset_at", 5}})}}}},
         {70, 5, 100, std::nullopt, now, five_hours, none}},
        {"clamped",
         {{"rate_limit",
           {{"primary_window", json::object({{"used_percent", -5}})},
            {"secondary_window", json::object({{"used_percent", 150}})}}}},
         {100, std::nullopt, 0, std::nullopt, now, five_hours, week}},
        {"reset after",
         {{"rate_limit",
           {{"primary_window", json::object({{"used_percent", 100}, {"reset_after_seconds", 3600}})},
            {"secondary_window", json::object({{"reset_after_seconds", 60}, {"reset_at", 42}})}}}},
         {0, now + 3600, 100, 42, now, five_hours, week}},
        {"negative countdown",
         {{"rate_limit",
           {{"primary_window", json::object({{"used_percent", 0}, {"reset_after_seconds", -1}})},
            {"secondary_window", nullptr}}}},
         {100, std::nullopt, 100, std::nullopt, now, five_hours, none}},
        {"nothing", json::object(), {100, std::nullopt, 100, std::nullopt, now, none, none}},
        {"null members",
         {{"plan_type", nullptr}, {"rate_limit", nullptr}},
         {100, std::nullopt, 100, std::nullopt, now, none, none}},
    };
    for (const Case& c : cases) EXPECT_EQ(quota_of(c.reply.dump(), now), c.expected) << c.name;

    // A countdown past the end of time saturates instead of wrapping into the past.
    json huge = {{"rate_limit", {{"primary_window", {{"reset_after_seconds", INT64_MAX}}}}}};
    EXPECT_EQ(quota_of(huge.dump(), now).primary_reset_time, INT64_MAX);
}

TEST(QuotaParse, PlanTypeAndUnknownMembers)
{
    // Members the parser does not know are skipped, and a null plan_type gives std::nullopt.
    EXPECT_EQ(parse_usage_response(R"({"plan_type":"team","extra":{"x":[1]}})").plan_type, "team");
    EXPECT_EQ(parse_usage_response(R"({"plan_type":null})").plan_type, std::nullopt);
}

TEST(QuotaParse, WrongTypesAreErrorsNotCrashes)
{
    struct Case {
        const char* body;
        const char* message;  // part of the error
    };
    // Each case must throw, and only a part of the message is compared. The cases are a fractional
    // percent, 4294967296 for used_percent, a countdown above the signed 64-bit range, wrong-typed
    // members, a non-object root, and truncated or empty text.
    const Case cases[] = {
        {R"({"plan_type":5})", "expected plan_type to be string or null, got 5"},
        {R"({"rate_limit":{"primary_window":{"used_percent":30.5}}})", "used_percent"},
        {R"({"rate_limit":{"primary_window":{"used_percent":4294967296}}})", "used_percent"},
        {R"({"rate_limit":{"secondary_window":{"reset_at":"soon"}}})", "reset_at"},
        {R"({"rate_limit":{"primary_window":{"reset_after_seconds":18446744073709551615}}})", "reset_after_seconds"},
        {R"({"rate_limit":[1]})", "rate_limit"},
        {R"({"rate_limit":{"primary_window":7}})", "primary_window"},
        {R"({"rate_limit":{"secondary_window":"weekly"}})", "secondary_window"},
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
    // 401 has to be the value after "status=", matched in either case and with or without a reason
    // phrase. "status=4010", body_len=401 and a bare "error 401" do not count. Wording saying the
    // token was invalidated counts in both the underscored and the spaced form.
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
    // usage_body(25, 60, ...) must come out as 75 and 40 remaining. The primary reset is checked
    // to be within 5 seconds of an hour after the current clock.
    FetchQuotaResult r = fetch_quota("tok", std::string(" acct-1"));
    EXPECT_EQ(r.plan_type, "team");
    EXPECT_EQ(r.quota.primary_remaining_percent, 75);
    EXPECT_EQ(r.quota.secondary_remaining_percent, 40);
    EXPECT_NEAR(static_cast<double>(*r.quota.primary_reset_time), static_cast<double>(clock::now_seconds() + 3600), 5);

    // An account id of only spaces is treated like none: no account header is sent, the same as
    // with std::nullopt.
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
    // The 401-byte body pairs with the retry test above. It must show as body_len=401 under status
    // 403, not be read as a rejected token.
    mock.set_usage_reply("forbidden", {403, std::string(401, 'x')});
    mock.set_usage_reply("bad-plan", {200, R"({"plan_type":5})"});
    mock.set_usage_reply("fraction", {200, R"({"rate_limit":{"primary_window":{"used_percent":1.5}}})"});

    EXPECT_EQ(error_of([] { fetch_quota("forbidden", std::nullopt); }).front(),
              "配额接口错误: status=403 Forbidden, body_len=401");
    // A wrong type and a fractional percent both come back under the same top message for a reply
    // that did not parse.
    EXPECT_EQ(error_of([] { fetch_quota("bad-plan", std::nullopt); }).front(), "解析配额响应失败");
    EXPECT_EQ(error_of([] { fetch_quota("fraction", std::nullopt); }).front(), "解析配额响应失败");

    // Control characters would break the request (or add a header): refused before sending.
    size_t before = mock.count(kUsagePath);
    EXPECT_EQ(error_of([] { fetch_quota("tok\r\nX-Evil: 1", std::nullopt); }).front(), "构建 Authorization 头失败");
    EXPECT_EQ(error_of([] { fetch_quota("tok", std::string("id\n")); }).front(), "构建 ChatGPT-Account-Id 头失败");
    // The count of usage requests is unchanged, which shows both bad headers were refused before
    // anything was sent.
    EXPECT_EQ(mock.count(kUsagePath), before);
}

TEST_F(QuotaFetch, UnreachableEndpointIsARequestFailure)
{
    // A port bound but not listening: connections are refused, and nothing
    // else can take the port while the socket stays open.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Binding port 0 takes a free port. getsockname reads back which one, and without listen any
    // connection to it is refused.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    // Overrides the URL set by the fixture for the rest of this test.
    setenv("OVIK_CHATGPT_BASE_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
    auto chain = error_of([] { fetch_quota("tok", std::nullopt); });
    // The socket is closed only after the fetch, so no other socket could take the port while the
    // request ran.
    close(fd);
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain.front(), "配额请求失败");
}

// A usage endpoint that logs when each request starts and ends, so batch
// boundaries can be checked without timing anything.
constexpr int kInputs = 10;
// Ten inputs in batches of four make batches of 4, 4 and 2; the last is shorter.
constexpr int kBatch = 4;

class EventServer {
public:
    EventServer()
    {
        // Sixteen handler threads are enough for a whole batch of 4 to block in the handler at
        // once. With fewer, held requests could keep their batch-mates from ever being served.
        server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
        server_.Get(kUsagePath, [this](const httplib::Request& req, httplib::Response& res) {
            // The token after "Bearer " (seven characters) is the input's index. For example,
            // token 9 falls in batch 2, which expects 10 - 8 = 2 requests.
            std::string token = req.get_header_value("Authorization").substr(7);
            int n = std::stoi(token);
            int batch = n / kBatch, expected = std::min(kBatch, kInputs - batch * kBatch);
            // No reply before the whole batch has arrived: a batch that does not run
            // together shows up as a late start, however slow the machine. Earlier
            // inputs answer after the later ones of their batch, so completion order
            // differs from input order.
            std::unique_lock lock(mu_);
            events_.push_back("start " + token);
            ++started_[batch];
            batch_cv_.notify_all();
            // This is how many batch-mates must end before this one may answer. In batch 0, input
            // 0 waits for 3 and answers last, while input 3 waits for none. In the last batch,
            // input 8 waits for input 9.
            int answered_first = expected - 1 - n % kBatch;
            if (!batch_cv_.wait_for(lock, kPatience,
                                    [&] { return started_[batch] == expected && ended_[batch] == answered_first; }))
                events_.push_back("timeout " + token);
            // The plan type "p" plus the index ties each result back to its input.
            res.set_content(usage_body(n, 0, "p" + token), "application/json");
            events_.push_back("end " + token);
            ++ended_[batch];
            batch_cv_.notify_all();
        });
        // Serving starts only after the handler is registered.
        serving_.emplace(server_);
    }
    std::string base_url() const { return serving_->base_url(); }
    std::vector<std::string> events()
    {
        std::lock_guard lock(mu_);
        return events_;
    }

private:
    httplib::Server server_;
    std::mutex mu_;
    std::condition_variable batch_cv_;
    // Both counts and the event log are only touched under mu_; every change is followed by
    // notify_all so waiting handlers recheck.
    std::map<int, int> started_, ended_;  // requests arrived and answered, by batch
    std::vector<std::string> events_;
    std::optional<LoopbackHttp> serving_;
};

// Index of the batch an event's input belongs to.
size_t batch_of(const std::string& event, size_t batch)
{
    // Parses the number after the first space and divides it by the batch size. For example, "end
    // 9" with batch 4 gives 2.
    return std::stoul(event.substr(event.find(' ') + 1)) / batch;
}

TEST_F(QuotaFetch, BatchesRunTogetherAndResultsKeepInputOrder)
{
    EventServer server;
    setenv("OVIK_CHATGPT_BASE_URL", server.base_url().c_str(), 1);
    std::vector<QuotaFetchInput> inputs;
    for (int i = 0; i < kInputs; ++i) inputs.push_back({"acc" + std::to_string(i), std::to_string(i), std::nullopt});

    auto outcomes = fetch_quotas_concurrently(inputs, kBatch);
    // Results must come back in input order, matched by id and plan type, even though the handlers
    // finish out of order.
    ASSERT_EQ(outcomes.size(), 10u);
    for (int i = 0; i < kInputs; ++i) {
        EXPECT_EQ(outcomes[i].id, "acc" + std::to_string(i));
        ASSERT_TRUE(outcomes[i].result) << outcomes[i].error;
        EXPECT_EQ(outcomes[i].result->plan_type, "p" + std::to_string(i));
    }

    // Waves of 4, 4 and 2: a batch starts whole, and only after the previous one ended.
    auto events = server.events();
    ASSERT_EQ(events.size(), 20u);
    // For every start logged before an end, the start's batch may not be later than the end's. So
    // no request of a batch starts before the previous batch has fully ended.
    for (size_t i = 0; i < events.size(); ++i) {
        for (size_t j = i + 1; j < events.size(); ++j) {
            if (events[i].starts_with("start") && events[j].starts_with("end"))
                EXPECT_LE(batch_of(events[i], 4), batch_of(events[j], 4)) << events[i] << " before " << events[j];
        }
    }
    // Exactly four starts come before the first end: the first batch starts whole and nothing of
    // the second.
    size_t starts_before_first_end = 0;
    while (events[starts_before_first_end].starts_with("start")) ++starts_before_first_end;
    EXPECT_EQ(starts_before_first_end, 4u);
}

TEST_F(QuotaFetch, ConcurrencyZeroMeansOneAtATime)
{
    for (int i = 0; i < 3; ++i) mock.set_usage_reply("t" + std::to_string(i), {200, usage_body(1, 1), 20});
    std::vector<QuotaFetchInput> inputs;
    for (int i = 0; i < 3; ++i) inputs.push_back({"a" + std::to_string(i), "t" + std::to_string(i), std::nullopt});
    // A concurrency of 0 is run one request at a time: the mock never sees two usage requests at
    // once.
    auto outcomes = fetch_quotas_concurrently(inputs, 0);
    EXPECT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(mock.max_concurrent_usage(), 1);
}
