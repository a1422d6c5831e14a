// Codex's credentials file auth.json: reading the shapes Codex and users
// write, and writing the two shapes this program produces (owner-only).
#pragma once

#include "store/records.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace ovik::codex {

struct CodexAuthTokens {
    std::string id_token;
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> account_id;
};

// The document as read; every member optional, null counts as absent.
struct CodexAuthFile {
    std::optional<std::string> auth_mode;
    std::optional<nlohmann::json> openai_api_key;  // any JSON type; only strings are used
    std::optional<std::string> base_url;  // "apiBaseUrl", "api_base_url" or "base_url"
    std::optional<CodexAuthTokens> tokens;
    // `last_refresh` in seconds since the epoch; nothing when absent or not an RFC 3339 time.
    std::optional<int64_t> last_refresh;
};

// The file's text, refused (without context) when it is not valid UTF-8.
std::string read_auth_text(const std::filesystem::path& path);

// Throws "读取 auth.json 失败: {}" / "解析 auth.json 失败: {}".
CodexAuthFile read_auth_file(const std::filesystem::path& path);
CodexAuthFile parse_auth_json(const std::string& text);  // throws the parser's message

bool is_api_key_mode(const CodexAuthFile& file);
std::optional<std::string> extract_api_key(const CodexAuthFile& file);
// The base URL trimmed and without trailing "/" (only slashes give ""); nothing when blank.
std::optional<std::string> api_base_url(const CodexAuthFile& file);
std::optional<std::string> normalize_base_url(const std::optional<std::string>& value);
Tokens auth_tokens_to_store(const CodexAuthTokens& tokens);

// The exact text written for an account (no final newline).
std::string auth_json_text(const Account& account);
// `text` (an auth.json holding OAuth tokens) with the account's token set and
// account_id in place of its own and last_refresh set to now; every other
// member is kept in its place. Throws when `text` is not a JSON object.
std::string auth_json_with_tokens(const std::string& text, const Account& account);
// Backs up the existing file into `codex_home`, then replaces it atomically.
void write_account_to_auth(const std::filesystem::path& auth_path, const std::filesystem::path& codex_home,
                           const Account& account);

}  // namespace ovik::codex
