// The pieces of the browser login (OAuth authorization code with PKCE, S256): the
// authorization URL, the loopback callback on 127.0.0.1 or a pasted callback URL in
// manual mode, and the token exchange. Every wait is bounded.
#pragma once

#include "store/records.hpp"

#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>

namespace ovik::platform {
class LoopbackListener;
}

namespace ovik::provider {

// How long the loopback callback is awaited.
inline constexpr auto kCallbackTimeout = std::chrono::seconds(300);

// Writes to standard output and flushes, so a prompt is seen before a wait.
void print_flushed(const std::string& text);

// 32 random bytes as base64url without padding (43 characters).
std::string random_base64url_token();
// base64url (no padding) of SHA-256 over the verifier's bytes.
std::string code_challenge(const std::string& verifier);
// "http://localhost:{port}/auth/callback".
std::string redirect_uri(uint16_t port);
std::string build_auth_url(const std::string& redirect_uri, const std::string& code_challenge,
                           const std::string& state);

// The code of the first request that carries a request line, waiting at most
// 300 seconds. Throws "绑定 OAuth 回调端口失败: 127.0.0.1:{}" at once when the
// port cannot be bound, "OAuth 回调等待超时" when nothing usable arrives.
std::string wait_for_callback(const std::string& state, uint16_t port);
// The listener alone (127.0.0.1 only), with the bind failure message above.
std::unique_ptr<platform::LoopbackListener> bind_callback_listener(uint16_t port);
// The same on a bound listener with any deadline.
std::string serve_callback(platform::LoopbackListener& listener, const std::string& state, uint16_t port,
                           std::chrono::steady_clock::time_point deadline);
// The exact reply the browser gets: 200 with the success page or 400 with the rejection page.
std::string callback_reply(bool accepted);

// Prompts on standard output, reads one line from `in`.
std::string read_manual_callback_code(const std::string& state, uint16_t port, std::istream& in);
std::string read_manual_callback_code(const std::string& state, uint16_t port);

// Accepts a full callback URL, a path, or a bare query (leading "?" optional);
// checks the path and the state before the code.
std::string parse_callback_code(const std::string& input, const std::string& expected_state, uint16_t port);

// POSTs the authorization-code grant to the token endpoint.
Tokens exchange_code_for_token(const std::string& code, const std::string& code_verifier, uint16_t port);

}  // namespace ovik::provider
