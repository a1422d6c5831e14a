// Putting a saved account into a Codex home: tokens rotated by Codex taken
// back from the home first, a fresh access token, auth.json, config.toml, last
// use and current account, all in one store transaction. A failure before its
// commit leaves the store file and the home's auth.json as they were (a token
// refresh, once done, is saved at once).
#pragma once

#include "platform/context.hpp"
#include "store/store.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovik::account {

class StoreTransaction;

// The arguments of `switch`.
struct SwitchArgs {
    std::optional<std::string> account;
    bool auto_select = false;
    std::optional<std::filesystem::path> codex_home;
    bool apply_fingerprint = false;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> name;
    // The ranking of --auto (see auto_select.hpp); none: the store's choice.
    std::optional<std::string> policy;
    // Choose in the picker on the terminal.
    bool pick = false;
};

// The options `switch` stores on the account before switching.
struct SwitchOptions {
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> provider_name;
};

// What both switch paths start from: the fingerprint notice is printed, the
// store's home and the target home are resolved.
struct SwitchContext {
    std::filesystem::path store_home;
    std::filesystem::path target_home;
};
SwitchContext switch_prelude(const platform::Context& ctx, const SwitchArgs& args);

// The account `switch -` names: the one current before the last switch.
inline constexpr char kPreviousAccount[] = "-";
// Its id; "没有上一个账号" when there is none (or it was removed since).
std::string previous_account(const Store& store);

// `switch ACCOUNT` (with --pick, or bare when the store asks for the picker on a
// terminal, it runs `switch_pick`; without an account, or with --auto, `switch_auto`).
void switch_account(const platform::Context& ctx, const SwitchArgs& args);

// Stores the non-blank options on the account; "--name 仅支持 API Key 账号"
// for an OAuth account given a provider name. Memory only.
void update_account_switch_options(Store& store, const std::string& id, const SwitchOptions& options);

// The common final step of both switch paths, inside the caller's transaction:
// the account put into `target_home` (a token refresh there is saved at once),
// made current, the transaction committed; prints "已切换 Codex 账号: {}".
void switch_account_id(StoreTransaction& tx, const std::filesystem::path& target_home, const std::string& id,
                       FILE* out = stdout);

// The same step for any home: the account is made current only with
// `make_current` (the default home), and the message is printed only to a
// given `out`. The notices of a switch still go to standard error.
void hand_home_over(StoreTransaction& tx, const std::filesystem::path& target_home, const std::string& id,
                    bool make_current, FILE* out = nullptr);

// What switching and preparing share, inside the caller's transaction (the
// home's auth.lock held by the caller): rotated tokens taken back from the
// home, a fresh access token (saved at once: the spent one is useless), the
// Codex files, the last use. Does not commit otherwise.
Account& put_account_into_home(StoreTransaction& tx, const std::filesystem::path& target_home, const std::string& id);

// Writes an account of the store of `store_home` into a home for `run` and
// `ping` without making it the current one, in one store transaction; returns its e-mail. Prints nothing
// but the token notices.
std::string prepare_account_in_home(const std::filesystem::path& store_home, const std::filesystem::path& target_home,
                                    std::string_view reference);

// Codex refreshes tokens by itself and rewrites the home's auth.json with a new
// single-use refresh token, which makes the stored copy stale. Call this before
// overwriting <codex_home>/auth.json: when the file holds OAuth tokens of a
// saved account that differ from the stored ones and are newer (the access
// token expires later, or the stored one cannot be decoded), they are taken
// into that account (memory only) and a notice goes to standard error. An
// unreadable or undecodable file changes nothing. Returns whether it did.
bool sync_tokens_from_home(Store& store, const std::filesystem::path& codex_home);

// Whether sync_tokens_from_home would take anything from the home (prints nothing).
bool home_has_newer_tokens(const Store& store, const std::filesystem::path& codex_home);

// The homes that may hold a saved account: every home the store names (the
// default one included), `extra_homes` (a command's --codex-home target), and
// the `ping` homes under the default home's and the extra homes' ovik-ping
// folder; each once, in that order.
std::vector<std::filesystem::path> known_homes(const Store& store,
                                               const std::vector<std::filesystem::path>& extra_homes = {});

// sync_tokens_from_home for every known home. Call it before a token refresh,
// which would otherwise spend a stale refresh token. Memory only; returns
// whether any account changed.
bool sync_tokens_from_known_homes(Store& store, const std::vector<std::filesystem::path>& extra_homes = {});

}  // namespace ovik::account
