#include "codex/codex_config.hpp"

#include "codex/auth_file.hpp"
#include "provider/provider_config.hpp"
#include "store/paths.hpp"
#include "store/toml_io.hpp"
#include "util/atomic_file.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace ovik::codex {

namespace {

constexpr std::string_view kManagedPrefix = "ovik_api_";

bool is_managed_id(std::string_view key)
{
    return key.substr(0, kManagedPrefix.size()) == kManagedPrefix;
}

}  // namespace

toml::table read_config(const fs::path& path)
{
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return {};

    std::string text = with_context(fmt::format("读取 Codex config.toml 失败: {}", path_to_string(path)),
                                     [&] { return read_file(path); });
    if (text::trim(text).empty()) return {};
    return with_context(fmt::format("解析 Codex config.toml 失败: {}", path_to_string(path)),
                        [&] { return toml_io::parse(text); });
}

void write_config(const fs::path& path, const fs::path& codex_home, const toml::table& table)
{
    backup_if_exists(path, codex_home, "config.toml");
    std::string text = with_context("序列化 Codex config.toml 失败", [&] {
        std::ostringstream out;
        // Plain double-quoted strings, as people write this file by hand.
        constexpr auto flags = toml::toml_formatter::default_flags & ~toml::format_flags::allow_literal_strings;
        out << toml::toml_formatter(table, flags) << '\n';
        if (!out) throw Error("TOML writer failed");
        return out.str();
    });
    write_atomic(path, text);
}

bool apply_common_model_settings(toml::table& table, const Account& account)
{
    bool changed = false;
    if (auto model = text::normalize_optional(account.model)) {
        table.insert_or_assign("model", *model);
        changed = true;
    }
    if (auto effort = text::normalize_optional(account.reasoning_effort)) {
        table.insert_or_assign("model_reasoning_effort", *effort);
        changed = true;
    }
    return changed;
}

bool remove_previous_managed_provider(toml::table& table)
{
    bool changed = false;
    if (auto current = table["model_provider"].value<std::string>(); current && is_managed_id(*current)) {
        table.erase("model_provider");
        changed = true;
    }
    if (toml::table* providers = table["model_providers"].as_table()) {
        std::vector<std::string> managed;
        for (const auto& [key, value] : *providers)
            if (is_managed_id(key.str())) managed.emplace_back(key.str());
        for (const std::string& key : managed) providers->erase(key);
        changed = changed || !managed.empty();
    }
    return changed;
}

std::string effective_base_url(const Account& account)
{
    auto base = normalize_base_url(account.api_base_url);
    if (!base || base->empty()) return provider::kDefaultApiBaseUrl;
    return *base;
}

std::string managed_provider_id(const Account& account)
{
    std::string material = account.id;
    material += '\0';
    material += effective_base_url(account);
    return fmt::format("{}{}", kManagedPrefix, crypto::sha256_hex(material).substr(0, 12));
}

void apply_account_provider(const fs::path& codex_home, const Account& account)
{
    fs::path path = codex_config_path(codex_home);

    if (account.auth_mode == AuthMode::OAuth) {
        std::error_code ec;
        if (!fs::exists(path, ec) && !account.model && !account.reasoning_effort) return;
        toml::table table = read_config(path);
        bool changed = apply_common_model_settings(table, account);
        changed = remove_previous_managed_provider(table) || changed;
        if (changed) write_config(path, codex_home, table);
        return;
    }

    toml::table table = read_config(path);
    remove_previous_managed_provider(table);
    apply_common_model_settings(table, account);

    std::string id = managed_provider_id(account);
    auto name = text::normalize_optional(account.api_provider_name).value_or("OpenAI");
    table.insert_or_assign("model_provider", id);
    if (!table["model_providers"].is_table()) table.insert_or_assign("model_providers", toml::table{});
    table["model_providers"].as_table()->insert_or_assign(id, toml::table{
                                                                  {"name", name},
                                                                  {"base_url", effective_base_url(account)},
                                                                  {"wire_api", "responses"},
                                                                  {"requires_openai_auth", true},
                                                              });
    write_config(path, codex_home, table);
}

}  // namespace ovik::codex
