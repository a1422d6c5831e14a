// The saved accounts: stable ids, building accounts from API keys, OAuth tokens
// or an existing auth.json, saving them, and resolving the references users
// type. The commands that add, import and remove accounts have files of their own.
#pragma once

#include "account/custody.hpp"
#include "platform/context.hpp"
#include "store/store.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovik::account {

struct ApiKeyOptions {
    std::optional<std::string> alias;
    std::optional<std::string> model;
    std::optional<std::string> provider_name;
};

// prefix + "_" + 16 hex digits of SHA-256(prefix, NUL, first, NUL, second, NUL, third);
// an absent part hashes like an empty one.
std::string stable_id(std::string_view prefix, std::string_view first,
                      const std::optional<std::string>& second = std::nullopt,
                      const std::optional<std::string>& third = std::nullopt);

// Trimmed, or nothing when absent or blank.
std::optional<std::string> normalize_optional_field(const std::optional<std::string>& value);

// Builds (does not save) an API-key account. Throws "API Key 不能为空".
Account api_key_account(const std::string& key, const std::optional<std::string>& base_url,
                        const ApiKeyOptions& options);

// Writes auth.json and the provider settings of config.toml for `account`
// into `codex_home` (no token refresh, no store change). When config.toml
// cannot be written, the previous auth.json is put back (or the new one removed).
void write_account_into_home(const std::filesystem::path& codex_home, const Account& account);

// Upserts the account and, when asked, makes it the current one and writes it
// into `target_home`; the Codex files are written before the store is saved so
// a failed write leaves the store as it was. Commits `tx`.
void save_account(StoreTransaction& tx, const std::filesystem::path& target_home, Account account, bool switch_to);

// Saves the account of a finished OAuth login in the store of `store_home`;
// returns the record as built. Without `alias` the saved account keeps its alias.
Account upsert_oauth_tokens(const std::filesystem::path& store_home, const Tokens& tokens,
                            const std::optional<std::string>& account_id_hint, bool switch_to,
                            const std::optional<std::string>& alias = {});

// Builds (does not save) the account of an OAuth token set.
Account oauth_account(const Tokens& tokens, const std::optional<std::string>& account_id_hint);

// The account a reference names, for every command that acts on one account:
// an exact id, alias or e-mail (alias and e-mail ignoring ASCII case) wins over
// any prefix match. Refuses a blank reference ("账号引用不能为空"), several
// matches of the same kind ("账号引用不唯一: " and their ids) and no match
// ("账号不存在: {}").
const Account& resolve_account(const Store& store, std::string_view reference);

// `switch`'s lookup: the exact matches of resolve_account first, else the
// accounts passing the reference test; anything but exactly one is refused.
std::string find_unique_account_id(const Store& store, std::string_view reference);

}  // namespace ovik::account
