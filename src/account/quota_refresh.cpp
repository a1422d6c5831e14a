#include "account/quota_refresh.hpp"

#include "account/custody.hpp"
#include "account/quota_samples.hpp"
#include "provider/token.hpp"
#include "store/paths.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace ovik::account {

using provider::fetch_quota;
using provider::FetchQuotaResult;
using provider::QuotaFetchInput;
using provider::QuotaFetchOutcome;
using provider::refresh_account;
using provider::refresh_account_if_needed;
using provider::should_retry_with_refresh;

namespace {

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

bool refresh_in_memory(Store& store, const std::string& id, bool force)
{
    if (!force) return refresh_account_if_needed(store, id);
    refresh_account(store, id);
    return true;
}

// The retry of one account whose token the usage endpoint rejected: refresh when
// expiring, fetch; if rejected again, force a refresh and fetch one last time.
void refresh_one_quota(Store& store, const std::string& id, QuotaRefreshReport& report, const TokenRefresher& renew)
{
    auto record = [&](std::string message) { report.failures.push_back({id, std::move(message)}); };
    // Every token refresh, done or failed, changed the record (new rotated
    // tokens, or the re-login mark): it must reach the file even when the fetch fails.
    try {
        if (renew(store, id, false)) report.changed = true;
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
            renew(store, id, true);
            QuotaFetchInput input = fetch_input(store, id);
            result = fetch_quota(input.access_token, input.chatgpt_account_id);
        } catch (const std::exception& e2) {
            return record(top_message(e2));
        }
    }
    apply_quota_result(store, id, *result);
    report.results.emplace_back(id, *result);
    report.changed = true;
}

}  // namespace

void apply_quota_result(Store& store, const std::string& id, const FetchQuotaResult& result)
{
    Account* account = store.account_by_id_mut(id);
    if (!account) return;  // every result comes from an account present when the refresh began
    if (result.plan_type) account->plan_type = result.plan_type;
    account->quota = result.quota;
    account->updated_at = clock::now_seconds();
}

QuotaRefreshReport refresh_quotas(Store& store, const std::vector<std::string>& ids, bool skip_fresh,
                                  int64_t max_age_seconds, size_t concurrency, const TokenRefresher& refresher)
{
    const TokenRefresher renew = refresher ? refresher : TokenRefresher(refresh_in_memory);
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
            if (renew(store, account_id, false)) report.changed = true;
            inputs.push_back(fetch_input(store, account_id));
        } catch (const std::exception& e) {
            // A failed refresh has marked the account for a new login.
            record(account_id, top_message(e));
            report.changed = true;
        }
    }

    // Phase 2: the requests, in batches; results applied here in input order.
    std::vector<std::string> retry;
    for (QuotaFetchOutcome& outcome : provider::fetch_quotas_concurrently(inputs, concurrency)) {
        if (outcome.result) {
            apply_quota_result(store, outcome.id, *outcome.result);
            report.results.emplace_back(outcome.id, *outcome.result);
            report.changed = true;
        } else if (should_retry_with_refresh(outcome.error)) {
            retry.push_back(outcome.id);
        } else {
            record(outcome.id, std::move(outcome.error));
        }
    }

    // Phase 3: accounts whose token was rejected, one at a time.
    for (const std::string& id : retry) refresh_one_quota(store, id, report, renew);
    return report;
}

QuotaRefreshReport refresh_quotas_in_custody(const std::filesystem::path& store_home, Store& snapshot,
                                             const std::vector<std::string>& ids, bool skip_fresh,
                                             int64_t max_age_seconds, size_t concurrency)
{
    TokenRefresher in_custody = [&](Store& store, const std::string& id, bool force) {
        return refresh_tokens_in_custody(store_home, store, id, force);
    };
    QuotaRefreshReport report = refresh_quotas(snapshot, ids, skip_fresh, max_age_seconds, concurrency, in_custody);
    save_quota_results(store_home, report.results);
    // The history is written after the store lock is released.
    std::vector<QuotaSample> samples;
    for (const auto& [id, result] : report.results)
        samples.push_back(sample_of(id, result.quota, result.quota.updated_at));
    record_quota_samples(store_home, samples, clock::now_seconds(), stderr);
    return report;
}

}  // namespace ovik::account
