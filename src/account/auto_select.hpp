// `switch` without an account (or with --auto): refresh quota, rank the
// accounts, switch to the best one. The ranking has two policies: the default
// (most quota left) and `soonest-reset`, which spends first the quota that is
// renewed soonest (bench/policy measures both).
#pragma once

#include "account/switch.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovik::account {

enum class AutoPolicy { MostLeft, SoonestReset };

// "most-left", "soonest-reset": the names of --policy and of the store's meta member `auto_policy`.
std::string_view policy_name(AutoPolicy policy);
std::optional<AutoPolicy> parse_policy(std::string_view name);
// The policy a command uses: `given` (a --policy value), else the store's
// `auto_policy`, else the default. Throws "未知的自动选择策略: {}" for an unknown name.
AutoPolicy choose_policy(const Store& store, const std::optional<std::string>& given);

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

// The `soonest-reset` order, smaller first: accounts that need a new login,
// then those with a window used up, last (as above); API-key accounts after
// OAuth ones (they cost money, and their quota never expires); an account whose
// five-hour window is nearly dry (under kFiveHourReserve) after one with room;
// then the weekly quota that must be spent fastest not to expire (percent left
// per weekday second until the weekly reset, in local time, as of the figures'
// fetch; no reported weekly window: none), the most five-hour quota left, the
// earlier account.
// bench/policy measured why: the weekly quota renewed first is spent first,
// yet of accounts resetting together the fullest, which keeps several
// five-hour windows to draw on until the reset (resets alone ranked lost work
// there); weekdays only, since quota left on Friday for a reset on Saturday or
// Monday must be spent that Friday alike (counting calendar time lost 2% of the
// work where resets fell on a weekend); and a nearly dry five-hour window would
// be left again minutes later.
struct SoonestResetKey {
    bool needs_login = false;
    bool used_up = false;
    bool api_key = false;
    bool five_hour_low = false;
    double urgency = 0;  // minus the weekly percent left per weekday second until its reset
    int32_t five_hour = 0;  // minus the five-hour remaining percent
    size_t position = 0;
    auto operator<=>(const SoonestResetKey&) const = default;
};

inline constexpr int32_t kFiveHourReserve = 10;

SoonestResetKey soonest_reset_key(const Account& account, size_t position);

// Whether `policy` ranks `a` (at `position_a`) before `b`.
bool ranks_before(AutoPolicy policy, const Account& a, size_t position_a, const Account& b, size_t position_b);

// The id of the account ranked first. Throws "没有可切换的账号", or
// "没有可用的账号: 所有账号都需要重新登录" when every account needs a new login.
std::string best_auto_switch_account(const Store& store, AutoPolicy policy = AutoPolicy::MostLeft);

// Whether an account should be left: it needs a new login, or a reported
// window has less than `threshold` percent left. Unknown quota is no reason.
bool below_threshold(const Account& account, int32_t threshold);

// The account ranked first among those worth switching to: not `except`, no
// new login needed, and quota known and at least `threshold` percent in every
// reported window (API-key accounts have no windows). Nothing when none is.
std::optional<std::string> best_usable_account(const Store& store, AutoPolicy policy, int32_t threshold,
                                               const std::optional<std::string>& except);

// What `watch` puts in place of `current` (none: an empty home): nothing while
// it is not below `threshold`; else the best account usable at the threshold,
// or, when `current` is used up too (a window at 0%, a new login needed), the
// best with any quota left: a little quota beats none.
std::optional<std::string> replacement_for(const Store& store, const Account* current, AutoPolicy policy,
                                           int32_t threshold);

// Under `soonest-reset`, what `watch` moves a home to while `current` is still
// above `threshold`: the best account usable at the threshold, when its weekly
// quota must be spent at least kSoonerFactor times as fast as current's not to
// expire (weekly percent left per weekday second until its reset) and its
// five-hour window has room. Nothing under the default policy. bench/policy
// measured why: a home kept on its account until under the threshold let the
// quota of accounts resetting sooner expire (3 accounts, heavy: 97.3% of the
// bound; 98.4% with this rule, at a factor of 1.5 twice the switches).
inline constexpr double kSoonerFactor = 2;
std::optional<std::string> sooner_to_spend(const Store& store, const Account& current, AutoPolicy policy,
                                           int32_t threshold);

// The quota of every account of `snapshot` (the store of `store_home`)
// refreshed for an automatic choice (fresh quota and API keys skipped), in
// custody; a count of failed refreshes noted on `err`.
void refresh_quotas_for_auto_select(const std::filesystem::path& store_home, Store& snapshot, FILE* err);

// "自动选择账号: ID <EMAIL> plan=… quota=…" and a newline. Throws "账号不存在: {}".
std::string auto_selection_line(const Store& store, const std::string& id);

void switch_auto(const platform::Context& ctx, const SwitchArgs& args);

}  // namespace ovik::account
