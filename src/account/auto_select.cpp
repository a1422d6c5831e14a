#include "account/auto_select.hpp"

#include "account/custody.hpp"
#include "account/listing.hpp"
#include "account/quota_refresh.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

namespace ovik::account {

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

void switch_auto(const platform::Context& ctx, const SwitchArgs& args)
{
    auto [store_home, target_home] = switch_prelude(ctx, args);
    Store snapshot = load_synced_store(store_home);

    std::vector<std::string> ids;
    for (const Account& a : snapshot.accounts) ids.push_back(a.id);
    // Token refreshes and quota results are saved as they come, so a failed
    // switch below keeps them.
    QuotaRefreshReport report = refresh_quotas_in_custody(store_home, snapshot, ids, true, kFreshQuotaSeconds,
                                                          snapshot.settings.quota_concurrency);
    if (!report.failures.empty())
        fmt::print(ctx.err, "提示: {} 个账号配额刷新失败，自动选择将使用本地缓存。\n", report.failures.size());

    StoreTransaction tx(store_home, {target_home});
    std::string id = best_auto_switch_account(tx.store());
    update_account_switch_options(tx.store(), id, {args.model, args.effort, args.name});
    switch_account_id(tx, target_home, id, ctx.out);

    const Account* account = tx.store().account_by_id(id);
    if (!account) fail("账号不存在: {}", id);
    fmt::print(ctx.out, "自动选择账号: {} <{}> plan={} quota={}\n", account->id, text::escape_control(account->email),
               text::escape_control(account->plan_type.value_or("-")), format_quota(*account));
}

}  // namespace ovik::account
