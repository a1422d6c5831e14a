#include "codex/codex_config.hpp"

#include "util/not_ready.hpp"

namespace ovik::codex {

toml::table read_config(const std::filesystem::path&) { not_ready("config.toml"); }
void write_config(const std::filesystem::path&, const std::filesystem::path&, const toml::table&) { not_ready("config.toml"); }
bool apply_common_model_settings(toml::table&, const Account&) { not_ready("config.toml"); }
bool remove_previous_managed_provider(toml::table&) { not_ready("config.toml"); }
std::string managed_provider_id(const Account&) { not_ready("config.toml"); }
void apply_account_provider(const std::filesystem::path&, const Account&) { not_ready("config.toml"); }

}  // namespace ovik::codex
