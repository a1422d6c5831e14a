// Refreshing the cached quota of many accounts (`quota` itself is in quota.cpp). Fetches
// run in parallel and never touch the store; results and token refreshes are
// applied by the calling thread, in input order, so the store has one writer at a time.
#pragma once

#include "platform/context.hpp"
#include "provider/quota.hpp"
#include "store/store.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ovik::account {

// Writes one result into the account with id `id` (plan type when present, quota, updated_at).
void apply_quota_result(Store& store, const std::string& id, const provider::FetchQuotaResult& result);

struct QuotaFailure {
    std::string id;
    std::string message;
};

struct QuotaRefreshReport {
    std::vector<QuotaFailure> failures;  // in the order they arose
    bool changed = false;  // the store needs saving
    // Every fetched result, as applied to the store (to apply again to a fresh one).
    std::vector<std::pair<std::string, provider::FetchQuotaResult>> results;
};

// How refresh_quotas renews the tokens of account `id` in `store`: when they
// expire soon, or with `force` because the usage endpoint rejected them.
// Returns whether it changed the account; throws the refresh error. Without
// one, refresh_quotas refreshes `store` in memory.
using TokenRefresher = std::function<bool(Store& store, const std::string& id, bool force)>;

// Cached quota younger than this counts as fresh for the account table and
// automatic selection.
inline constexpr int64_t kFreshQuotaSeconds = 60;

// Refreshes the cached quota of the accounts `ids` in `store` (memory only):
// sequential token refreshes, batched fetches, then one forced-refresh retry for
// accounts whose token was rejected. Never throws for one account's sake.
// With `skip_fresh`, API-key accounts and quota younger than `max_age_seconds`
// are skipped silently (a max age of 0 or less skips none).
QuotaRefreshReport refresh_quotas(Store& store, const std::vector<std::string>& ids, bool skip_fresh,
                                  int64_t max_age_seconds, size_t concurrency, const TokenRefresher& refresher = {});

// refresh_quotas on a snapshot of the store of `store_home`, for a command:
// each token refresh is done in custody (under the store lock, saved at once),
// the fetches run unlocked, and the results are saved in one transaction;
// then each result is added to the quota history (quota_samples.hpp).
QuotaRefreshReport refresh_quotas_in_custody(const std::filesystem::path& store_home, Store& snapshot,
                                             const std::vector<std::string>& ids, bool skip_fresh,
                                             int64_t max_age_seconds, size_t concurrency);

}  // namespace ovik::account
