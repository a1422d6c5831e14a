/*
 * Builds the browser login for an OAuth authorization-code grant with PKCE and turns its callback
 * into tokens. The caller makes a verifier and a state with random_base64url_token and sends the
 * user to build_auth_url with code_challenge of that verifier. It then gets the code either from
 * serve_callback on a loopback listener or from a pasted line through read_manual_callback_code.
 * Both paths end in parse_callback_code, which checks the path and then the state.
 * exchange_code_for_token posts the code with the same verifier and the redirect URI for the same
 * port, which must match the one in the authorization URL.
 */
#include "provider/oauth.hpp"

#include "platform/random.hpp"
#include "platform/socket.hpp"
#include "provider/http_client.hpp"
#include "provider/provider_config.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

namespace ovik::provider {

namespace {

// The size passed to the single read of each callback connection; only what that one read returns
// is parsed.
constexpr size_t kReadBuffer = 8192;
// Browsers open spare connections that may never send anything; the oldest
// idle ones are dropped beyond this many so they cannot exhaust descriptors.
constexpr size_t kMaxIdleConnections = 32;

constexpr const char* kScope = "openid profile email offline_access";
constexpr const char* kOriginator = "codex_vscode";

// Value of one hexadecimal digit in either case, or -1 for any other character, which is how
// form_decode rejects a malformed escape.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded decoding of one name or value: "+" is a
// space, "%XX" a byte, a malformed escape stays as it is.
std::string form_decode(std::string_view s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            // The escape is taken only when both following characters exist and are hex digits:
            // "%41" gives "A", while "%zz", or "%4" at the end, is copied literally.
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    // A decoded escape can produce any byte, so the result goes through text::to_valid_utf8 before
    // it is compared or returned.
    return text::to_valid_utf8(out);
}

// Path and query as libcurl reports them; either one is empty when the URL has none.
struct UrlParts {
    std::string path;
    std::string query;
};

UrlParts parse_url(const std::string& url)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u) throw Error("out of memory");
    // CURLU_ALLOW_SPACE lets a pasted URL that contains spaces parse instead of being rejected;
    // any other parse error throws with libcurl's message.
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_ALLOW_SPACE);
    if (rc != CURLUE_OK) throw Error(curl_url_strerror(rc));
    auto part = [&](CURLUPart which) {
        char* value = nullptr;
        std::string out;
        // A missing part either returns an error or leaves value null, and both give an empty
        // string; curl_free of a null pointer does nothing.
        if (curl_url_get(u.get(), which, &value, 0) == CURLUE_OK && value) out = value;
        curl_free(value);
        return out;
    };
    return {part(CURLUPART_PATH), part(CURLUPART_QUERY)};
}

// The request target of the first line ("GET /auth/callback?... HTTP/1.1"),
// or nothing when the line has fewer than two fields.
std::optional<std::string> request_target(const std::string& bytes)
{
    // The raw bytes are made valid UTF-8 first. Only the text before the first newline counts,
    // with a trailing carriage return removed.
    std::string text = text::to_valid_utf8(bytes);
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // Runs of whitespace separate fields, so "GET  /auth/callback?code=x HTTP/1.1" yields
    // "/auth/callback?code=x". A line with only a method, or empty bytes, gives nothing.
    if (fields.size() < 2) return std::nullopt;
    return fields[1];
}

}  // namespace

void print_flushed(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

std::string random_base64url_token()
{
    return crypto::base64url_encode(platform::random_bytes(32));
}

std::string code_challenge(const std::string& verifier)
{
    return crypto::base64url_encode(crypto::sha256(verifier));
}

std::string redirect_uri(uint16_t port)
{
    return fmt::format("http://localhost:{}/auth/callback", port);
}

// Only the redirect URI, scope and originator are URL-encoded. The challenge and state are
// inserted as given, which works for base64url text because its alphabet needs no escaping.
std::string build_auth_url(const std::string& redirect_uri, const std::string& code_challenge, const std::string& state)
{
    return fmt::format(
        "{}?response_type=code&client_id={}&redirect_uri={}&scope={}&code_challenge={}"
        "&code_challenge_method=S256&id_token_add_organizations=true&codex_cli_simplified_flow=true"
        "&state={}&originator={}",
        authorize_endpoint(), kClientId, http::url_encode(redirect_uri), http::url_encode(kScope), code_challenge,
        state, http::url_encode(kOriginator));
}

std::string callback_reply(bool accepted)
{
    const char* status = accepted ? "200 OK" : "400 Bad Request";
    std::string body = accepted ? "Codex OAuth 登录完成，可以关闭此页面。"
                                : "Codex OAuth 回调无效，请回到终端查看错误。";
    // Content-Length counts the UTF-8 bytes of the body, not its characters, and Connection: close
    // ends the exchange after this one reply.
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        status, body.size(), body);
}

std::string parse_callback_code(const std::string& input, const std::string& expected_state, uint16_t port)
{
    std::string trimmed = text::trim(input);
    std::string url;
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) {
        url = trimmed;
    } else if (trimmed.starts_with("/")) {
        url = fmt::format("http://localhost:{}{}", port, trimmed);
    } else {
        size_t skip = trimmed.find_first_not_of('?');
        url = fmt::format("http://localhost:{}/auth/callback?{}", port,
                          skip == std::string::npos ? std::string() : trimmed.substr(skip));
    }
    UrlParts parts = with_context("回调 URL 格式无效", [&] { return parse_url(url); });
    // The path must match exactly, so a trailing slash or any other path fails even with a valid
    // code.
    if (parts.path != "/auth/callback") fail("回调路径无效: {}", parts.path);

    std::optional<std::string> code;
    std::optional<std::string> state;
    std::string_view query = parts.query;
    // Pairs are split on '&' and empty pairs are skipped. A name without '=' gets an empty value,
    // and when code or state appears twice the last one wins.
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        std::string name = form_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        if (name == "code") code = std::move(value);
        else if (name == "state") state = std::move(value);
    }
    // The state is checked first, in constant time, so empty input fails here with the state
    // message rather than the missing-code one. A code of only whitespace counts as missing, but a
    // valid code is returned untrimmed.
    if (!state || !crypto::constant_time_equal(*state, expected_state)) fail("OAuth state 不匹配");
    if (!code || text::trim(*code).empty()) fail("回调 URL 缺少 code");
    return *code;
}

std::string serve_callback(platform::LoopbackListener& listener, const std::string& state, uint16_t port,
                           std::chrono::steady_clock::time_point deadline)
{
    // Connections accepted but not read yet: a request is taken from whichever
    // connection sends first, so an idle spare connection cannot stall the
    // real callback. Each connection gets exactly one read.
    std::deque<platform::TcpConnection> idle;
    for (;;) {
        // Index 0 of the wait set is always the listener and index k > 0 is idle[k-1], so a ready
        // index maps back into `idle` by subtracting one.
        std::vector<platform::SocketHandle> handles{listener.handle()};
        for (const auto& c : idle) handles.push_back(c.handle());
        std::vector<size_t> ready = platform::wait_readable(handles, deadline);
        // An empty ready list means the deadline passed. Every round waits against the same
        // absolute deadline, so traffic never extends it.
        if (ready.empty()) fail("OAuth 回调等待超时");

        // At most one connection per round, while the indices still match `idle`.
        auto first = std::find_if(ready.begin(), ready.end(), [](size_t i) { return i > 0; });
        if (first != ready.end()) {
            auto it = idle.begin() + static_cast<std::ptrdiff_t>(*first - 1);
            platform::TcpConnection conn = std::move(*it);
            idle.erase(it);
            // The connection leaves `idle` before it is read, so it can never be read a second
            // time and it ends with `conn`.
            std::string bytes = with_context("读取 OAuth 回调失败", [&] { return conn.read_once(kReadBuffer); });
            // Without a request line the connection is closed without a reply.
            if (std::optional<std::string> target = request_target(bytes)) {
                try {
                    std::string code = parse_callback_code(*target, state, port);
                    conn.write_all(callback_reply(true));
                    return code;
                } catch (const Error&) {
                    conn.write_all(callback_reply(false));
                    throw;
                }
            }
        }
        // A ready listener means pending connections. accept repeats until it reports none, and
        // each new connection joins the back of `idle`; once there are more than
        // kMaxIdleConnections, the oldest is dropped.
        if (ready.front() == 0) {
            platform::TcpConnection conn(-1);
            while (with_context("接收 OAuth 回调失败", [&] { return listener.accept(conn); })) {
                idle.push_back(std::move(conn));
                if (idle.size() > kMaxIdleConnections) idle.pop_front();
            }
        }
    }
}

std::unique_ptr<platform::LoopbackListener> bind_callback_listener(uint16_t port)
{
    return with_context(fmt::format("绑定 OAuth 回调端口失败: 127.0.0.1:{}", port),
                        [&] { return std::make_unique<platform::LoopbackListener>(port); });
}

std::string wait_for_callback(const std::string& state, uint16_t port)
{
    // The listener is destroyed when this call returns or throws, whether the wait ends with a
    // code, a timeout or an error.
    auto listener = bind_callback_listener(port);
    return serve_callback(*listener, state, port, std::chrono::steady_clock::now() + kCallbackTimeout);
}

std::string read_manual_callback_code(const std::string& state, uint16_t port, std::istream& in)
{
    print_flushed("请粘贴完整回调 URL 或 ?code=...&state=...：");
    std::string line;
    // End of input without a stream error leaves `line` empty, which parse_callback_code then
    // rejects for the missing state. Only a bad stream is reported as a read failure.
    if (!std::getline(in, line) && in.bad()) throw Error("stream error").context("读取回调 URL 失败");
    return parse_callback_code(line, state, port);
}

std::string read_manual_callback_code(const std::string& state, uint16_t port)
{
    return read_manual_callback_code(state, port, std::cin);
}

Tokens exchange_code_for_token(const std::string& code, const std::string& code_verifier, uint16_t port)
{
    http::Client client = http::client();
    http::Response res = http::send_with_context("Token 交换请求失败", "读取 Token 交换响应失败", [&] {
        return client.post_form(token_endpoint(), {{"grant_type", "authorization_code"},
                                                   {"code", code},
                                                   {"redirect_uri", redirect_uri(port)},
                                                   {"client_id", kClientId},
                                                   {"code_verifier", code_verifier}});
    });
    // Any non-success status fails with the status text and only the body's length, which keeps
    // the body's content out of the message.
    if (!res.ok()) fail("Token 交换失败: status={}, body_len={}", http::status_text(res.status), res.body.size());
    nlohmann::json body = with_context("解析 Token 交换响应失败", [&] { return parse_json(res.body); });
    auto id_token = string_member(body, "id_token");
    if (!id_token) fail("Token 响应缺少 id_token");
    auto access_token = string_member(body, "access_token");
    if (!access_token) fail("Token 响应缺少 access_token");
    // id_token and access_token are required; refresh_token may be absent and then stays empty.
    return Tokens{*id_token, *access_token, string_member(body, "refresh_token")};
}

}  // namespace ovik::provider
