// Codex's config.toml: the model, reasoning effort and the provider entry this
// program manages for API-key accounts; all other data is kept as it is, and the
// file is edited in place so that comments and layout survive a switch.
#pragma once

#include "store/records.hpp"

#include <toml++/toml.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace ovik::codex {

// Missing file: an empty table. Throws "读取 Codex config.toml 失败: {}" /
// "解析 Codex config.toml 失败: {}".
toml::table read_config(const std::filesystem::path& path);
// Rewrites the whole file from `table` (backup first).
void write_config(const std::filesystem::path& path, const std::filesystem::path& codex_home, const toml::table& table);

bool apply_common_model_settings(toml::table& table, const Account& account);
bool remove_previous_managed_provider(toml::table& table);
// The account's base URL without trailing "/", or the default API base URL.
std::string effective_base_url(const Account& account);
// OAuth accounts and API-key accounts on the default endpoint run on Codex's
// built-in provider, so their sessions stay resumable under one another.
bool uses_builtin_provider(const Account& account);
// "ovik_api_" + 12 hex digits of SHA-256(effective base URL): every account on
// one endpoint shares the entry, and sessions made under one resume under another.
std::string managed_provider_id(const Account& account);

// The table the account's switch leaves in a config.toml that held `table`.
toml::table config_for_account(toml::table table, const Account& account);

struct ConfigUpdate {
    std::string text;
    // The file's shape allowed no edit in place: the whole table was written anew.
    bool rewritten = false;
};
// The new text of a config.toml holding `text` (which may start with a
// byte-order mark) after a switch to the account. Throws the parse error
// (with `path` in the message) for invalid TOML.
ConfigUpdate updated_config_text(std::string_view text, const std::filesystem::path& path, const Account& account);

// Writes the account's provider and model settings into <codex_home>/config.toml,
// only when its text changes (backup first, atomic replacement).
void apply_account_provider(const std::filesystem::path& codex_home, const Account& account);

}  // namespace ovik::codex
