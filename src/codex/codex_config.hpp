// Codex's config.toml: the model, reasoning effort and the provider entry this
// program manages for API-key accounts; all other data is kept as it is.
#pragma once

#include "store/records.hpp"

#include <toml++/toml.h>

#include <filesystem>
#include <string>

namespace ovik::codex {

// Missing file: an empty table. Throws "读取 Codex config.toml 失败: {}" /
// "解析 Codex config.toml 失败: {}".
toml::table read_config(const std::filesystem::path& path);
void write_config(const std::filesystem::path& path, const std::filesystem::path& codex_home,
                  const toml::table& table);

bool apply_common_model_settings(toml::table& table, const Account& account);
bool remove_previous_managed_provider(toml::table& table);
// The account's base URL without trailing "/", or the default API base URL.
std::string effective_base_url(const Account& account);
// "ovik_api_" + 12 hex digits of SHA-256(account id, NUL, effective base URL).
std::string managed_provider_id(const Account& account);

// Writes the account's provider and model settings into <codex_home>/config.toml.
void apply_account_provider(const std::filesystem::path& codex_home, const Account& account);

}  // namespace ovik::codex
