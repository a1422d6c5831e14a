#include "account/registry.hpp"
#include "account/custody.hpp"
#include "account/home_handover.hpp"
#include "account/switch.hpp"

#include "codex/auth_file.hpp"
#include "codex/codex_config.hpp"
#include "codex/credentials.hpp"
#include "codex/identifiers.hpp"
#include "codex/jwt.hpp"
#include "platform/atomic_file.hpp"
#include "provider/provider_config.hpp"
#include "store/paths.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace fs = std::filesystem;

namespace ovik::account {

std::string stable_id(std::string_view prefix, std::string_view first, const std::optional<std::string>& second,
                      const std::optional<std::string>& third)
{
    std::string material(prefix);
    material += '\0';
    material += first;
    material += '\0';
    material += second.value_or("");
    material += '\0';
    material += third.value_or("");
    return fmt::format("{}_{}", prefix, crypto::sha256_hex(material).substr(0, 16));
}

std::optional<std::string> normalize_optional_field(const std::optional<std::string>& value)
{
    return text::normalize_optional(value);
}

Account api_key_account(const std::string& key, const std::optional<std::string>& base_url,
                        const ApiKeyOptions& options)
{
    std::string trimmed_key = text::trim(key);
    if (trimmed_key.empty()) fail("API Key 不能为空");

    // A base URL of only slashes names no base URL at all; it hashes like an
    // absent one and is stored as absent, so the account never shows an empty name.
    auto base = codex::normalize_base_url(base_url);
    if (base && base->empty()) base.reset();

    int64_t now = clock::now_seconds();
    Account a;
    a.id = stable_id("apikey", trimmed_key, base);
    a.email = base.value_or(codex::kDefaultApiBaseUrl);
    a.auth_mode = AuthMode::ApiKey;
    a.alias = normalize_optional_field(options.alias);
    a.model = normalize_optional_field(options.model);
    a.api_provider_name = normalize_optional_field(options.provider_name);
    a.openai_api_key = trimmed_key;
    a.api_base_url = base;
    a.created_at = a.updated_at = a.last_used_at = now;
    return a;
}

Account oauth_account(const Tokens& tokens, const std::optional<std::string>& account_id_hint)
{
    codex::JwtPayload claims = codex::decode_payload(tokens.id_token);

    std::string email;
    if (claims.email) email = *claims.email;
    else if (claims.sub) email = fmt::format("{}@{}", *claims.sub, provider::kPlaceholderEmailDomain);
    else email = fmt::format("unknown@{}", provider::kPlaceholderEmailDomain);

    Account a;
    if (claims.auth) {
        a.plan_type = claims.auth->chatgpt_plan_type;
        a.account_id = claims.auth->account_id;
        a.organization_id = claims.auth->organization_id;
    }
    if (account_id_hint) a.account_id = account_id_hint;

    std::optional<std::string> third = a.organization_id;
    if (!third && !a.account_id) third = a.plan_type;

    int64_t now = clock::now_seconds();
    a.id = stable_id("oauth", email, a.account_id, third);
    a.email = std::move(email);
    a.auth_mode = AuthMode::OAuth;
    a.tokens = tokens;
    a.created_at = a.updated_at = a.last_used_at = now;
    return a;
}

namespace {

// Reads and parses config.toml before auth.json is written: a file that cannot
// be read or parsed (a dangling link, a FIFO, nesting too deep) then refuses
// the write with the home untouched, instead of half-way through it.
void check_config_before_write(const fs::path& codex_home)
{
    fs::path config = codex_config_path(codex_home);
    std::error_code ec;
    bool link = fs::is_symlink(fs::symlink_status(config, ec));
    if (!link && !fs::exists(config, ec)) return;
    with_context(fmt::format("读取 Codex config.toml 失败: {}", path_to_string(config)),
                 [&] { return platform::read_whole_file(config); });
    codex::read_config(config);
}

}  // namespace

void write_account_into_home(const fs::path& codex_home, const Account& account)
{
    check_config_before_write(codex_home);
    std::optional<codex::HomeCredentials> previous = codex::read_home_credentials(codex_home);
    codex::write_home_credentials(codex_home, codex::auth_json_text(account));
    try {
        codex::apply_account_provider(codex_home, account);
    } catch (...) {
        // Never leave the new credentials under the old provider settings.
        try {
            if (previous) codex::write_home_credentials(codex_home, previous->text);
            else codex::remove_home_credentials(codex_home);
        } catch (const Error&) {
            // The config error is the one to report.
        }
        throw;
    }
}

void save_account(StoreTransaction& tx, const fs::path& target_home, Account account, bool switch_to)
{
    Store& store = tx.store();
    std::string id = account.id;
    std::optional<HomeHandover> handover;
    if (switch_to) handover.emplace(target_home);
    // Tokens Codex rotated in the home would be lost with the file.
    if (switch_to) sync_tokens_from_home(store, target_home);
    store.upsert_account(std::move(account));
    if (switch_to) {
        store.meta.make_current(id);
        write_account_into_home(target_home, *store.account_by_id(id));
    }
    tx.commit();
    if (handover) handover->report(id);
}

Account upsert_oauth_tokens(const fs::path& home, const Tokens& tokens,
                            const std::optional<std::string>& account_id_hint, bool switch_to,
                            const std::optional<std::string>& alias)
{
    Account account = oauth_account(tokens, account_id_hint);
    // The store lock before Codex's auth.lock, always in that order.
    StoreTransaction tx(home);
    Store& store = tx.store();
    if (alias) account.alias = normalize_optional_field(alias);
    else if (const Account* saved = store.account_by_id(account.id)) account.alias = saved->alias;
    std::optional<HomeHandover> handover;
    if (switch_to) handover.emplace(home);
    if (switch_to) sync_tokens_from_home(store, home);
    store.upsert_account(account);
    if (switch_to) {
        store.meta.make_current(account.id);
        // The login path writes auth.json only; config.toml is left to `switch`.
        codex::write_home_credentials(home, codex::auth_json_text(*store.account_by_id(account.id)));
    }
    tx.commit();
    if (handover) handover->report(account.id);
    return account;
}

namespace {

// Accounts the reference names exactly: the one with that id, else those whose
// alias or e-mail equals it ignoring ASCII case. An empty reference (a shell
// variable left unset) would match every account by prefix: refused first.
std::vector<const Account*> exact_matches(const Store& store, std::string_view reference)
{
    if (text::trim(reference).empty()) fail("账号引用不能为空");
    if (const Account* a = store.account_by_id(reference)) return {a};
    std::vector<const Account*> found;
    for (const Account& a : store.accounts)
        if ((a.alias && text::iequals_ascii(*a.alias, reference)) || text::iequals_ascii(a.email, reference))
            found.push_back(&a);
    return found;
}

std::vector<const Account*> prefix_matches(const Store& store, std::string_view reference)
{
    std::vector<const Account*> found;
    for (const Account& a : store.accounts)
        if (account_matches_reference(a, reference)) found.push_back(&a);
    return found;
}

}  // namespace

const Account& resolve_account(const Store& store, std::string_view reference)
{
    std::vector<const Account*> candidates = exact_matches(store, reference);
    if (candidates.empty()) candidates = prefix_matches(store, reference);
    if (candidates.empty()) fail("账号不存在: {}", reference);
    if (candidates.size() > 1) {
        std::vector<std::string> ids;
        for (const Account* a : candidates) ids.push_back(a->id);
        fail("账号引用不唯一: {}", fmt::join(ids, ", "));
    }
    return *candidates.front();
}

std::string find_unique_account_id(const Store& store, std::string_view reference)
{
    std::vector<const Account*> candidates = exact_matches(store, reference);
    if (candidates.empty()) candidates = prefix_matches(store, reference);

    if (candidates.empty()) fail("账号不存在: {}", reference);
    if (candidates.size() == 1) return candidates.front()->id;

    std::vector<std::string> listed;
    for (const Account* a : candidates)
        listed.push_back(
            fmt::format("{} ({}, account_id={})", a->id, a->plan_type.value_or("-"), a->account_id.value_or("-")));
    fail("账号匹配不唯一: {}。请使用完整账号 ID。匹配项: {}", reference, fmt::join(listed, "; "));
}

}  // namespace ovik::account
