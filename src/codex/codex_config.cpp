/*
 * Reads, edits and writes Codex's config.toml for an account switch. config_for_account builds the
 * wanted table: accounts on the built-in provider get the model settings and lose any managed
 * provider, and other accounts get a managed "model_providers" entry keyed by a hash of their base
 * URL. updated_config_text compares the current and wanted tables through comparable and tries
 * edit_owned_keys for an in-place edit. It checks that edit by parsing it again and falls back to
 * serializing the whole table. apply_account_provider writes only when the resulting text differs,
 * backing up the old file first.
 */
#include "codex/codex_config.hpp"

#include "codex/auth_file.hpp"
#include "codex/config_edit.hpp"
#include "codex/identifiers.hpp"
#include "platform/atomic_file.hpp"
#include "store/paths.hpp"
#include "store/toml_io.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace ovik::codex {

namespace {

// The UTF-8 byte-order mark: it is split off before parsing and put back in front of an in-place
// edit.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string parse_error_context(const fs::path& path)
{
    return fmt::format("解析 Codex config.toml 失败: {}", path_to_string(path));
}

toml::table parse_config_text(std::string_view text, const fs::path& path)
{
    // Blank or whitespace-only text gives an empty table without calling the parser.
    if (text::trim_view(text).empty()) return {};
    return with_context(parse_error_context(path), [&] { return toml_io::parse(text); });
}

std::string serialize_config(const toml::table& table)
{
    return with_context("序列化 Codex config.toml 失败", [&] {
        std::ostringstream out;
        // Plain double-quoted strings, as people write this file by hand.
        constexpr auto flags = toml::toml_formatter::default_flags & ~toml::format_flags::allow_literal_strings;
        out << toml::toml_formatter(table, flags) << '\n';
        if (!out) throw Error("TOML writer failed");
        return out.str();
    });
}

// An empty "model_providers" means what its absence means; an edit that takes
// the last managed entry out of it leaves no table at all.
toml::table comparable(toml::table table)
{
    if (const toml::table* providers = table["model_providers"].as_table(); providers && providers->empty())
        table.erase("model_providers");
    return table;
}

}  // namespace

toml::table read_config(const fs::path& path)
{
    std::error_code ec;
    auto status = fs::status(path, ec);
    // A status error or a missing path reads as an empty table, the same as an empty file.
    if (ec || !fs::exists(status)) return {};

    std::string text = with_context(fmt::format("读取 Codex config.toml 失败: {}", path_to_string(path)),
                                    [&] { return platform::read_whole_file(path); });
    return parse_config_text(text, path);
}

void write_config(const fs::path& path, const fs::path& codex_home, const toml::table& table)
{
    // The backup comes before the atomic replacement, so the old contents survive even if writing
    // fails.
    platform::backup_if_exists(path, codex_home, "config.toml");
    platform::write_atomic(path, serialize_config(table));
}

bool apply_common_model_settings(toml::table& table, const Account& account)
{
    bool changed = false;
    // Only non-empty normalized values are assigned, and an absent one leaves the existing key as
    // it is. The result is true whenever a key is assigned, even to the value it already held.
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
    // Only a "model_provider" naming a managed id is removed; a provider the user chose stays.
    if (auto current = table["model_provider"].value<std::string>(); current && is_managed_id(*current)) {
        table.erase("model_provider");
        changed = true;
    }
    if (toml::table* providers = table["model_providers"].as_table()) {
        // Keys are collected first and erased afterwards, so the table is never changed while it
        // is being iterated.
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
    // A missing URL, or one that normalizes to empty, means the default endpoint.
    if (!base || base->empty()) return kDefaultApiBaseUrl;
    return *base;
}

bool uses_builtin_provider(const Account& account)
{
    return account.auth_mode == AuthMode::OAuth || effective_base_url(account) == kDefaultApiBaseUrl;
}

std::string managed_provider_id(const Account& account)
{
    // Accounts whose URLs normalize to the same text share one id, and so share one entry.
    return fmt::format("{}{}", kManagedPrefix, crypto::sha256_hex(effective_base_url(account)).substr(0, 12));
}

toml::table config_for_account(toml::table table, const Account& account)
{
    if (uses_builtin_provider(account)) {
        apply_common_model_settings(table, account);
        remove_previous_managed_provider(table);
        return table;
    }
    remove_previous_managed_provider(table);
    apply_common_model_settings(table, account);

    std::string id = managed_provider_id(account);
    // The entry's name defaults to "OpenAI" when the account has none.
    auto name = text::normalize_optional(account.api_provider_name).value_or("OpenAI");
    table.insert_or_assign("model_provider", id);
    // A "model_providers" that is not a table is replaced by an empty table before the entry is
    // added.
    if (!table["model_providers"].is_table()) table.insert_or_assign("model_providers", toml::table{});
    table["model_providers"].as_table()->insert_or_assign(id, toml::table{
                                                                  {"name", name},
                                                                  {"base_url", effective_base_url(account)},
                                                                  {"wire_api", "responses"},
                                                                  {"requires_openai_auth", true},
                                                              });
    return table;
}

ConfigUpdate updated_config_text(std::string_view text, const fs::path& path, const Account& account)
{
    std::string_view bom = text.substr(0, kBom.size()) == kBom ? kBom : std::string_view{};
    std::string_view body = text.substr(bom.size());
    // Parsed in place: the editor needs the parser's source positions.
    toml::table current = parse_config_text(body, path);
    toml::table wanted = comparable(config_for_account(current, account));
    // Nothing to change: the text is returned as it came, mark included, so the caller writes
    // nothing.
    if (comparable(current) == wanted) return {std::string(text)};

    // A whitespace-only body is treated as empty, so new lines are not appended after stray blank
    // lines.
    if (text::trim_view(body).empty()) body = {};
    if (auto edited = edit_owned_keys(body, current, wanted)) {
        std::string result = std::string(bom) + *edited;
        // The edit must say exactly what the whole table would.
        try {
            // If the edit does not parse, the error is swallowed and the whole table is written
            // instead.
            if (comparable(toml_io::parse(*edited)) == wanted) return {std::move(result)};
        } catch (const Error&) {
        }
    }
    // The fallback serializes the whole table with rewritten set; comments and layout are lost,
    // and the byte-order mark is not put back.
    return {serialize_config(config_for_account(std::move(current), account)), true};
}

void apply_account_provider(const fs::path& codex_home, const Account& account)
{
    fs::path path = codex_config_path(codex_home);
    std::error_code ec;
    bool exists = fs::exists(path, ec);
    // When there is no file, an account on the built-in provider with no model or effort has
    // nothing to write, so no file is created.
    if (!exists && uses_builtin_provider(account) && !account.model && !account.reasoning_effort) return;

    std::string old_text;
    if (exists) {
        old_text = with_context(fmt::format("读取 Codex config.toml 失败: {}", path_to_string(path)),
                                [&] { return platform::read_whole_file(path); });
    }
    ConfigUpdate update = updated_config_text(old_text, path, account);
    // An existing file is compared by text; without one, an empty result means there is nothing to
    // write.
    if (exists ? update.text == old_text : update.text.empty()) return;
    if (update.rewritten) std::fputs("提示: config.toml 的格式无法原位修改，已整体重写（原文件已备份）。\n", stderr);
    platform::backup_if_exists(path, codex_home, "config.toml");
    platform::write_atomic(path, update.text);
}

}  // namespace ovik::codex
