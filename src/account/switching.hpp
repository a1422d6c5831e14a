// Putting a saved account into a Codex home: tokens rotated by Codex taken
// back from the home first, a fresh access token, auth.json, config.toml, last
// use and current account, then one save of the store. A failure before the
// save leaves the store file and the home's auth.json as they were.
#pragma once

#include "store/store.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovik::account {

// The arguments of `switch`.
struct SwitchArgs {
    std::optional<std::string> account;
    bool auto_select = false;
    std::optional<std::filesystem::path> codex_home;
    bool apply_fingerprint = false;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> name;
};

// The options `switch` stores on the account before switching.
struct SwitchOptions {
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> provider_name;
};

// What both switch paths start from: the fingerprint notice is printed, the
// store of the default Codex home is loaded, the target home is resolved.
struct SwitchContext {
    std::filesystem::path store_home;
    std::filesystem::path target_home;
    Store store;
};
SwitchContext switch_prelude(const SwitchArgs& args);

// `switch ACCOUNT` (without an account, or with --auto, it runs `switch_auto`).
void switch_account(const SwitchArgs& args);

// Stores the non-blank options on the account; "--name 仅支持 API Key 账号"
// for an OAuth account given a provider name. Memory only.
void update_account_switch_options(Store& store, const std::string& id, const SwitchOptions& options);

// The common final step of both switch paths; saves `store` to `store_home`
// once, and prints "已切换 Codex 账号: {}".
void switch_account_id(Store& store, const std::filesystem::path& store_home,
                       const std::filesystem::path& target_home, const std::string& id);

// Writes an account into a home for `run` and `ping` without making it the
// current one; returns its e-mail. Prints nothing but a sync notice.
std::string prepare_account_in_home(const std::filesystem::path& target_home, std::string_view reference);

// Codex refreshes tokens by itself and rewrites the home's auth.json with a new
// single-use refresh token, which makes the stored copy stale. Call this before
// overwriting <codex_home>/auth.json: when the file holds OAuth tokens of a
// saved account that differ from the stored ones and are newer (the access
// token expires later, or the stored one cannot be decoded), they are taken
// into that account (memory only) and a notice goes to standard error. An
// unreadable or undecodable file changes nothing. Returns whether it did.
bool sync_tokens_from_home(Store& store, const std::filesystem::path& codex_home);

// sync_tokens_from_home for every home the store knows (the default one
// included). Call it before a quota refresh, which would otherwise spend a
// stale refresh token. Memory only; returns whether any account changed.
bool sync_tokens_from_known_homes(Store& store);

}  // namespace ovik::account
