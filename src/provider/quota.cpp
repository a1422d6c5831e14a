#include "provider/quota.hpp"

#include "account/registry.hpp"
#include "account/switching.hpp"
#include "provider/http_client.hpp"
#include "provider/provider_config.hpp"
#include "provider/token.hpp"
#include "store/paths.hpp"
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

// The text a per-account failure keeps: the top message only.
std::string top_message(const std::exception& e)
{
    if (auto* err = dynamic_cast<const Error*>(&e)) return err->message();
    return e.what();
}

constexpr const char* kApiKeyNotSupported = "API Key 账号不支持 Codex OAuth 配额查询";

// What a fetch needs from the account with id `id`; throws the message that becomes its failure.
QuotaFetchInput fetch_input(const Store& store, const std::string& id)
{
    const Account* account = store.account_by_id(id);
    if (!account) fail("账号不存在: {}", id);
    if (account->auth_mode == AuthMode::ApiKey) throw Error(kApiKeyNotSupported);
    if (!account->tokens) fail("OAuth 账号缺少 tokens: {}", id);
    return {account->id, account->tokens->access_token, account->account_id};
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

// The retry of one account whose token the usage endpoint rejected: refresh when
// expiring, fetch; if rejected again, force a refresh and fetch one last time.
void refresh_one_quota(Store& store, const std::string& id, QuotaRefreshReport& report)
{
    auto record = [&](std::string message) { report.failures.push_back({id, std::move(message)}); };
    // Every token refresh, done or failed, changed the record (new rotated
    // tokens, or the re-login mark): it must reach the file even when the fetch fails.
    try {
        if (refresh_account_if_needed(store, id)) report.changed = true;
    } catch (const std::exception& e) {
        report.changed = true;
        return record(top_message(e));
    }
    std::optional<FetchQuotaResult> result;
    try {
        QuotaFetchInput input = fetch_input(store, id);
        result = fetch_quota(input.access_token, input.chatgpt_account_id);
    } catch (const std::exception& e) {
        std::string message = top_message(e);
        if (!should_retry_with_refresh(message)) return record(message);
        report.changed = true;
        try {
            refresh_account(store, id);
            QuotaFetchInput input = fetch_input(store, id);
            result = fetch_quota(input.access_token, input.chatgpt_account_id);
        } catch (const std::exception& e2) {
            return record(top_message(e2));
        }
    }
    apply_quota_result(store, id, *result);
    report.changed = true;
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

void apply_quota_result(Store& store, const std::string& id, const FetchQuotaResult& result)
{
    Account* account = store.account_by_id_mut(id);
    if (!account) return;  // every result comes from an account present when the refresh began
    if (result.plan_type) account->plan_type = result.plan_type;
    account->quota = result.quota;
    account->updated_at = clock::now_seconds();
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

QuotaRefreshReport refresh_quotas(Store& store, const std::vector<std::string>& ids, bool skip_fresh,
                                  int64_t max_age_seconds, size_t concurrency)
{
    QuotaRefreshReport report;
    auto record = [&](const std::string& id, std::string message) {
        report.failures.push_back({id, std::move(message)});
    };
    int64_t now = clock::now_seconds();

    // Phase 1: token refreshes, one account at a time (they change the store).
    std::vector<QuotaFetchInput> inputs;
    for (const std::string& id : ids) {
        const Account* account = store.find_account(id);
        if (!account) {
            record(id, fmt::format("账号不存在: {}", id));
            report.changed = true;
            continue;
        }
        if (account->auth_mode == AuthMode::ApiKey) {
            if (skip_fresh) continue;
            record(id, kApiKeyNotSupported);
            report.changed = true;
            continue;
        }
        if (skip_fresh && max_age_seconds > 0 && account->quota && now - account->quota->updated_at < max_age_seconds)
            continue;
        std::string account_id = account->id;
        try {
            if (refresh_account_if_needed(store, account_id)) report.changed = true;
            inputs.push_back(fetch_input(store, account_id));
        } catch (const std::exception& e) {
            // A failed refresh has marked the account for a new login.
            record(account_id, top_message(e));
            report.changed = true;
        }
    }

    // Phase 2: the requests, in batches; results applied here in input order.
    std::vector<std::string> retry;
    for (QuotaFetchOutcome& outcome : fetch_quotas_concurrently(inputs, concurrency)) {
        if (outcome.result) {
            apply_quota_result(store, outcome.id, *outcome.result);
            report.changed = true;
        } else if (should_retry_with_refresh(outcome.error)) {
            retry.push_back(outcome.id);
        } else {
            record(outcome.id, std::move(outcome.error));
        }
    }

    // Phase 3: accounts whose token was rejected, one at a time.
    for (const std::string& id : retry) refresh_one_quota(store, id, report);
    return report;
}

void quota_command(const std::vector<std::string>& accounts, bool json)
{
    std::filesystem::path home = codex_home();
    Store store = Store::load(home);

    std::vector<std::string> ids;
    if (accounts.empty()) {
        for (const Account& a : store.accounts) ids.push_back(a.id);
    } else {
        for (const std::string& reference : accounts) {
            ids.push_back(account::resolve_account(store, reference).id);
        }
    }
    if (ids.empty()) fail("没有可查询的账号");

    bool synced = account::sync_tokens_from_known_homes(store);
    QuotaRefreshReport report = refresh_quotas(store, ids, false, 0, store.settings.quota_concurrency);
    if (report.changed || synced) store.save(home);

    auto error_of = [&](const std::string& id) -> const std::string* {
        for (const QuotaFailure& f : report.failures)
            if (f.id == id) return &f.message;
        return nullptr;
    };

    if (json) {
        ojson rows = ojson::array();
        for (const std::string& id : ids) {
            const Account* a = store.account_by_id(id);
            if (!a) continue;
            const std::string* error = error_of(id);
            ojson row;
            row["id"] = a->id;
            row["email"] = a->email;
            row["plan_type"] = json_or_null(a->plan_type);
            row["quota"] = a->quota ? quota_to_json(*a->quota) : ojson(nullptr);
            row["error"] = error ? ojson(*error) : ojson(nullptr);
            rows.push_back(std::move(row));
        }
        print_json(rows);
        return;
    }

    auto line = [](std::string_view id, std::string_view email, std::string_view plan, std::string_view five_hour,
                   std::string_view weekly, std::string_view status) {
        auto cell = [](std::string_view s, size_t width) { return text::pad_right(text::escape_control(s), width); };
        fmt::print("{} {} {} {} {} {}\n", cell(id, 22), cell(email, 34), cell(plan, 12), cell(five_hour, 10),
                   cell(weekly, 10), text::escape_control(status));
    };
    line("ID", "Email", "Plan", "5h", "Weekly", "Status");
    for (const std::string& id : ids) {
        const Account* a = store.account_by_id(id);
        if (!a) continue;
        const std::string* error = error_of(id);
        std::string five_hour = a->quota ? fmt::format("{}%", a->quota->primary_remaining_percent) : "-";
        std::string weekly = a->quota ? fmt::format("{}%", a->quota->secondary_remaining_percent) : "-";
        line(text::shorten_ellipsis(a->id, 22), text::shorten_ellipsis(a->email, 34), a->plan_type.value_or("-"),
             five_hour, weekly, error ? *error : "ok");
    }
    std::fflush(stdout);
    if (!report.failures.empty()) fail("部分账号配额刷新失败: {} 个", report.failures.size());
}

}  // namespace ovik::provider
