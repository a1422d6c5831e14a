#include "provider/quota.hpp"

#include "platform/progress.hpp"
#include "provider/http_client.hpp"
#include "provider/provider_config.hpp"
#include "util/batches.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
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

// The window's length when it is an integer; anything else counts as missing,
// so a malformed length never costs the rest of the reply.
std::optional<int64_t> length_member(const json& window)
{
    auto it = window.find("limit_window_seconds");
    if (it == window.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::nullopt;
    return it->get<int64_t>();
}

WindowInfo read_window(const json& w)
{
    WindowInfo info;
    info.used_percent = integer_member<int32_t>(w, "used_percent", "a 32-bit integer or null");
    info.limit_window_seconds = length_member(w);
    info.reset_after_seconds = integer_member<int64_t>(w, "reset_after_seconds", "a 64-bit integer or null");
    info.reset_at = integer_member<int64_t>(w, "reset_at", "a 64-bit integer or null");
    return info;
}

std::optional<WindowInfo> window_member(const json& rate_limit, const std::string& name)
{
    const json* w = object_member(rate_limit, name);
    if (!w) return std::nullopt;
    return read_window(*w);
}

// Windows under other names, as the endpoint may add them. Only what plainly is
// a window counts; anything else stays an unknown member, ignored as always.
std::vector<WindowInfo> other_windows(const json& rate_limit)
{
    std::vector<WindowInfo> out;
    for (const auto& [name, value] : rate_limit.items()) {
        if (!name.ends_with("_window") || name == "primary_window" || name == "secondary_window") continue;
        if (!value.is_object() || !value.contains("used_percent") || !value.contains("limit_window_seconds")) continue;
        try {
            out.push_back(read_window(value));
        } catch (const Error&) {
        }
    }
    return out;
}

int32_t remaining_percent(const WindowInfo& window)
{
    if (!window.used_percent) return 100;
    int32_t used = *window.used_percent;
    if (used <= 0) return 100;
    if (used > 100) return 0;
    return 100 - used;
}

std::optional<int64_t> reset_time(const WindowInfo& window, int64_t now)
{
    if (window.reset_at) return window.reset_at;
    if (window.reset_after_seconds && *window.reset_after_seconds >= 0) {
        int64_t at;
        // A huge countdown saturates rather than wrapping into the past.
        if (__builtin_add_overflow(now, *window.reset_after_seconds, &at)) return std::numeric_limits<int64_t>::max();
        return at;
    }
    return std::nullopt;
}

constexpr int64_t kDaySeconds = 86400;
// No quota window runs for more than a year; a longer "length" is garbage.
constexpr int64_t kLongestWindowSeconds = 366 * kDaySeconds;

enum class Slot { FiveHour, Weekly };

struct SlotFigures {
    int32_t remaining = 100;
    std::optional<int64_t> reset;
    std::optional<int64_t> length;  // none: no window for the slot
};

// Places one window: by its length when usable, else at `position` (none for a
// further window, which is then dropped). The slot keeps the window with less left.
void place(const WindowInfo& window, std::optional<Slot> position, SlotFigures& five_hour, SlotFigures& weekly,
           int64_t now)
{
    std::optional<int64_t> length = window.limit_window_seconds;
    if (length && (*length <= 0 || *length > kLongestWindowSeconds)) length.reset();
    std::optional<Slot> slot = position;
    if (length) slot = *length < kDaySeconds ? Slot::FiveHour : Slot::Weekly;
    if (!slot) return;
    SlotFigures& target = *slot == Slot::FiveHour ? five_hour : weekly;
    int32_t remaining = remaining_percent(window);
    if (target.length && remaining >= target.remaining) return;
    target.remaining = remaining;
    target.reset = reset_time(window, now);
    target.length = length.value_or(*slot == Slot::FiveHour ? kFiveHourWindowSeconds : kWeekWindowSeconds);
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
        info.other_windows = other_windows(*rl);
        reply.rate_limit = info;
    }
    return reply;
}

Quota parse_quota(const UsageResponse& reply, int64_t now)
{
    SlotFigures five_hour, weekly;
    if (const auto& rl = reply.rate_limit) {
        if (rl->primary_window) place(*rl->primary_window, Slot::FiveHour, five_hour, weekly, now);
        if (rl->secondary_window) place(*rl->secondary_window, Slot::Weekly, five_hour, weekly, now);
        for (const WindowInfo& w : rl->other_windows) place(w, std::nullopt, five_hour, weekly, now);
    }
    Quota q;
    q.primary_remaining_percent = five_hour.remaining;
    q.primary_reset_time = five_hour.reset;
    q.primary_window_seconds = five_hour.length;
    q.secondary_remaining_percent = weekly.remaining;
    q.secondary_reset_time = weekly.reset;
    q.secondary_window_seconds = weekly.length;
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
    if (!response.ok())
        fail("配额接口错误: status={}, body_len={}", http::status_text(response.status), response.body.size());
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

std::vector<QuotaFetchOutcome> fetch_quotas_concurrently(const std::vector<QuotaFetchInput>& inputs, size_t concurrency)
{
    std::vector<QuotaFetchOutcome> outcomes;
    outcomes.reserve(inputs.size());
    platform::Progress progress("quota", inputs.size());
    run_in_batches(
        inputs.size(), concurrency, [&](size_t i) { return run_fetch(inputs[i]); },
        [&](size_t, QuotaFetchOutcome* outcome, const std::string* launch_error) {
            if (outcome) outcomes.push_back(std::move(*outcome));
            else
                outcomes.push_back(
                    {"<unknown>", std::nullopt, fmt::format("quota task join failed: {}", *launch_error)});
            progress.advance();
        });
    return outcomes;
}

}  // namespace ovik::provider
