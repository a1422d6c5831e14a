// `quota`: every account's (or the named accounts') quota fetched now, as a table or JSON.
#include "account/quota.hpp"

#include "account/custody.hpp"
#include "account/listing.hpp"
#include "account/quota_refresh.hpp"
#include "account/registry.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/table.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace ovik::account {

void quota_command(const platform::Context& ctx, const std::vector<std::string>& accounts, bool json)
{
    const std::filesystem::path& home = ctx.home;
    Store store = load_synced_store(home);

    // Every account is shown; API-key accounts have no quota to fetch, so only
    // when named are they asked for (and fail).
    std::vector<std::string> ids, fetched;
    if (accounts.empty()) {
        for (const Account& a : store.accounts) {
            ids.push_back(a.id);
            if (a.auth_mode == AuthMode::OAuth) fetched.push_back(a.id);
        }
    } else {
        for (const std::string& reference : accounts) {
            ids.push_back(resolve_account(store, reference).id);
        }
        fetched = ids;
    }
    if (ids.empty()) fail("没有可查询的账号");

    QuotaRefreshReport report = refresh_quotas_in_custody(home, store, fetched, false, 0,
                                                          store.settings.quota_concurrency);
    auto status_of = [&](const Account& a, const std::string* error) -> std::string {
        if (error) return *error;
        return std::find(fetched.begin(), fetched.end(), a.id) == fetched.end() ? "-" : "ok";
    };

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
        print_json(rows, ctx.out);
        return;
    }

    // Id and email are cut before their control characters are escaped.
    const text::Table table({{22}, {34}, {12}, {10}, {10}, {0, text::Cut::None, false}});
    fmt::print(ctx.out, "{}", table.row({"ID", "Email", "Plan", "5h", "Weekly", "Status"}));
    for (const std::string& id : ids) {
        const Account* a = store.account_by_id(id);
        if (!a) continue;
        const std::string* error = error_of(id);
        fmt::print(
            ctx.out, "{}",
            table.row({text::shorten_ellipsis(a->id, 22), text::shorten_ellipsis(a->email, 34),
                       a->plan_type.value_or("-"), five_hour_percent(*a), weekly_percent(*a), status_of(*a, error)}));
    }
    std::fflush(ctx.out);
    if (!report.failures.empty()) fail("部分账号配额刷新失败: {} 个", report.failures.size());
}

}  // namespace ovik::account
