// Printing saved accounts: the bordered table, the JSON array, one account
// field by field, and the short quota texts other commands reuse.
#pragma once

#include "account/quota_look.hpp"
#include "store/store.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovik::account {

// How accounts are printed: the text view; JSON with every secret (tokens, API
// key) null and the API key masked as the text view shows it, in a member
// `openai_api_key_masked` after the stored ones; or JSON with the secrets in full.
enum class Format { Text, Json, JsonWithSecrets };
Format format_of(bool json, bool show_secrets);

// An account's JSON object in the given JSON format.
ojson account_json(const Account& account, Format format);
// The table or the JSON array of every saved account; on the screen look the
// table draws bars and fits the terminal's width.
void print_accounts(const Store& store, Format format, FILE* out = stdout, const Look& look = {});
// The accounts in table order: the current one first, then OAuth before
// API-key accounts, store order within.
std::vector<const Account*> table_order(const Store& store);
// How a screen table fits the terminal: each column's minimum, the columns
// that give way in order (the others never do), whether it is boxed.
struct ScreenFit {
    std::vector<size_t> minimum;
    std::vector<size_t> shrink_order;
    bool boxed = false;
};
struct ScreenCells {
    std::vector<std::vector<std::string>> rows;  // the header first
    std::vector<size_t> widths;
    bool fits = true;
};
// The cells `cells` makes for a look, and their column widths fitted to the
// look's terminal; with narrow bars when the normal ones do not fit.
ScreenCells screen_cells(const std::function<std::vector<std::vector<std::string>>(const Look&)>& cells, Look look,
                         const ScreenFit& fit);

// The screen table's lines (borders included) for `rows`; the row of the
// account at `highlight` (an index into `rows`) is shown in reverse video.
std::vector<std::string> screen_table(const Store& store, const std::vector<const Account*>& rows, const Look& look,
                                      int64_t now, std::optional<size_t> highlight = std::nullopt);
// One account: its JSON object, or field by field.
void print_record(FILE* out, const Account& account, Format format);
// "5h=N%, weekly=M%" ("-" for a window the endpoint did not report), or "-"
// without cached quota.
std::string format_quota(const Account& account);
// "N%" left in the five-hour or the weekly window; "-" without cached quota or
// when the endpoint reported no such window.
std::string five_hour_percent(const Account& account);
std::string weekly_percent(const Account& account);
// The percentage left in the five-hour or the weekly window; none as above.
std::optional<int32_t> five_hour_left(const Account& account);
std::optional<int32_t> week_left(const Account& account);

// The pieces of the table and the detailed view, for the quota table and tests.
void print_account_table_border(FILE* out = stdout);
void print_account_table_row(const std::string& marker, const std::string& id, const std::string& email,
                             const std::string& mode, const std::string& plan, const std::string& five_hour,
                             const std::string& week, FILE* out = stdout);
void print_account(const Account& account, FILE* out = stdout);
// Alias, else an API-key account's base URL (or the default one), else the e-mail.
std::string display_name(const Account& account);
// Cut to `width` characters: width-1 characters and "…".
std::string shorten(std::string_view text, size_t width);

// Reset times relative to `now` (seconds since the epoch): "now", "1d3h",
// "2h05m", "0m"; the weekly form is always "{days}d{hours:02}h".
std::string format_reset_time(int64_t reset_time, int64_t now);
std::string format_week_reset_time(int64_t reset_time, int64_t now);
using ResetFormatter = std::string (*)(int64_t reset_time, int64_t now);
// "{:>3}% / {reset}", with "-" for a missing reset time.
std::string format_quota_cell(int32_t remaining_percent, const std::optional<int64_t>& reset_time,
                              ResetFormatter format, int64_t now);

}  // namespace ovik::account
