/*
 * Reads the claims of a token's payload segment without checking its signature, and derives
 * freshness from them. decode_payload() takes the text between the first and second dots,
 * base64url-decodes it and parses it as JSON. The JSON then goes through payload_from_json(),
 * which accepts absent or null claims but rejects wrong types. token_set_age(), is_newer() and
 * token_expired() build on that result to order token sets and to test expiry against the clock.
 */
#include "codex/jwt.hpp"

#include "codex/identifiers.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

#include <limits>

namespace ovik::codex {

namespace {

using json = nlohmann::json;

// A string member, or nothing for an absent or null one; other types are errors.
std::optional<std::string> opt_string(const json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    // A claim of the wrong type fails the whole payload rather than being dropped.
    if (!it->is_string()) fail("invalid type for `{}`: expected a string", key);
    return it->get<std::string>();
}

std::optional<int64_t> opt_i64(const json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    // nlohmann's JSON stores non-negative integers as unsigned, so the first branch takes only
    // negative values; a float such as 1.5 reaches the type error.
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
    if (it->is_number_unsigned()) {
        uint64_t v = it->get<uint64_t>();
        // Example: 9223372036854775807 fits, while 9223372036854775808 is refused as out of range.
        if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(v);
        fail("invalid value for `{}`: out of range for i64", key);
    }
    fail("invalid type for `{}`: expected i64", key);
}

JwtPayload payload_from_json(const json& claims)
{
    if (!claims.is_object()) fail("invalid type: expected a JSON object");
    JwtPayload p;
    p.email = opt_string(claims, "email");
    p.sub = opt_string(claims, "sub");
    p.exp = opt_i64(claims, "exp");
    p.iat = opt_i64(claims, "iat");
    // The nested auth claim is optional; when present it must be an object, and its members follow
    // the same absent-or-null rules.
    auto it = claims.find(kAuthClaimKey);
    if (it != claims.end() && !it->is_null()) {
        if (!it->is_object()) fail("invalid type for `{}`: expected an object", kAuthClaimKey);
        OpenAiAuth auth;
        auth.chatgpt_plan_type = opt_string(*it, "chatgpt_plan_type");
        auth.account_id = opt_string(*it, "account_id");
        auth.organization_id = opt_string(*it, "organization_id");
        p.auth = std::move(auth);
    }
    return p;
}

}  // namespace

JwtPayload decode_payload(std::string_view token)
{
    size_t first = token.find('.');
    if (first == std::string_view::npos) fail("JWT 格式无效");
    std::string_view piece = token.substr(first + 1);
    // When there is no second dot, find() yields npos and the rest is kept. Example: "h.p.s" and
    // "h.p" both give "p", while "h" has no dot and fails.
    piece = piece.substr(0, piece.find('.'));

    auto bytes = crypto::base64url_decode(piece);
    if (!bytes) throw Error("invalid unpadded base64url text").context("JWT payload base64 解码失败");

    return with_context("JWT payload JSON 解析失败", [&] { return payload_from_json(parse_json(*bytes)); });
}

TokenSetAge token_set_age(std::string_view access_token, std::optional<int64_t> last_refresh)
{
    JwtPayload payload = decode_payload(access_token);
    // The token's own iat wins; last_refresh is used only when the token has none, and expiry
    // always comes from the token.
    return {payload.iat ? payload.iat : last_refresh, payload.exp};
}

bool is_newer(const TokenSetAge& a, const TokenSetAge& b)
{
    // When both sides have an issue time, expiry is never consulted. Example: iat 100 against iat
    // 100 is false, even if the first token expires later.
    if (a.issued_at && b.issued_at) return *a.issued_at > *b.issued_at;
    return a.expires_at && b.expires_at && *a.expires_at > *b.expires_at;
}

bool token_expired(std::string_view token, int64_t margin_seconds)
{
    JwtPayload payload;
    try {
        payload = decode_payload(token);
    } catch (const Error&) {
        return true;  // an unreadable token cannot be trusted to be fresh
    }
    // A token without exp is treated as never expiring.
    if (!payload.exp) return false;
    int64_t deadline = 0;
    // If now + margin overflows, a positive margin lies beyond any exp and so counts as expired; a
    // negative one does not. Example: now 1000, margin 60, exp 1050 gives deadline 1060, which is
    // at or past exp, so the token is expired.
    if (__builtin_add_overflow(clock::now_seconds(), margin_seconds, &deadline)) return margin_seconds > 0;
    return deadline >= *payload.exp;
}

}  // namespace ovik::codex
