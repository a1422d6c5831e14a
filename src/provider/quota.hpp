// The usage endpoint: one fetch, the reading of its reply into cached figures,
// and fetches of many accounts in bounded batches. Nothing here touches the store.
#pragma once

#include "store/records.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovik::provider {

// One window of the usage reply; every member may be missing.
struct WindowInfo {
    std::optional<int32_t> used_percent;
    std::optional<int64_t> limit_window_seconds;
    std::optional<int64_t> reset_after_seconds;
    std::optional<int64_t> reset_at;
};

struct RateLimitInfo {
    std::optional<WindowInfo> primary_window;
    std::optional<WindowInfo> secondary_window;
    // Any other "*_window" member that reads as a window (an object with
    // used_percent and limit_window_seconds), in name order.
    std::vector<WindowInfo> other_windows;
};

// The usage endpoint's reply.
struct UsageResponse {
    std::optional<std::string> plan_type;
    std::optional<RateLimitInfo> rate_limit;
};

// Strict reading: a member of the wrong type (a number as plan_type, a
// fractional used_percent, a string as primary_window) throws Error naming it;
// unknown members are ignored. A limit_window_seconds that is not an integer is
// read as missing, and so is a further window with any member of the wrong type.
UsageResponse parse_usage_response(std::string_view body);

// The cached figures at time `now`. Each window goes to a slot by its length:
// shorter than a day to the primary slot, a day or longer to the secondary one;
// without a usable length (missing, not positive, over a year) the primary and
// secondary windows keep their places and a further window is dropped. Two
// windows for one slot: the one with less left binds first and is kept (the
// earlier one on a tie). remaining = 100 - used, clamped to 0..100 (no
// used_percent: 100); reset time from reset_at, else now + a non-negative
// reset_after_seconds, else none. A slot without a window has 100, no reset
// time and no window length.
Quota parse_quota(const UsageResponse& reply, int64_t now);

struct FetchQuotaResult {
    Quota quota;
    std::optional<std::string> plan_type;  // only when the reply carried a string
};

// One GET of the usage endpoint with the bearer token and, when `chatgpt_account_id`
// is not blank, the ChatGPT-Account-Id header. Throws Error whose top message is
// one of "构建 Authorization 头失败", "构建 ChatGPT-Account-Id 头失败", "创建 HTTP client 失败",
// "配额请求失败", "配额接口错误: status={}, body_len={}", "解析配额响应失败".
FetchQuotaResult fetch_quota(const std::string& access_token, const std::optional<std::string>& chatgpt_account_id);

// Whether a failure message shows a rejected access token, worth a forced token
// refresh: a 401 status ("status=401"), "token_invalidated" or "authentication token
// has been invalidated" (ASCII case ignored).
bool should_retry_with_refresh(std::string_view message);

struct QuotaFetchInput {
    std::string id;
    std::string access_token;
    std::optional<std::string> chatgpt_account_id;
};

// The pair a fetch task yields: the result, or the failure's top message.
struct QuotaFetchOutcome {
    std::string id;
    std::optional<FetchQuotaResult> result;
    std::string error;
};

// Fetches in batches of `concurrency` (0 counts as 1): a batch starts together
// and the next starts only when the whole batch is done. Outcomes in input order.
std::vector<QuotaFetchOutcome> fetch_quotas_concurrently(const std::vector<QuotaFetchInput>& inputs,
                                                         size_t concurrency);

}  // namespace ovik::provider
