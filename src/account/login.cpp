/*
 * Runs the browser login: a PKCE verifier with its challenge and a random state go into the
 * authorization URL printed for the user. The code comes back either typed in by hand or through a
 * listener bound on port, which waits until kCallbackTimeout has passed. The code and verifier are
 * then exchanged for tokens, and upsert_oauth_tokens saves the account.
 */
#include "account/login.hpp"

#include "account/registry.hpp"
#include "platform/socket.hpp"
#include "provider/oauth.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

namespace ovik::account {

using namespace provider;

void login_oauth(const platform::Context& ctx, uint16_t port, bool manual, bool switch_to,
                 const std::optional<std::string>& alias)
{
    std::string verifier = random_base64url_token();
    std::string challenge = code_challenge(verifier);
    std::string state = random_base64url_token();
    std::string redirect = redirect_uri(port);
    std::string url = build_auth_url(redirect, challenge, state);

    print_flushed(fmt::format("请打开以下 URL 完成 Codex OAuth 登录：\n{}\n\n", url));
    std::string code;
    if (manual) {
        code = read_manual_callback_code(state, port);
    } else {
        // Bound before the waiting line, so whoever reads it can connect at once.
        auto listener = bind_callback_listener(port);
        auto deadline = std::chrono::steady_clock::now() + kCallbackTimeout;
        print_flushed(fmt::format("等待浏览器回调: {}\n", redirect));
        code = serve_callback(*listener, state, port, deadline);
    }
    Tokens tokens = exchange_code_for_token(code, verifier, port);
    Account account = upsert_oauth_tokens(ctx.home, tokens, std::nullopt, switch_to, alias);
    // The e-mail is escaped so that control characters in it do not reach the terminal; the id is
    // printed as it is.
    std::fputs(fmt::format("OAuth 登录完成: {} ({})\n", text::escape_control(account.email), account.id).c_str(),
               ctx.out);
}

}  // namespace ovik::account
