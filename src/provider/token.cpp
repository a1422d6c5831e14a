/*
 * Refreshes an account's OAuth tokens through the token endpoint and writes either the result or
 * failure marks back into the Store. refresh_access_token does the HTTP exchange alone.
 * refresh_account checks the account, applies a quiet period after a rejected refresh and then
 * updates the account by id. refresh_account_if_needed calls it only when the access token is
 * expired or close to expiry.
 */
#include "provider/token.hpp"

#include "codex/jwt.hpp"
#include "provider/http_client.hpp"
#include "provider/provider_config.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

#include <fmt/format.h>

#include <optional>

namespace ovik::provider {

Tokens refresh_access_token(const std::string& refresh_token, const std::string& id_token)
{
    http::Client client = http::client();
    http::Response res = http::send_with_context("Token 刷新请求失败", "读取 Token 刷新响应失败", [&] {
        return client.post_form(
            token_endpoint(),
            {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"client_id", kClientId}});
    });
    // Any 4xx status throws RefreshRejected, which the caller can tell apart from other failures;
    // every other non-success status fails plainly.
    if (res.status >= 400 && res.status < 500)
        throw RefreshRejected(
            fmt::format("Token 刷新失败: status={}, body_len={}", http::status_text(res.status), res.body.size()));
    if (!res.ok()) fail("Token 刷新失败: status={}, body_len={}", http::status_text(res.status), res.body.size());
    nlohmann::json body = with_context("解析 Token 刷新响应失败", [&] { return parse_json(res.body); });

    auto access_token = string_member(body, "access_token");
    if (!access_token) fail("Token 刷新响应缺少 access_token");
    Tokens tokens;
    // A reply without id_token or refresh_token keeps the one passed in, so a server that does not
    // rotate them leaves the stored values in use.
    tokens.id_token = string_member(body, "id_token").value_or(id_token);
    tokens.access_token = *access_token;
    tokens.refresh_token = string_member(body, "refresh_token").value_or(refresh_token);
    return tokens;
}

void refresh_account(Store& store, std::string_view account)
{
    const Account* found = store.find_account(account);
    if (!found) fail("账号不存在: {}", account);
    if (found->auth_mode == AuthMode::ApiKey) fail("API Key 账号不支持 token refresh: {}", account);
    if (!found->tokens) fail("OAuth 账号缺少 tokens: {}", account);
    if (!found->tokens->refresh_token) fail("OAuth 账号缺少 refresh_token，需要重新登录: {}", account);
    // The id and tokens are copied before the network call, and afterwards the account is looked
    // up again by id rather than through `found`.
    const std::string id = found->id;
    const Tokens stored = *found->tokens;
    const int64_t now = clock::now_seconds();
    // Within kRejectedRefreshQuietSeconds of a rejection the call fails without sending a request:
    // a rejection at 1000 with now at 1030 reports 30 seconds. A stored time later than now does
    // not block.
    if (found->requires_reauth && found->refresh_rejected_at && now >= *found->refresh_rejected_at &&
        now - *found->refresh_rejected_at < kRejectedRefreshQuietSeconds)
        fail("Token 刷新失败: refresh token 在 {} 秒前已被拒绝，需要重新登录: {}", now - *found->refresh_rejected_at,
             account);

    Tokens fresh;
    try {
        fresh = refresh_access_token(*stored.refresh_token, stored.id_token);
    } catch (const Error& e) {
        // The kept tokens may still work after a passing outage; the marks make
        // the account show up as needing a new login until a refresh succeeds.
        if (Account* acct = store.account_by_id_mut(id)) {
            // Only a RefreshRejected records the rejection time. Every other Error still marks the
            // account for a new login and clears its plan, ids and quota before being rethrown.
            if (dynamic_cast<const RefreshRejected*>(&e)) acct->refresh_rejected_at = now;
            acct->requires_reauth = true;
            acct->plan_type.reset();
            acct->account_id.reset();
            acct->organization_id.reset();
            acct->quota.reset();
            acct->updated_at = clock::now_seconds();
        }
        throw;
    }

    std::optional<codex::OpenAiAuth> claim;
    try {
        // The new ID token's claim replaces the plan and ids only when it decodes; otherwise the
        // old values stay.
        claim = codex::decode_payload(fresh.id_token).auth;
    } catch (const Error&) {
        // An undecodable ID token simply carries no claim.
    }
    Account* acct = store.account_by_id_mut(id);
    if (!acct) fail("账号不存在: {}", account);
    acct->tokens = std::move(fresh);
    acct->requires_reauth = false;
    acct->refresh_rejected_at.reset();
    acct->updated_at = clock::now_seconds();
    if (claim) {
        acct->plan_type = claim->chatgpt_plan_type;
        acct->account_id = claim->account_id;
        acct->organization_id = claim->organization_id;
    }
}

bool refresh_account_if_needed(Store& store, std::string_view account)
{
    const Account* found = store.find_account(account);
    if (!found) fail("账号不存在: {}", account);
    // API-key accounts return false here, while refresh_account fails for them. A refresh runs
    // only when the access token expires within kRefreshMarginSeconds, and any refresh error
    // propagates.
    if (found->auth_mode == AuthMode::ApiKey) return false;
    if (!found->tokens) fail("OAuth 账号缺少 tokens: {}", account);
    if (!codex::token_expired(found->tokens->access_token, kRefreshMarginSeconds)) return false;
    refresh_account(store, account);
    return true;
}

}  // namespace ovik::provider
