// Fixed names Codex and its tokens use: lower layers need them too, so they
// live here rather than with the provider's endpoints.
#pragma once

namespace ovik::codex {

// The namespaced claim that carries plan and provider ids in the tokens.
inline constexpr const char* kAuthClaimKey = "https://api.openai.com/auth";
// The base URL of Codex's built-in provider; stands in for an API-key
// account's missing base URL.
inline constexpr const char* kDefaultApiBaseUrl = "https://api.openai.com/v1";

}  // namespace ovik::codex
