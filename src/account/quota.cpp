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

// Builds a header and one row per account, then fits them and joins them without borders; the
// status is painted at Level::Plenty for "ok", at Level::Empty for an error, and left plain for
// "-".
std::string quota_screen_table(const std::vector<QuotaRow>& rows, const Look& look, int64_t now)
{
    auto cells_for = [&](const Look& l) {
        std::vector<std::vector<std::string>> cells{{"ID", "Email", "Plan", "5h", "Weekly", "Status"}};
        for (const QuotaRow& row : rows) {
            const Account* a = row.account;
            const std::string status = row.status();
            std::optional<int64_t> five_reset, week_reset;
            if (a->quota) five_reset = a->quota->primary_reset_time, week_reset = a->quota->secondary_reset_time;
            std::string shown_status = text::escape_control(status);
            if (status == "ok") shown_status = paint(l, Level::Plenty, status);
            else if (status != "-") shown_status = paint(l, Level::Empty, shown_status);
            cells.push_back({text::escape_control(a->id), text::escape_control(a->email),
                             text::escape_control(a->plan_type.value_or("-")),
                             window_cell(l, five_hour_left(*a), five_reset, format_reset_time, now),
                             window_cell(l, week_left(*a), week_reset, format_week_reset_time, now), shown_status});
        }
        return cells;
    };
    // The status (errors can be long) gives way first, then the e-mail, id and plan.
    ScreenCells fitted = screen_cells(cells_for, look, {{6, 8, 4, 0, 0, 6}, {5, 1, 0, 2}, false});
    std::vector<text::Column> columns;
    for (size_t w : fitted.widths) columns.push_back({w, text::Cut::Ellipsis, true, false});
    // The last column, the status, is not padded, so rows carry no trailing spaces.
    columns.back().pad = false;
    const text::Table table(columns, false, text::Measure::Columns);
    std::string out;
    for (const auto& row : fitted.rows) out += table.row(row);
    return out;
}

// The store loaded here is refreshed in place inside rows, and each row points at an account in
// that store, so the pointers stay good only while rows.store's account list is left as it is.
QuotaRows refresh_quota_rows(const platform::Context& ctx, const std::vector<std::string>& accounts)
{
    const std::filesystem::path& home = ctx.home;
    QuotaRows rows{load_synced_store(home), {}, 0};
    const Store& store = rows.store;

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
            // Each named reference resolves to one id, so naming the same account twice lists it
            // twice.
            ids.push_back(resolve_account(store, reference).id);
        }
        fetched = ids;
    }
    // An empty store with no accounts named fails here, before anything is fetched.
    if (ids.empty()) fail("没有可查询的账号");

    // An age limit of 0 asks for fresh figures; store refers to rows.store, so the lookups below
    // see the refreshed quota.
    QuotaRefreshReport report = refresh_quotas_in_custody(home, rows.store, fetched, false, 0,
                                                          store.settings.quota_concurrency);
    rows.failures = report.failures.size();
    for (const std::string& id : ids) {
        const Account* a = store.account_by_id(id);
        if (!a) continue;
        // fetched records whether this id was asked for, which decides between "ok" and "-" when
        // no error came back.
        QuotaRow row{a, std::find(fetched.begin(), fetched.end(), id) != fetched.end(), std::nullopt};
        for (const QuotaFailure& f : report.failures)
            if (f.id == id && !row.error) row.error = f.message;
        rows.rows.push_back(std::move(row));
    }
    return rows;
}

// An error takes precedence; otherwise an account that was asked for reads "ok", and an API-key
// account left out of the fetch reads "-".
std::string QuotaRow::status() const
{
    if (error) return *error;
    return fetched ? "ok" : "-";
}

void quota_command(const platform::Context& ctx, const std::vector<std::string>& accounts, bool json, ColorChoice color)
{
    // JSON output never uses a look, so it takes the default one.
    const Look look = json ? Look{} : look_for(ctx, color);
    QuotaRows rows = refresh_quota_rows(ctx, accounts);
    if (json) {
        ojson list = ojson::array();
        for (const QuotaRow& r : rows.rows) {
            const Account* a = r.account;
            ojson row;
            row["id"] = a->id;
            row["email"] = a->email;
            row["plan_type"] = json_or_null(a->plan_type);
            // An account without cached quota, or without an error, keeps that member as null
            // rather than dropping it.
            row["quota"] = a->quota ? quota_to_json(*a->quota) : ojson(nullptr);
            row["error"] = r.error ? ojson(*r.error) : ojson(nullptr);
            list.push_back(std::move(row));
        }
        print_json(list, ctx.out);
        return;
    }

    if (look.screen) {
        fmt::print(ctx.out, "{}", quota_screen_table(rows.rows, look, ctx.now()));
    } else {
        // Id and email are cut before their control characters are escaped.
        const text::Table table({{22}, {34}, {12}, {10}, {10}, {0, text::Cut::None, false}});
        fmt::print(ctx.out, "{}", table.row({"ID", "Email", "Plan", "5h", "Weekly", "Status"}));
        for (const QuotaRow& r : rows.rows) {
            const Account* a = r.account;
            fmt::print(ctx.out, "{}",
                       table.row({text::shorten_ellipsis(a->id, 22), text::shorten_ellipsis(a->email, 34),
                                  a->plan_type.value_or("-"), five_hour_percent(*a), weekly_percent(*a), r.status()}));
        }
    }
    // Flushing first puts the whole table out before fail reports how many refreshes failed.
    std::fflush(ctx.out);
    if (rows.failures > 0) fail("部分账号配额刷新失败: {} 个", rows.failures);
}

}  // namespace ovik::account
