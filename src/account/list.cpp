// `list` and `account list`: the account table after bringing cached quota up to date.
#include "account/list.hpp"

#include "account/listing.hpp"

#include "account/custody.hpp"
#include "account/quota_refresh.hpp"
#include "store/paths.hpp"

#include <fmt/format.h>

namespace ovik::account {

// Collects the id of every saved account so the refresh covers the whole store, then prints with
// the look that ctx and color select.
void list_accounts(const platform::Context& ctx, Format format, bool force, ColorChoice color)
{
    const std::filesystem::path& home = ctx.home;
    Store store = load_synced_store(home);
    std::vector<std::string> ids;
    for (const Account& a : store.accounts) ids.push_back(a.id);

    // With force the age limit becomes 0 instead of kFreshQuotaSeconds; the store refreshed here
    // is the one printed afterwards.
    QuotaRefreshReport report = refresh_quotas_in_custody(home, store, ids, true, force ? 0 : kFreshQuotaSeconds,
                                                          store.settings.quota_concurrency);
    if (!report.failures.empty())
        fmt::print(ctx.err, "提示: {} 个账号配额刷新失败，已使用本地缓存。\n", report.failures.size());
    print_accounts(store, format, ctx.out, look_for(ctx, color));
}

}  // namespace ovik::account
