#include "provider/quota.hpp"

#include "provider/http_client.hpp"
#include "provider/provider_config.hpp"
#include "util/batches.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/progress.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <limits>

namespace ovik::provider {

namespace {

using nlohmann::json;

[[noreturn]] void wrong_type(const std::string& name, const char* expected, const json& value)
{
    fail("expected {} to be {}, got {}", name, expected, value.dump());
}

// An integer member that fits T; floats and out-of-range numbers are wrong types.
template <typename T>
std::optional<T> integer_member(const json& object, const std::string& name, const char* expected)
{
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        if (v <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
    } else if (it->is_number_integer()) {
        auto v = it->get<int64_t>();
        if (v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max()) return static_cast<T>(v);
    }
    wrong_type(name, expected, *it);
}

// The member as an object, or nothing when missing or null.
const json* object_member(const json& object, const std::string& name)
{
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return nullptr;
    if (!it->is_object()) wrong_type(name, "an object or null", *it);
    return &*it;
}

std::optional<WindowInfo> window_member(const json& rate_limit, const std::string& name)
{
    const json* w = object_member(rate_limit, name);
    if (!w) return std::nullopt;
    WindowInfo info;
    info.used_percent = integer_member<int32_t>(*w, "used_percent", "a 32-bit integer or null");
    info.limit_window_seconds = integer_member<int64_t>(*w, "limit_window_seconds", "a 64-bit integer or null");
    info.reset_after_seconds = integer_member<int64_t>(*w, "reset_after_seconds", "a 64-bit integer or null");
    info.reset_at = integer_member<int64_t>(*w, "reset_at", "a 64-bit integer or null");
    return info;
}

int32_t remaining_percent(const std::optional<WindowInfo>& window)
{
    if (!window || !window->used_percent) return 100;
    int32_t used = *window->used_percent;
    if (used <= 0) return 100;
    if (used > 100) return 0;
    return 100 - used;
}

std::optional<int64_t> reset_time(const std::optional<WindowInfo>& window, int64_t now)
{
    if (!window) return std::nullopt;
    if (window->reset_at) return window->reset_at;
    if (window->reset_after_seconds && *window->reset_after_seconds >= 0) {
        int64_t at;
        // A huge countdown saturates rather than wrapping into the past.
        if (__builtin_add_overflow(now, *window->reset_after_seconds, &at)) return std::numeric_limits<int64_t>::max();
        return at;
    }
    return std::nullopt;
}

// Header values are sent as typed; a control character (other than tab) would
// corrupt the request, or smuggle in another header, so it is refused.
void check_header_value(const std::string& value, const char* context)
{
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            throw Error("failed to parse header value: control character").context(context);
    }
}

QuotaFetchOutcome run_fetch(const QuotaFetchInput& input)
{
    QuotaFetchOutcome out{input.id, std::nullopt, {}};
    try {
        out.result = fetch_quota(input.access_token, input.chatgpt_account_id);
    } catch (const std::exception& e) {
        out.error = top_message(e);
    }
    return out;
}

}  // namespace

UsageResponse parse_usage_response(std::string_view body)
{
    // The reader's own message without the text it stopped at: the reply may carry tokens.
    json root = parse_json(std::string(body));
    if (!root.is_object()) wrong_type("the usage reply", "an object", root);
    UsageResponse reply;
    if (auto it = root.find("plan_type"); it != root.end() && !it->is_null()) {
        if (!it->is_string()) wrong_type("plan_type", "string or null", *it);
        reply.plan_type = it->get<std::string>();
    }
    if (const json* rl = object_member(root, "rate_limit")) {
        RateLimitInfo info;
        info.primary_window = window_member(*rl, "primary_window");
        info.secondary_window = window_member(*rl, "secondary_window");
        reply.rate_limit = info;
    }
    return reply;
}

Quota parse_quota(const UsageResponse& reply, int64_t now)
{
    std::optional<WindowInfo> primary, secondary;
    if (reply.rate_limit) {
        primary = reply.rate_limit->primary_window;
        secondary = reply.rate_limit->secondary_window;
    }
    Quota q;
    q.primary_remaining_percent = remaining_percent(primary);
    q.primary_reset_time = reset_time(primary, now);
    q.secondary_remaining_percent = remaining_percent(secondary);
    q.secondary_reset_time = reset_time(secondary, now);
    q.updated_at = now;
    return q;
}

FetchQuotaResult fetch_quota(const std::string& access_token, const std::optional<std::string>& chatgpt_account_id)
{
    http::Headers headers;
    std::string authorization = "Bearer " + access_token;
    check_header_value(authorization, "构建 Authorization 头失败");
    headers.emplace_back("Authorization", authorization);
    headers.emplace_back("Accept", "application/json");
    if (chatgpt_account_id && !text::trim(*chatgpt_account_id).empty()) {
        check_header_value(*chatgpt_account_id, "构建 ChatGPT-Account-Id 头失败");
        headers.emplace_back("ChatGPT-Account-Id", *chatgpt_account_id);
    }

    http::Client client = http::client();
    http::Response response = http::send_with_context("配额请求失败", "读取配额响应失败",
                                                      [&] { return client.get(usage_endpoint(), headers); });
    if (!response.ok()) fail("配额接口错误: status={}, body_len={}", http::status_text(response.status), response.body.size());
    UsageResponse reply = with_context("解析配额响应失败", [&] { return parse_usage_response(response.body); });
    return {parse_quota(reply, clock::now_seconds()), reply.plan_type};
}

bool should_retry_with_refresh(std::string_view message)
{
    std::string lower = text::ascii_lower(message);
    if (lower.find("token_invalidated") != std::string::npos ||
        lower.find("authentication token has been invalidated") != std::string::npos)
        return true;
    // A 401 status, not any "401" (a body length of 401 bytes is no reason to spend a
    // single-use refresh token).
    constexpr std::string_view status = "status=401";
    for (size_t at = lower.find(status); at != std::string::npos; at = lower.find(status, at + 1)) {
        size_t end = at + status.size();
        if (end == lower.size() || lower[end] < '0' || lower[end] > '9') return true;
    }
    return false;
}

std::vector<QuotaFetchOutcome> fetch_quotas_concurrently(const std::vector<QuotaFetchInput>& inputs,
                                                         size_t concurrency)
{
    std::vector<QuotaFetchOutcome> outcomes;
    outcomes.reserve(inputs.size());
    Progress progress("quota", inputs.size());
    run_in_batches(
        inputs.size(), concurrency, [&](size_t i) { return run_fetch(inputs[i]); },
        [&](size_t, QuotaFetchOutcome* outcome, const std::string* launch_error) {
            if (outcome) outcomes.push_back(std::move(*outcome));
            else outcomes.push_back({"<unknown>", std::nullopt, fmt::format("quota task join failed: {}", *launch_error)});
            progress.advance();
        });
    return outcomes;
}

}  // namespace ovik::provider
