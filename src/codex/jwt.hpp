// The claims of the provider's JWTs (payload only; signatures are not checked).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovik::codex {

struct OpenAiAuth {
    std::optional<std::string> chatgpt_plan_type;
    std::optional<std::string> account_id;
    std::optional<std::string> organization_id;
};

struct JwtPayload {
    std::optional<std::string> email;
    std::optional<std::string> sub;
    std::optional<int64_t> exp;
    std::optional<int64_t> iat;
    std::optional<OpenAiAuth> auth;
};

// Throws "JWT 格式无效", or with context "JWT payload base64 解码失败" /
// "JWT payload JSON 解析失败".
JwtPayload decode_payload(std::string_view token);

// When a token set was issued and when its access token expires, to tell the
// newer of two sets apart: a provider may hand out shorter-lived tokens later.
struct TokenSetAge {
    std::optional<int64_t> issued_at;  // the access token's iat, else auth.json's last_refresh
    std::optional<int64_t> expires_at;
};
// Throws like decode_payload.
TokenSetAge token_set_age(std::string_view access_token, std::optional<int64_t> last_refresh = {});
// Strictly newer by issue time when both tell it, else by expiry when both
// tell that; false when neither compares.
bool is_newer(const TokenSetAge& a, const TokenSetAge& b);

// True when now + margin >= exp, or when the token cannot be decoded; false without exp.
bool token_expired(std::string_view token, int64_t margin_seconds);

}  // namespace ovik::codex
