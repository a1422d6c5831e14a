// `switch` without an account (or with --auto): refresh quota, rank the
// accounts, switch to the best one.
#pragma once

#include "account/switch.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ovik::account {

// Smaller is better, member by member: accounts that need a new login last;
// then accounts with a reported window used up (0% left) after those with
// quota left in every reported window; team plans first (0), other OAuth
// accounts (1), API-key accounts (2); then the most weekly quota left, the most
// five-hour quota left (no cached quota counts as 0%, a window the endpoint did
// not report as 100%), the earlier account.
struct AutoSwitchKey {
    bool needs_login = false;
    bool used_up = false;
    int plan_class = 0;
    int32_t weekly = 0;  // minus the weekly remaining percent
    int32_t five_hour = 0;  // minus the five-hour remaining percent
    size_t position = 0;
    auto operator<=>(const AutoSwitchKey&) const = default;
};

AutoSwitchKey auto_switch_key(const Account& account, size_t position);

// The id of the account with the smallest key. Throws "没有可切换的账号", or
// "没有可用的账号: 所有账号都需要重新登录" when every account needs a new login.
std::string best_auto_switch_account(const Store& store);

void switch_auto(const platform::Context& ctx, const SwitchArgs& args);

}  // namespace ovik::account
