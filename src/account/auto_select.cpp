/*
 * Ranks accounts for automatic switching under two policies and picks one. Each policy turns an
 * account into a key struct that compares member by member, with the position last. first_ranked
 * scans the store with ranks_before and a filter, and best_usable_account, replacement_for and
 * sooner_to_spend are built on it. switch_auto loads a synced store, refreshes quotas, then ranks
 * and switches inside a store transaction.
 */
#include "account/auto_select.hpp"

#include "account/custody.hpp"
#include "account/listing.hpp"
#include "account/quota_refresh.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ovik::account {

namespace {

// The remaining percent of each window; a window the endpoint did not report limits nothing.
int32_t weekly_left(const Quota& q)
{
    // The window length, not the percent, tells whether a window was reported: a quota with no
    // weekly window gives 100 even when its weekly percent reads 0.
    return q.secondary_window_seconds ? q.secondary_remaining_percent : 100;
}
int32_t five_hour_left(const Quota& q)
{
    return q.primary_window_seconds ? q.primary_remaining_percent : 100;
}

// The index of the account `policy` ranks first among those `keep` accepts; nothing when none is.
template <typename Keep>
std::optional<size_t> first_ranked(const Store& store, AutoPolicy policy, Keep keep)
{
    // Every key ends with the position, so keys of distinct indexes never tie; among otherwise
    // equal accounts the earlier index stays best.
    std::optional<size_t> best;
    for (size_t i = 0; i < store.accounts.size(); ++i) {
        if (!keep(store.accounts[i])) continue;
        if (!best || ranks_before(policy, store.accounts[i], i, store.accounts[*best], *best)) best = i;
    }
    return best;
}

}  // namespace

std::string_view policy_name(AutoPolicy policy)
{
    // Any value other than SoonestReset maps to the default's name.
    return policy == AutoPolicy::SoonestReset ? "soonest-reset" : "most-left";
}

std::optional<AutoPolicy> parse_policy(std::string_view name)
{
    // Parsing goes through policy_name, so the accepted names are exactly the printed ones; the
    // match is case-sensitive.
    for (AutoPolicy p : {AutoPolicy::MostLeft, AutoPolicy::SoonestReset})
        if (policy_name(p) == name) return p;
    return std::nullopt;
}

AutoPolicy choose_policy(const Store& store, const std::optional<std::string>& given)
{
    // A given --policy wins over the stored name, and an unknown name from either source fails
    // rather than falling back to the default.
    const std::optional<std::string>& name = given ? given : store.meta.auto_policy;
    if (!name) return AutoPolicy::MostLeft;
    if (auto policy = parse_policy(*name)) return *policy;
    fail("未知的自动选择策略: {} (可用: most-left, soonest-reset)", text::escape_control(*name));
}

AutoSwitchKey auto_switch_key(const Account& account, size_t position)
{
    AutoSwitchKey key;
    // Any plan_type containing "team" in any case, such as "TEAM", ranks 0; an API key ranks 2
    // whatever its plan.
    if (account.auth_mode == AuthMode::ApiKey) key.plan_class = 2;
    else if (account.plan_type && text::ascii_lower(*account.plan_type).find("team") != std::string::npos)
        key.plan_class = 0;
    else key.plan_class = 1;
    key.needs_login = account.requires_reauth;
    // Without a cached quota, weekly and five_hour stay 0 and used_up stays false. Within its plan
    // class, such an account ranks after every account with any quota left but before used-up
    // ones.
    if (const auto& q = account.quota) {
        int32_t weekly = weekly_left(*q);
        int32_t five_hour = five_hour_left(*q);
        key.used_up = weekly <= 0 || five_hour <= 0;
        // Negated so that more quota sorts first in ascending order: 80% left gives -80, which
        // beats 30% at -30.
        key.weekly = -weekly;
        key.five_hour = -five_hour;
    }
    key.position = position;
    return key;
}

SoonestResetKey soonest_reset_key(const Account& account, size_t position)
{
    SoonestResetKey key;
    key.needs_login = account.requires_reauth;
    key.api_key = account.auth_mode == AuthMode::ApiKey;
    if (const auto& q = account.quota) {
        int32_t weekly = weekly_left(*q), five_hour = five_hour_left(*q);
        key.used_up = weekly <= 0 || five_hour <= 0;
        // five_hour_low precedes urgency in the key, so a window under 10% demotes an account
        // whatever its weekly pace.
        key.five_hour_low = five_hour < kFiveHourReserve;
        // Without a weekly window or a reset time, urgency stays 0, which ranks after any account
        // with weekly quota left on a clock (negative urgency).
        if (q->secondary_window_seconds && q->secondary_reset_time) {
            // Weekdays only: quota left on Friday for a Saturday or a Monday reset must be spent by Friday
            // evening alike. A reset already past (old figures) counts as one a minute away.
            int64_t until_reset = std::max<int64_t>(clock::weekday_seconds(q->updated_at, *q->secondary_reset_time),
                                                    60);
            // For example, 60% left with 30000 weekday seconds to go gives -0.002; 60% with 60000
            // seconds gives -0.001, so the first ranks ahead.
            key.urgency = -static_cast<double>(weekly) / static_cast<double>(until_reset);
        }
        key.five_hour = -five_hour;
    }
    key.position = position;
    return key;
}

bool ranks_before(AutoPolicy policy, const Account& a, size_t position_a, const Account& b, size_t position_b)
{
    if (policy == AutoPolicy::SoonestReset) return soonest_reset_key(a, position_a) < soonest_reset_key(b, position_b);
    return auto_switch_key(a, position_a) < auto_switch_key(b, position_b);
}

std::string best_auto_switch_account(const Store& store, AutoPolicy policy)
{
    if (store.accounts.empty()) fail("没有可切换的账号");
    // The dereference cannot fail: a filter that keeps every account, on a non-empty store, always
    // yields an index.
    size_t best = *first_ranked(store, policy, [](const Account&) { return true; });
    // The best one needing a new login means they all do: switching would leave Codex logged out.
    if (store.accounts[best].requires_reauth) fail("没有可用的账号: 所有账号都需要重新登录");
    return store.accounts[best].id;
}

bool below_threshold(const Account& account, int32_t threshold)
{
    // An account needing a new login is below any threshold; one with no cached quota is below
    // none.
    if (account.requires_reauth) return true;
    if (!account.quota) return false;
    return weekly_left(*account.quota) < threshold || five_hour_left(*account.quota) < threshold;
}

std::optional<std::string> best_usable_account(const Store& store, AutoPolicy policy, int32_t threshold,
                                               const std::optional<std::string>& except)
{
    auto usable = [&](const Account& a) {
        // except is an optional, so when it is empty no id matches it. API-key accounts pass
        // without any quota check.
        if (a.id == except || a.requires_reauth) return false;
        if (a.auth_mode == AuthMode::ApiKey) return true;
        // A window at 0% is used up even at a threshold of 0.
        return a.quota && !below_threshold(a, std::max(threshold, 1));
    };
    auto best = first_ranked(store, policy, usable);
    if (!best) return std::nullopt;
    return store.accounts[*best].id;
}

std::optional<std::string> replacement_for(const Store& store, const Account* current, AutoPolicy policy,
                                           int32_t threshold)
{
    // A null current skips this check and goes straight to the search.
    if (current && !below_threshold(*current, threshold)) return std::nullopt;
    std::optional<std::string> except;
    if (current) except = current->id;
    if (auto best = best_usable_account(store, policy, threshold, except)) return best;
    // For example, with threshold 5, a current at 3% with no other account at 5% is kept. A
    // current at 0%, or one needing a new login, falls through to any account with at least 1%.
    if (current && !below_threshold(*current, 1)) return std::nullopt;
    return best_usable_account(store, policy, 0, except);
}

std::optional<std::string> sooner_to_spend(const Store& store, const Account& current, AutoPolicy policy,
                                           int32_t threshold)
{
    // Only an OAuth current with cached quota, under soonest-reset, is ever moved early.
    if (policy != AutoPolicy::SoonestReset || current.auth_mode != AuthMode::OAuth || !current.quota) return {};
    std::optional<std::string> best = best_usable_account(store, policy, threshold, current.id);
    const Account* other = best ? store.account_by_id(*best) : nullptr;
    if (!other) return {};
    // Urgency is minus the pace, so "faster" is more negative.
    SoonestResetKey mine = soonest_reset_key(current, 0), theirs = soonest_reset_key(*other, 0);
    // The candidate must be an OAuth account with five-hour room and weekly quota to spend before
    // a reset (negative urgency).
    if (theirs.api_key || theirs.five_hour_low || theirs.urgency >= 0) return {};
    // For example, if mine is -0.001, the factor of 2 requires theirs to be at most -0.002, so
    // -0.0015 returns nothing. If mine is 0, any negative urgency passes.
    if (theirs.urgency > kSoonerFactor * mine.urgency) return {};
    return best;
}

void refresh_quotas_for_auto_select(const std::filesystem::path& store_home, Store& snapshot, FILE* err)
{
    std::vector<std::string> ids;
    // The ids of all accounts are handed over; the call below decides which ones are actually
    // fetched.
    for (const Account& a : snapshot.accounts) ids.push_back(a.id);
    // Token refreshes and quota results are saved as they come, so a failed
    // switch after this keeps them.
    QuotaRefreshReport report = refresh_quotas_in_custody(store_home, snapshot, ids, true, kFreshQuotaSeconds,
                                                          snapshot.settings.quota_concurrency);
    // Failures are only counted; the choice goes ahead on whatever quota the snapshot already
    // holds.
    if (!report.failures.empty())
        fmt::print(err, "提示: {} 个账号配额刷新失败，自动选择将使用本地缓存。\n", report.failures.size());
}

std::string auto_selection_line(const Store& store, const std::string& id)
{
    const Account* account = store.account_by_id(id);
    if (!account) fail("账号不存在: {}", id);
    // Email and plan come from stored data and are escaped before printing; a missing plan prints
    // as "-".
    return fmt::format("自动选择账号: {} <{}> plan={} quota={}\n", account->id, text::escape_control(account->email),
                       text::escape_control(account->plan_type.value_or("-")), format_quota(*account));
}

void switch_auto(const platform::Context& ctx, const SwitchArgs& args)
{
    // The policy is chosen from the snapshot's meta, but the ranking below reads tx.store(), which
    // is reloaded under the lock after the refresh has saved its results.
    auto [store_home, target_home] = switch_prelude(ctx, args);
    Store snapshot = load_synced_store(store_home);
    const AutoPolicy policy = choose_policy(snapshot, args.policy);
    refresh_quotas_for_auto_select(store_home, snapshot, ctx.err);

    // target_home is passed as an extra home, so its tokens are synced on load and renewed tokens
    // are written back to it on commit.
    StoreTransaction tx(store_home, {target_home});
    std::string id = best_auto_switch_account(tx.store(), policy);
    update_account_switch_options(tx.store(), id, {args.model, args.effort, args.name});
    switch_account_id(tx, target_home, id, ctx.out);
    fmt::print(ctx.out, "{}", auto_selection_line(tx.store(), id));
}

}  // namespace ovik::account
