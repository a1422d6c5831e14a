/*
 * Reads and writes Codex's auth.json. read_auth_file checks the text is valid UTF-8 and then calls
 * parse_auth_json. That parser runs with DuplicateGuard as its callback, so a repeated member is
 * an error instead of the last one winning, and then type-checks each member into a CodexAuthFile.
 * Writing either builds a fresh document from an Account (auth_json_text, used by
 * write_account_to_auth) or patches the token members of an existing text in place
 * (auth_json_with_tokens). Both writers stamp last_refresh with the current time.
 */
#include "codex/auth_file.hpp"

#include "platform/atomic_file.hpp"
#include "store/paths.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <set>

namespace ovik::codex {

namespace {

using json = nlohmann::json;

// The guard counts all three spellings as the one member "base_url", so giving both "apiBaseUrl"
// and "base_url" is a duplicate.
const std::set<std::string> kBaseUrlKeys = {"apiBaseUrl", "api_base_url", "base_url"};
// Only keys in these sets are checked for repeats; any other member may repeat and the last one is
// kept.
const std::set<std::string> kTopMembers = {"auth_mode", "OPENAI_API_KEY", "tokens"};
const std::set<std::string> kTokenMembers = {"id_token", "access_token", "refresh_token", "account_id"};

// The JSON reader keeps the last of repeated keys; a member given twice (or the
// base URL under two of its names) must be an error instead, so watch the keys
// as they are read. Depth 1 holds the top-level keys, depth 2 those of their values.
class DuplicateGuard {
public:
    bool operator()(int depth, json::parse_event_t event, json& parsed)
    {
        // Returning true for every event keeps every parsed value in the document.
        if (event != json::parse_event_t::key) return true;
        const std::string& key = parsed.get_ref<const std::string&>();
        if (depth == 1) {
            // top_key_ remembers which top-level member the depth-2 keys that follow belong to.
            top_key_ = key;
            std::string name = kBaseUrlKeys.count(key) ? "base_url" : key;
            if (kBaseUrlKeys.count(key) || kTopMembers.count(key)) {
                if (!top_seen_.insert(name).second) fail("duplicate field `{}`", name);
            }
            if (key == "tokens") token_seen_.clear();
        } else if (depth == 2 && top_key_ == "tokens" && kTokenMembers.count(key)) {
            if (!token_seen_.insert(key).second) fail("duplicate field `{}`", key);
        }
        return true;
    }

private:
    std::string top_key_;
    std::set<std::string> top_seen_;
    std::set<std::string> token_seen_;
};

const json* member(const json& obj, const std::string& key)
{
    auto it = obj.find(key);
    // An explicit null counts as absent, so "refresh_token": null gives nothing rather than a type
    // error.
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<std::string> opt_string(const json& obj, const std::string& key, const std::string& where)
{
    const json* v = member(obj, key);
    if (!v) return std::nullopt;
    // `where` adds context, as in "invalid type for `id_token` in `tokens`: expected a string".
    if (!v->is_string()) fail("invalid type for `{}`{}: expected a string", key, where);
    return v->get<std::string>();
}

std::string required_string(const json& obj, const std::string& key, const std::string& where)
{
    auto v = opt_string(obj, key, where);
    if (!v) fail("missing field `{}`{}", key, where);
    return *v;
}

}  // namespace

CodexAuthFile parse_auth_json(const std::string& text)
{
    DuplicateGuard guard;
    json doc;
    try {
        doc = json::parse(text, std::ref(guard));
    } catch (const json::exception& e) {
        throw Error(json_error_message(e));
    }
    if (!doc.is_object()) fail("invalid type: expected a JSON object");

    CodexAuthFile file;
    file.auth_mode = opt_string(doc, "auth_mode", "");
    // The key is kept as whatever JSON type it has; extract_api_key uses it only when it is a
    // string.
    if (const json* key = member(doc, "OPENAI_API_KEY")) file.openai_api_key = *key;
    // The guard has already refused two spellings at once, so at most one of these assignments
    // happens.
    for (const std::string& key : kBaseUrlKeys)
        if (auto v = opt_string(doc, key, "")) file.base_url = v;
    if (const json* t = member(doc, "tokens")) {
        if (!t->is_object()) fail("invalid type for `tokens`: expected an object");
        const std::string where = " in `tokens`";
        CodexAuthTokens tokens;
        // id_token and access_token are required; the other two token members may be missing or
        // null.
        tokens.id_token = required_string(*t, "id_token", where);
        tokens.access_token = required_string(*t, "access_token", where);
        tokens.refresh_token = opt_string(*t, "refresh_token", where);
        tokens.account_id = opt_string(*t, "account_id", where);
        file.tokens = std::move(tokens);
    }
    // A last_refresh that is not a string, or is not a valid time, is ignored. Integer division
    // truncates, so 1500 ms becomes 1 s.
    if (const json* t = member(doc, "last_refresh"); t && t->is_string())
        if (auto ms = clock::parse_rfc3339_ms(t->get<std::string>())) file.last_refresh = *ms / 1000;
    return file;
}

std::string read_auth_text(const std::filesystem::path& path)
{
    std::string text = platform::read_whole_file(path);
    if (!text::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
    return text;
}

CodexAuthFile read_auth_file(const std::filesystem::path& path)
{
    // Reading and parsing get separate contexts, so the message says which step failed.
    std::string text = with_context(fmt::format("读取 auth.json 失败: {}", path_to_string(path)),
                                    [&] { return read_auth_text(path); });
    return with_context(fmt::format("解析 auth.json 失败: {}", path_to_string(path)),
                        [&] { return parse_auth_json(text); });
}

bool is_api_key_mode(const CodexAuthFile& file)
{
    // The comparison ignores ASCII case, so "ApiKey" counts as API-key mode.
    if (file.auth_mode && text::iequals_ascii(*file.auth_mode, "apikey")) return true;
    // Without that auth_mode, a file counts as API-key mode only when it has no tokens and a
    // usable string key.
    return !file.tokens && extract_api_key(file).has_value();
}

std::optional<std::string> extract_api_key(const CodexAuthFile& file)
{
    if (!file.openai_api_key || !file.openai_api_key->is_string()) return std::nullopt;
    return text::normalize_optional(file.openai_api_key->get<std::string>());
}

std::optional<std::string> normalize_base_url(const std::optional<std::string>& value)
{
    auto trimmed = text::normalize_optional(value);
    if (!trimmed) return std::nullopt;
    // "api/v1//" becomes "api/v1".
    return text::trim_trailing(*trimmed, '/');
}

std::optional<std::string> api_base_url(const CodexAuthFile& file)
{
    return normalize_base_url(file.base_url);
}

Tokens auth_tokens_to_store(const CodexAuthTokens& tokens)
{
    // The tokens' account_id is not carried into the stored Tokens.
    return Tokens{tokens.id_token, tokens.access_token, tokens.refresh_token};
}

namespace {

// Both shapes list their members in ascending byte order, as Codex writes them.
ojson auth_document(const Account& account)
{
    // The API-key shape has just two members. The OAuth shape writes OPENAI_API_KEY as null and
    // sets last_refresh to now.
    if (account.auth_mode == AuthMode::ApiKey) {
        if (!account.openai_api_key) fail("API Key 账号缺少 OPENAI_API_KEY");
        return ojson{{"OPENAI_API_KEY", *account.openai_api_key}, {"auth_mode", "apikey"}};
    }
    if (!account.tokens) fail("OAuth 账号缺少 tokens");
    const Tokens& t = *account.tokens;
    ojson tokens = {{"access_token", t.access_token},
                    {"account_id", json_or_null(account.account_id)},
                    {"id_token", t.id_token},
                    {"refresh_token", json_or_null(t.refresh_token)}};
    return ojson{{"OPENAI_API_KEY", nullptr}, {"last_refresh", clock::rfc3339(clock::now())}, {"tokens", tokens}};
}

}  // namespace

std::string auth_json_text(const Account& account)
{
    // The text is built before anything is written, so an account missing its key or tokens throws
    // first.
    ojson doc = auth_document(account);
    // Strict UTF-8: a credential must be written exactly or not at all.
    return with_context("序列化 auth.json 失败", [&] { return doc.dump(2, ' ', false); });
}

std::string auth_json_with_tokens(const std::string& text, const Account& account)
{
    if (!account.tokens) fail("OAuth 账号缺少 tokens");
    ojson doc;
    try {
        doc = ojson::parse(text);
    } catch (const ojson::exception& e) {
        throw Error(json_error_message(e));
    }
    if (!doc.is_object()) fail("invalid type: expected a JSON object");
    // operator[] appends "tokens" when it is absent. Any non-object value, such as null, is
    // replaced by an empty object.
    ojson& tokens = doc["tokens"];
    if (!tokens.is_object()) tokens = ojson::object();
    const Tokens& t = *account.tokens;
    // In the ordered document, an existing member keeps its position when assigned; a missing one
    // is appended in the order of these lines.
    tokens["access_token"] = t.access_token;
    tokens["account_id"] = json_or_null(account.account_id);
    tokens["id_token"] = t.id_token;
    tokens["refresh_token"] = json_or_null(t.refresh_token);
    doc["last_refresh"] = clock::rfc3339(clock::now());
    return with_context("序列化 auth.json 失败", [&] { return doc.dump(2, ' ', false); });
}

void write_account_to_auth(const std::filesystem::path& auth_path, const std::filesystem::path& codex_home,
                           const Account& account)
{
    std::string text = auth_json_text(account);
    // The backup comes before the atomic replace, so the previous credentials are saved before
    // they are overwritten.
    platform::backup_if_exists(auth_path, codex_home, "auth.json");
    platform::write_atomic(auth_path, text, platform::FileMode::OwnerOnly);
}

}  // namespace ovik::codex
