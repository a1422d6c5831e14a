/*
 * Serves two httplib routes through LoopbackHttp on a 32-thread pool, so requests can overlap.
 * Each handler records the request and picks its reply from the scripted state under mu_. It then
 * answers outside the lock, so delays and held replies do not block other requests or the test's
 * setters. The test-side methods read or change the same state under mu_. The destructor releases
 * held replies before stopping the server.
 */
#include "support/mock_provider.hpp"

#include "util/crypto.hpp"

#include <httplib.h>

#include <chrono>
#include <thread>

namespace ovik::test {

namespace {

// This is an ASCII-only lower-casing, used so header names can be looked up in one case.
std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

MockProvider::MockProvider() : server_(std::make_unique<httplib::Server>())
{
    // The pool size limits how many requests are handled at once, so max_concurrent_usage cannot
    // exceed 32.
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    auto record = [this](const httplib::Request& req) {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.path;
        r.body = req.body;
        // A header name that repeats keeps its later value.
        for (const auto& [k, v] : req.headers) r.headers[lower(k)] = v;
        // Form fields are decoded only for a form-encoded body. Since equal keys iterate in
        // insertion order, the last pair wins.
        if (req.get_header_value("Content-Type").find("application/x-www-form-urlencoded") != std::string::npos) {
            httplib::Params params;
            httplib::detail::parse_query_text(req.body, params);
            for (const auto& [k, v] : params) r.form[k] = v;
        }
        // Appending under the lock keeps requests_ in the order handlers got to it.
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(r));
    };

    server_->Post("/oauth/token", [this, record](const httplib::Request& req, httplib::Response& res) {
        record(req);
        MockReply reply{500, R"({"error":"no scripted token reply"})"};
        {
            std::lock_guard lock(mu_);
            if (!token_replies_.empty()) {
                // Queued replies are consumed first. The standing reply is copied, never used up.
                reply = token_replies_.front();
                token_replies_.pop_front();
            } else if (token_standing_) {
                reply = *token_standing_;
            }
        }
        answer(res, reply);
    });

    server_->Get("/backend-api/wham/usage", [this, record](const httplib::Request& req, httplib::Response& res) {
        record(req);
        std::string auth = req.get_header_value("Authorization");
        // The "Bearer " prefix is stripped. Any other header value is used whole as the key, and a
        // missing header gives an empty token.
        std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : auth;
        MockReply reply{500, R"({"error":"no scripted usage reply"})"};
        int delay;
        {
            std::lock_guard lock(mu_);
            auto once = usage_once_.find(token);
            if (once != usage_once_.end() && !once->second.empty()) {
                reply = once->second.front();
                once->second.pop_front();
            } else if (auto standing = usage_standing_.find(token); standing != usage_standing_.end()) {
                reply = standing->second;
            }
            // The delay is read under the lock, so a later set_usage_delay_ms affects only
            // requests that arrive after it.
            delay = usage_delay_ms_;
            // A request counts as in flight from here until after answer returns, including its
            // delays and any wait for release. For example, three overlapping requests give a peak
            // of 3.
            max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
        }
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        answer(res, reply);
        std::lock_guard lock(mu_);
        --in_flight_;
    });

    serving_ = std::make_unique<LoopbackHttp>(*server_);
}

MockProvider::~MockProvider()
{
    // Handlers blocked on a held reply would never return, and stopping the server would hang on
    // them.
    release_held();
    // Handlers still running use the members below.
    serving_.reset();
}

void MockProvider::answer(httplib::Response& res, const MockReply& reply)
{
    // A reply's own delay adds to any usage delay already slept.
    if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
    if (reply.held) {
        std::unique_lock lock(mu_);
        // The predicate also covers a release that happened before this wait began.
        release_cv_.wait(lock, [this] { return released_; });
    }
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
}

void MockProvider::release_held()
{
    std::lock_guard lock(mu_);
    // released_ never returns to false, so every held reply after this goes out at once.
    released_ = true;
    release_cv_.notify_all();
}

std::string MockProvider::base_url() const
{
    return serving_->base_url();
}

void MockProvider::push_token_reply(MockReply reply)
{
    std::lock_guard lock(mu_);
    token_replies_.push_back(std::move(reply));
}

void MockProvider::set_token_reply(MockReply reply)
{
    std::lock_guard lock(mu_);
    token_standing_ = std::move(reply);
}

void MockProvider::push_usage_reply(const std::string& access_token, MockReply reply)
{
    std::lock_guard lock(mu_);
    usage_once_[access_token].push_back(std::move(reply));
}

void MockProvider::set_usage_reply(const std::string& access_token, MockReply reply)
{
    std::lock_guard lock(mu_);
    usage_standing_[access_token] = std::move(reply);
}

void MockProvider::set_usage_delay_ms(int ms)
{
    std::lock_guard lock(mu_);
    usage_delay_ms_ = ms;
}

std::vector<RecordedRequest> MockProvider::requests() const
{
    std::lock_guard lock(mu_);
    // The copy is made under the lock, so the caller gets a snapshot.
    return requests_;
}

size_t MockProvider::count(const std::string& path) const
{
    std::lock_guard lock(mu_);
    size_t n = 0;
    // The path excludes any query string, so only exact paths are counted.
    for (const auto& r : requests_)
        if (r.path == path) ++n;
    return n;
}

int MockProvider::max_concurrent_usage() const
{
    std::lock_guard lock(mu_);
    return max_in_flight_;
}

std::string usage_body(int primary_used, int secondary_used, const std::string& plan_type)
{
    // Only the percentages and the plan vary; the window lengths and reset offsets are fixed.
    nlohmann::json body = {
        {"plan_type", plan_type},
        {"rate_limit",
         {{"primary_window",
           {{"used_percent", primary_used}, {"limit_window_seconds", 18000}, {"reset_after_seconds", 3600}}},
          {"secondary_window",
           {{"used_percent", secondary_used}, {"limit_window_seconds", 604800}, {"reset_after_seconds", 86400 * 3}}}}}};
    return body.dump();
}

}  // namespace ovik::test
