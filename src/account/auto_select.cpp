#include "account/auto_select.hpp"

#include "account/listing.hpp"
#include "account/quota_refresh.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

namespace ovik::account {

namespace {

// Whether any account's token set differs between the two stores.
bool tokens_changed(const Store& before, const Store& after)
{
    for (const Account& a : after.accounts) {
        const Account* old = before.account_by_id(a.id);
        if (!old || old->tokens != a.tokens) return true;
    }
    return false;
}

}  // namespace

AutoSwitchKey auto_switch_key(const Account& account, size_t position)
{
    AutoSwitchKey key;
    if (account.auth_mode == AuthMode::ApiKey) key.plan_class = 2;
    else if (account.plan_type && text::ascii_lower(*account.plan_type).find("team") != std::string::npos)
        key.plan_class = 0;
    else key.plan_class = 1;
    key.needs_login = account.requires_reauth;
    if (const auto& q = account.quota) {
        // A window the endpoint did not report limits nothing.
        int32_t weekly = q->secondary_window_seconds ? q->secondary_remaining_percent : 100;
        int32_t five_hour = q->primary_window_seconds ? q->primary_remaining_percent : 100;
        key.used_up = weekly <= 0 || five_hour <= 0;
        key.weekly = -weekly;
        key.five_hour = -five_hour;
    }
    key.position = position;
    return key;
}

std::string best_auto_switch_account(const Store& store)
{
    if (store.accounts.empty()) fail("没有可切换的账号");
    size_t best = 0;
    AutoSwitchKey best_key = auto_switch_key(store.accounts[0], 0);
    for (size_t i = 1; i < store.accounts.size(); ++i) {
        AutoSwitchKey key = auto_switch_key(store.accounts[i], i);
        if (key < best_key) {
            best = i;
            best_key = key;
        }
    }
    // The best one needing a new login means they all do: switching would leave Codex logged out.
    if (best_key.needs_login) fail("没有可用的账号: 所有账号都需要重新登录");
    return store.accounts[best].id;
}

void switch_auto(const SwitchArgs& args)
{
    auto [store_home, target_home, store] = switch_prelude(args);
    const Store loaded = store;

    std::vector<std::string> ids;
    for (const Account& a : store.accounts) ids.push_back(a.id);
    // Taken after `loaded`, so a failed switch still saves them below.
    sync_tokens_from_known_homes(store);
    QuotaRefreshReport report =
        refresh_quotas(store, ids, true, kFreshQuotaSeconds, store.settings.quota_concurrency);
    if (!report.failures.empty())
        fmt::print(stderr, "提示: {} 个账号配额刷新失败，自动选择将使用本地缓存。\n", report.failures.size());
    const Store refreshed = store;

    std::string id;
    try {
        id = best_auto_switch_account(store);
        update_account_switch_options(store, id, {args.model, args.effort, args.name});
        switch_account_id(store, store_home, target_home, id);
    } catch (...) {
        // Refresh tokens are single-use: once rotated by the quota refresh, the
        // new ones must be kept even though the switch itself failed.
        if (tokens_changed(loaded, refreshed)) {
            try {
                refreshed.save(store_home);
            } catch (const std::exception&) {
                // The switch's own error is the one to report.
            }
        }
        throw;
    }

    const Account* account = store.account_by_id(id);
    if (!account) fail("账号不存在: {}", id);
    fmt::print("自动选择账号: {} <{}> plan={} quota={}\n", account->id, account->email,
               account->plan_type.value_or("-"), format_quota(*account));
}

}  // namespace ovik::account
