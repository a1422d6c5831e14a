// `quota`: fetch and print quota now.
#pragma once

#include "account/quota_look.hpp"
#include "platform/context.hpp"
#include "store/store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovik::account {

// One account of the quota table: whether its quota was asked for (API-key
// accounts are only shown unless named), and why that failed.
struct QuotaRow {
    const Account* account = nullptr;  // in QuotaRows::store
    bool fetched = false;
    std::optional<std::string> error;
    // "ok", "-" (not asked for) or the error.
    std::string status() const;
};
struct QuotaRows {
    Store store;
    std::vector<QuotaRow> rows;
    size_t failures = 0;
};
// What `quota` shows: every account (or the named ones), their quota fetched
// now and saved; throws when a name matches no account or there is none.
QuotaRows refresh_quota_rows(const platform::Context& ctx, const std::vector<std::string>& accounts);

// `quota`.
void quota_command(const platform::Context& ctx, const std::vector<std::string>& accounts, bool json,
                   ColorChoice color = ColorChoice::Auto);
// The screen form of the quota table: each account with its status ("ok", "-"
// or the error), bars and colours, fitted to the terminal's width.
std::string quota_screen_table(const std::vector<QuotaRow>& rows, const Look& look, int64_t now);

}  // namespace ovik::account
