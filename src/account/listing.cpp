/*
 * Turns the saved accounts into what the listing commands print: a fixed-width bordered table, a
 * screen table fitted to the terminal, a JSON array, or one account field by field. print_accounts
 * picks the path: JSON formats go through account_json, an empty store gets a hint, and otherwise
 * table_order sorts the rows and look.screen chooses print_plain_table or screen_table.
 * screen_table fits its cells through screen_cells. The quota cells rest on five_hour_left and
 * week_left, so a window without a reported length prints as "-".
 */
#include "account/listing.hpp"

#include "codex/identifiers.hpp"
#include "store/paths.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/table.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace ovik::account {

namespace {

// API-key accounts have no plan, and the reauth mark takes precedence over any stored plan.
std::string plan_text(const Account& a)
{
    if (a.auth_mode == AuthMode::ApiKey) return "-";
    if (a.requires_reauth) return "reauth";
    return a.plan_type.value_or("-");
}

std::string api_base_url_text(const Account& a)
{
    if (a.api_base_url && !a.api_base_url->empty()) return *a.api_base_url;
    return codex::kDefaultApiBaseUrl;
}

// "apikey_" and the first 6 digits of the hash; ids of another form are cut to 12.
std::string id_cell(const std::string& id)
{
    // Only the first underscore splits the id, and the part before it is kept whole:
    // "apikey_1234567890" becomes "apikey_123456", while an id with no underscore goes through
    // shorten at width 12.
    size_t us = id.find('_');
    if (us == std::string::npos) return shorten(id, 12);
    return fmt::format("{}_{}", id.substr(0, us), text::take_chars(std::string_view(id).substr(us + 1), 6));
}

// Counts characters, not bytes, so no multi-byte character is split: for "abcdefghij" and n = 4,
// the 6 leading characters are taken and their 6 bytes skipped, leaving "ghij".
std::string last_chars(std::string_view s, size_t n)
{
    size_t count = text::char_count(s);
    if (count <= n) return std::string(s);
    // Skip the leading characters by taking them, then drop their bytes.
    return std::string(s.substr(text::take_chars(s, count - n).size()));
}

// Enough to recognise a key, never enough to use it.
std::string masked_key(const std::optional<std::string>& key)
{
    if (!key) return "-";
    // Keys of more than 8 characters show their first 3 and last 4 around "...", so "abcdefghijkl"
    // prints as "abc...ijkl"; shorter keys print "<stored>", since 7 shown characters would be
    // nearly all of them.
    if (text::char_count(*key) > 8) return fmt::format("{}...{}", text::take_chars(*key, 3), last_chars(*key, 4));
    return "<stored>";
}

}  // namespace

std::string shorten(std::string_view text, size_t width)
{
    return text::shorten_ellipsis(text, width);
}

std::string display_name(const Account& a)
{
    if (a.alias) return *a.alias;
    if (a.auth_mode == AuthMode::ApiKey) return api_base_url_text(a);
    return a.email;
}

// Integer division drops the smaller units: 90061 seconds gives "1d1h" with the minute lost, and
// 3599 seconds gives "59m".
std::string format_reset_time(int64_t reset_time, int64_t now)
{
    int64_t s = reset_time - now;
    if (s <= 0) return "now";
    if (s >= 86400) return fmt::format("{}d{}h", s / 86400, s % 86400 / 3600);
    if (s >= 3600) return fmt::format("{}h{:02}m", s / 3600, s % 3600 / 60);
    return fmt::format("{}m", s / 60);
}

// Days are always printed, even when zero: 3600 seconds gives "0d01h" and 200000 seconds gives
// "2d07h".
std::string format_week_reset_time(int64_t reset_time, int64_t now)
{
    int64_t s = reset_time - now;
    if (s <= 0) return "now";
    return fmt::format("{}d{:02}h", s / 86400, s % 86400 / 3600);
}

std::string format_quota_cell(int32_t remaining_percent, const std::optional<int64_t>& reset_time,
                              ResetFormatter format, int64_t now)
{
    return fmt::format("{:>3}% / {}", remaining_percent, reset_time ? format(*reset_time, now) : "-");
}

std::string five_hour_percent(const Account& account)
{
    const auto& q = account.quota;
    // A window whose primary_window_seconds tests false counts as unreported, so it prints "-"
    // rather than the stored percentage.
    if (!q || !q->primary_window_seconds) return "-";
    return fmt::format("{}%", q->primary_remaining_percent);
}

std::string weekly_percent(const Account& account)
{
    const auto& q = account.quota;
    if (!q || !q->secondary_window_seconds) return "-";
    return fmt::format("{}%", q->secondary_remaining_percent);
}

std::string format_quota(const Account& account)
{
    if (!account.quota) return "-";
    return fmt::format("5h={}, weekly={}", five_hour_percent(account), weekly_percent(account));
}

// Cells are cut and padded by characters, so CJK text keeps the columns in place.
const text::Table& account_table()
{
    // Seven columns, in the order print_account_table_row passes its cells: marker, id, name,
    // mode, plan and the two quota windows; the function-local static builds the table only once.
    static const text::Table table({{1, text::Cut::Ellipsis},
                                    {22, text::Cut::Ellipsis},
                                    {28, text::Cut::Ellipsis},
                                    {8, text::Cut::Ellipsis},
                                    {6, text::Cut::Ellipsis},
                                    {12, text::Cut::Ellipsis},
                                    {12, text::Cut::Ellipsis}},
                                   true);
    return table;
}

void print_account_table_border(FILE* out)
{
    fmt::print(out, "{}", account_table().border());
}

void print_account_table_row(const std::string& marker, const std::string& id, const std::string& email,
                             const std::string& mode, const std::string& plan, const std::string& five_hour,
                             const std::string& week, FILE* out)
{
    fmt::print(out, "{}", account_table().row({marker, id, email, mode, plan, five_hour, week}));
}

Format format_of(bool json, bool show_secrets)
{
    if (!json) return Format::Text;
    return show_secrets ? Format::JsonWithSecrets : Format::Json;
}

ojson account_json(const Account& a, Format format)
{
    // Starts from the full serialisation and, unless secrets are wanted, overwrites them: the
    // token triple is nulled only when the account holds tokens, while the key is always nulled
    // and its masked form added.
    ojson j = account_to_json(a);
    if (format == Format::JsonWithSecrets) return j;
    if (a.tokens) j["tokens"] = ojson{{"id_token", nullptr}, {"access_token", nullptr}, {"refresh_token", nullptr}};
    j["openai_api_key"] = nullptr;
    j["openai_api_key_masked"] = a.openai_api_key ? ojson(masked_key(a.openai_api_key)) : ojson(nullptr);
    return j;
}

std::optional<int32_t> five_hour_left(const Account& a)
{
    if (!a.quota || !a.quota->primary_window_seconds) return std::nullopt;
    return a.quota->primary_remaining_percent;
}

std::optional<int32_t> week_left(const Account& a)
{
    if (!a.quota || !a.quota->secondary_window_seconds) return std::nullopt;
    return a.quota->secondary_remaining_percent;
}

std::vector<const Account*> table_order(const Store& store)
{
    const auto& current = store.meta.current_account_id;
    std::vector<const Account*> rows;
    for (const Account& a : store.accounts) rows.push_back(&a);
    // The current account sorts first (false before true), then OAuth before API-key; stable_sort
    // keeps store order among ties, so A (API key), B (OAuth), C (OAuth, current) list as C, B, A.
    std::stable_sort(rows.begin(), rows.end(), [&](const Account* x, const Account* y) {
        auto rank = [&](const Account* a) {
            return std::pair(!(current && a->id == *current), a->auth_mode == AuthMode::OAuth ? 0 : 1);
        };
        return rank(x) < rank(y);
    });
    return rows;
}

namespace {

// Fixed column widths, with one now shared by every row so that all reset times are measured from
// the same moment.
void print_plain_table(const Store& store, const std::vector<const Account*>& rows, FILE* out)
{
    const auto& current = store.meta.current_account_id;
    int64_t now = clock::now_seconds();
    print_account_table_border(out);
    print_account_table_row("", "ID", "Email", "Mode", "Plan", "5h", "Week", out);
    print_account_table_border(out);
    for (const Account* a : rows) {
        // A window the endpoint did not report is shown as absent, not as 100% left.
        std::string five_hour = "-", week = "-";
        if (auto left = five_hour_left(*a))
            five_hour = format_quota_cell(*left, a->quota->primary_reset_time, format_reset_time, now);
        if (auto left = week_left(*a))
            week = format_quota_cell(*left, a->quota->secondary_reset_time, format_week_reset_time, now);
        bool is_current = current && a->id == *current;
        print_account_table_row(is_current ? "*" : "", id_cell(a->id), display_name(*a),
                                std::string(auth_mode_text(a->auth_mode)), plan_text(*a), five_hour, week, out);
    }
    print_account_table_border(out);
}

}  // namespace

ScreenCells screen_cells(const std::function<std::vector<std::vector<std::string>>(const Look&)>& cells, Look look,
                         const ScreenFit& fit)
{
    // Renders the cells with the normal bar width and, only if they do not fit, again with the
    // narrow one; the cells are rebuilt because their bars depend on the look.
    for (size_t bar : {kBarWidth, kNarrowBarWidth}) {
        look.bar_width = bar;
        ScreenCells out{cells(look), {}, true};
        // natural holds, per column, the widest display width over the header and every row; cells
        // beyond fit.minimum's size are ignored.
        std::vector<size_t> natural(fit.minimum.size(), 0);
        for (const auto& row : out.rows)
            for (size_t i = 0; i < row.size() && i < natural.size(); ++i)
                natural[i] = std::max(natural[i], text::display_width(row[i]));
        out.widths = natural;
        // A look with zero columns has no terminal width to fit, so the natural widths are
        // returned unchanged.
        if (look.columns == 0) return out;
        size_t frame = text::Table::frame_width(natural.size(), fit.boxed);
        // The borders and separators take frame columns first; if they alone exceed the terminal,
        // the budget is 0.
        size_t budget = look.columns > frame ? look.columns - frame : 0;
        out.widths = text::fit_widths(natural, fit.minimum, fit.shrink_order, budget);
        size_t total = 0;
        for (size_t w : out.widths) total += w;
        out.fits = total <= budget;
        // When even the narrow bars do not fit, the shrunk widths are still returned, with fits
        // false.
        if (out.fits || bar == kNarrowBarWidth) return out;
    }
    return {};
}

std::vector<std::string> screen_table(const Store& store, const std::vector<const Account*>& rows, const Look& look,
                                      int64_t now, std::optional<size_t> highlight)
{
    const auto& current = store.meta.current_account_id;
    auto cells_for = [&](const Look& l) {
        std::vector<std::vector<std::string>> cells{{"", "ID", "Email", "Mode", "Plan", "5h", "Week"}};
        for (const Account* a : rows) {
            bool is_current = current && a->id == *current;
            std::optional<int64_t> five_reset, week_reset;
            if (a->quota) five_reset = a->quota->primary_reset_time, week_reset = a->quota->secondary_reset_time;
            cells.push_back({is_current ? "*" : "", text::escape_control(id_cell(a->id)),
                             text::escape_control(display_name(*a)), std::string(auth_mode_text(a->auth_mode)),
                             text::escape_control(plan_text(*a)),
                             window_cell(l, five_hour_left(*a), five_reset, format_reset_time, now),
                             window_cell(l, week_left(*a), week_reset, format_week_reset_time, now)});
        }
        return cells;
    };
    // The name gives way first, then the id, plan and mode; the quota cells never do.
    ScreenCells fitted = screen_cells(cells_for, look, {{1, 6, 8, 4, 4, 0, 0}, {2, 1, 4, 3}, true});
    std::vector<text::Column> columns;
    for (size_t w : fitted.widths) columns.push_back({w, text::Cut::Ellipsis, true, false});
    const text::Table table(columns, true, text::Measure::Columns);
    auto strip = [](std::string line) {
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    };
    // Table lines end in a newline, which strip removes so callers choose their own separators;
    // lines[0] is the border, reused under the header and at the bottom.
    std::vector<std::string> lines{strip(table.border()), strip(table.row(fitted.rows[0]))};
    lines.push_back(lines[0]);
    for (size_t i = 1; i < fitted.rows.size(); ++i) {
        std::string line = strip(table.row(fitted.rows[i]));
        // fitted.rows[0] is the header, so row i is account i - 1; ESC [7m and ESC [27m switch
        // reverse video on and off around that row.
        if (highlight && *highlight == i - 1) line = "\x1b[7m" + line + "\x1b[27m";
        lines.push_back(std::move(line));
    }
    lines.push_back(lines[0]);
    return lines;
}

void print_accounts(const Store& store, Format format, FILE* out, const Look& look)
{
    // JSON lists accounts in store order, not table order, and an empty store prints as an empty
    // array.
    if (format != Format::Text) {
        ojson list = ojson::array();
        for (const Account& a : store.accounts) list.push_back(account_json(a, format));
        print_json(list, out);
        return;
    }
    if (store.accounts.empty()) {
        fmt::print(out, "没有保存的账号。可使用 `ovik import auth` 导入。\n");
        return;
    }
    std::vector<const Account*> rows = table_order(store);
    if (!look.screen) return print_plain_table(store, rows, out);
    std::string text;
    for (const std::string& line : screen_table(store, rows, look, clock::now_seconds())) text += line + "\n";
    fmt::print(out, "{}", text);
}

void print_account(const Account& a, FILE* to)
{
    auto or_dash = [](const std::optional<std::string>& v) { return v.value_or("-"); };
    std::string out;
    out += fmt::format("id: {}\n", text::escape_control(a.id));
    out += fmt::format("alias: {}\n", text::escape_control(or_dash(a.alias)));
    // The email line shows display_name, so an alias or an API key's base URL may appear there;
    // every value is escaped so control characters do not reach the terminal as they are.
    out += fmt::format("email: {}\n", text::escape_control(display_name(a)));
    out += fmt::format("auth_mode: {}\n", text::escape_control(auth_mode_text(a.auth_mode)));
    out += fmt::format("model: {}\n", text::escape_control(or_dash(a.model)));
    out += fmt::format("reasoning_effort: {}\n", text::escape_control(or_dash(a.reasoning_effort)));
    out += fmt::format("plan_type: {}\n", text::escape_control(plan_text(a)));
    out += fmt::format("account_id: {}\n", text::escape_control(or_dash(a.account_id)));
    out += fmt::format("organization_id: {}\n", text::escape_control(or_dash(a.organization_id)));
    if (a.auth_mode == AuthMode::ApiKey) {
        out += fmt::format("api_base_url: {}\n", text::escape_control(api_base_url_text(a)));
        out += fmt::format("api_provider_name: {}\n", text::escape_control(or_dash(a.api_provider_name)));
        out += fmt::format("openai_api_key: {}\n", text::escape_control(masked_key(a.openai_api_key)));
    }
    out += fmt::format("requires_reauth: {}\n", text::escape_control(a.requires_reauth ? "true" : "false"));
    fmt::print(to, "{}", out);
}

void print_record(FILE* out, const Account& account, Format format)
{
    if (format != Format::Text) fmt::print(out, "{}\n", pretty_json(account_json(account, format)));
    else print_account(account, out);
}

}  // namespace ovik::account
