// The provider's endpoints and fixed identifiers. Built-in defaults; the
// environment can point the program at another host (tests use loopback mocks).
#pragma once

#include <string>

namespace ovik::provider {

// OVIK_AUTH_BASE_URL, default "https://auth.openai.com".
std::string auth_base_url();
std::string authorize_endpoint();  // <auth base>/oauth/authorize
std::string token_endpoint();  // <auth base>/oauth/token
// OVIK_CHATGPT_BASE_URL, default "https://chatgpt.com".
std::string chatgpt_base_url();
std::string usage_endpoint();  // <chatgpt base>/backend-api/wham/usage

// The Codex CLI's public OAuth client identifier.
inline constexpr const char* kClientId = "app_EMoamEEZ73f0CkXaXp7hrann";
// E-mail domain for tokens that carry no address; ".invalid" never resolves.
inline constexpr const char* kPlaceholderEmailDomain = "codex.invalid";

}  // namespace ovik::provider
