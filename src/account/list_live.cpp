// `list` and `account list`: the account table after bringing cached quota up to date.
#include "account/listing.hpp"

#include "account/switching.hpp"
#include "account/quota_refresh.hpp"
#include "store/paths.hpp"

#include <fmt/format.h>

namespace ovik::account {

// This variant takes its home from codex_home(), syncs tokens from the known homes itself, prints
// to stdout and stderr, and writes the store back on its own.
void list_accounts(bool json, bool force)
{
    std::filesystem::path home = codex_home();
    Store store = Store::load(home);
    std::vector<std::string> ids;
    for (const Account& a : store.accounts) ids.push_back(a.id);

    bool synced = sync_tokens_from_known_homes(store);
    QuotaRefreshReport report = refresh_quotas(
        store, ids, true, force ? 0 : kFreshQuotaSeconds, store.settings.quota_concurrency);
    if (!report.failures.empty())
        fmt::print(stderr, "提示: {} 个账号配额刷新失败，已使用本地缓存。\n", report.failures.size());
    // Saving only when the refresh or the token sync changed something leaves an unchanged store
    // file untouched.
    if (report.changed || synced) store.save(home);
    print_accounts(store, json);
}

}  // namespace ovik::account
