// Printing saved accounts: the bordered table, the JSON array, one account
// field by field, and the short quota texts other commands reuse.
#pragma once

#include "store/store.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace ovik::account {

// How accounts are printed: the text view; JSON with every secret (tokens, API
// key) null and the API key masked as the text view shows it, in a member
// `openai_api_key_masked` after the stored ones; or JSON with the secrets in full.
enum class Format { Text, Json, JsonWithSecrets };
Format format_of(bool json, bool show_secrets);

// An account's JSON object in the given JSON format.
ojson account_json(const Account& account, Format format);
// The table or the JSON array of every saved account.
void print_accounts(const Store& store, Format format, FILE* out = stdout);
// One account: its JSON object, or field by field.
void print_record(FILE* out, const Account& account, Format format);
// "5h=N%, weekly=M%" ("-" for a window the endpoint did not report), or "-"
// without cached quota.
std::string format_quota(const Account& account);
// "N%" left in the five-hour or the weekly window; "-" without cached quota or
// when the endpoint reported no such window.
std::string five_hour_percent(const Account& account);
std::string weekly_percent(const Account& account);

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
