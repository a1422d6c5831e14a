#include "codex/auth_file.hpp"

#include "util/not_ready.hpp"

namespace ovik::codex {

CodexAuthFile read_auth_file(const std::filesystem::path&) { not_ready("auth.json"); }
CodexAuthFile parse_auth_json(const std::string&) { not_ready("auth.json"); }
bool is_api_key_mode(const CodexAuthFile&) { not_ready("auth.json"); }
std::optional<std::string> extract_api_key(const CodexAuthFile&) { not_ready("auth.json"); }
std::optional<std::string> api_base_url(const CodexAuthFile&) { not_ready("auth.json"); }
Tokens auth_tokens_to_store(const CodexAuthTokens&) { not_ready("auth.json"); }
std::string auth_json_text(const Account&) { not_ready("auth.json"); }
void write_account_to_auth(const std::filesystem::path&, const std::filesystem::path&, const Account&) { not_ready("auth.json"); }

}  // namespace ovik::codex
