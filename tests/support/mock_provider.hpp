// A loopback stand-in for the provider's token and usage endpoints, run inside
// the test process. Point the program at it with OVIK_AUTH_BASE_URL and
// OVIK_CHATGPT_BASE_URL = base_url(). Replies are scripted; requests recorded.
#pragma once

#include "support/jwt.hpp"
#include "support/loopback_http.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace ovik::test {

struct MockReply {
    int status = 200;
    std::string body;
    int delay_ms = 0;
    bool held = false;  // sent only once release_held() was called
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::map<std::string, std::string> form;  // decoded form body, last pair wins
};

class MockProvider {
public:
    MockProvider();
    ~MockProvider();

    // "http://127.0.0.1:PORT"
    std::string base_url() const;

    // POST /oauth/token: scripted replies used in order; when none is left the
    // standing reply of set_token_reply, else 500.
    void push_token_reply(MockReply reply);
    void set_token_reply(MockReply reply);
    // GET /backend-api/wham/usage, chosen by the bearer token: one-shot replies
    // first, then the standing reply; 500 when neither exists.
    void push_usage_reply(const std::string& access_token, MockReply reply);
    void set_usage_reply(const std::string& access_token, MockReply reply);
    // Added before every usage reply (for concurrency checks and benchmarks).
    void set_usage_delay_ms(int ms);
    // Lets held replies (and those held from now on) go out.
    void release_held();

    std::vector<RecordedRequest> requests() const;
    size_t count(const std::string& path) const;
    // Most usage requests in flight at the same moment.
    int max_concurrent_usage() const;

private:
    void answer(httplib::Response& res, const MockReply& reply);

    std::unique_ptr<httplib::Server> server_;
    std::unique_ptr<LoopbackHttp> serving_;
    mutable std::mutex mu_;
    std::deque<MockReply> token_replies_;
    std::optional<MockReply> token_standing_;
    std::map<std::string, std::deque<MockReply>> usage_once_;
    std::map<std::string, MockReply> usage_standing_;
    int usage_delay_ms_ = 0;
    bool released_ = false;
    std::condition_variable release_cv_;
    int in_flight_ = 0;
    int max_in_flight_ = 0;
    std::vector<RecordedRequest> requests_;
};

// A usage reply body with the given used percentages (and optional reset_at).
std::string usage_body(int primary_used, int secondary_used, const std::string& plan_type = "plus");

}  // namespace ovik::test
