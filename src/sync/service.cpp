#include "sync/service.hpp"

#include "store/store.hpp"
#include "sync/password_hash.hpp"
#include "sync/server_store.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

namespace fs = std::filesystem;

namespace ovik::sync {

namespace {

using json = nlohmann::json;

// A refusal with its status and plain-text message; the server keeps serving.
struct ApiError {
    int status;
    std::string message;
    std::vector<std::pair<std::string, std::string>> headers = {};
};

// What the routes accept; anything else on a known path is 405.
struct Route {
    const char* path;
    const char* allow;
    bool get;
    bool post;
    bool put;
};

constexpr Route kRoutes[] = {
    {"/health", "GET, HEAD", true, false, false},
    {"/v1/login", "POST", false, true, false},
    {"/v1/state", "GET, HEAD, PUT", true, false, true},
};

const Route* find_route(std::string_view path)
{
    for (const Route& r : kRoutes)
        if (path == r.path) return &r;
    return nullptr;
}

bool route_allows(const Route& r, std::string_view method)
{
    if (method == "GET" || method == "HEAD") return r.get;
    if (method == "POST") return r.post;
    if (method == "PUT") return r.put;
    return false;
}

// nlohmann's messages begin with "[json.exception.x.y] "; the rest is the useful
// part, without the request text it quotes (it may hold a password).
std::string json_error_text(const std::exception& e)
{
    auto* parse_error = dynamic_cast<const json::exception*>(&e);
    std::string message = parse_error ? json_error_message(*parse_error) : std::string(e.what());
    std::string_view what = message;
    if (!what.empty() && what.front() == '[') {
        size_t end = what.find("] ");
        if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

// Deeply nested input is refused while parsing rather than risking the stack later.
constexpr int kMaxJsonDepth = 64;

// The body as JSON, then as the handler's request type; a 400 or 422 otherwise.
template <typename T, typename F>
T decode_body(const std::string& body, F decode)
{
    json value;
    try {
        json::parser_callback_t limit_depth = [](int depth, json::parse_event_t, json&) {
            if (depth > kMaxJsonDepth) throw std::runtime_error("nesting deeper than 64 levels");
            return true;
        };
        value = json::parse(body, limit_depth);
    } catch (const std::exception& e) {
        throw ApiError{400, "Failed to parse the request body as JSON: " + json_error_text(e)};
    }
    try {
        return decode(value);
    } catch (const Error& e) {
        throw ApiError{422, "Failed to deserialize the JSON body into the target type: " + e.message()};
    }
}

std::string revision_text(const std::optional<uint64_t>& revision)
{
    return revision ? std::to_string(*revision) : "none";
}

// Visible ASCII, space and tab: what an Authorization value may hold. Any
// other byte, a NUL included, makes the whole value unusable.
bool is_header_text(std::string_view value)
{
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
    return true;
}

}  // namespace

Body body_of(std::string text)
{
    return std::make_shared<const std::string>(std::move(text));
}

Reply text_reply(int status, std::string message, bool close)
{
    return Reply{status, body_of(std::move(message)), kTextType, {}, close};
}

std::optional<Reply> refuse_early(std::string_view path, std::string_view method,
                                  std::optional<long long> content_length, bool carries_body)
{
    const Route* route = find_route(path);
    if (!route) return text_reply(404, "Not Found", carries_body);
    if (!route_allows(*route, method)) {
        Reply r = text_reply(405, "Method Not Allowed", carries_body);
        r.headers.emplace_back("Allow", route->allow);
        return r;
    }
    if (content_length && *content_length < 0) return text_reply(400, "Invalid Content-Length", true);
    // Refused before a byte of the body is read; the connection then ends.
    if (content_length && *content_length > static_cast<long long>(kMaxBodyBytes))
        return text_reply(413, "Payload Too Large: the request body exceeds 16 MiB", true);
    return std::nullopt;
}

Service::Service(std::unique_ptr<ServerBackend> backend, LogSink log)
    : backend_(std::move(backend)), log_(std::move(log)), verifier_(kVerifyThreads, kMaxWaitingLogins)
{
}

template <typename... Args>
void Service::log(fmt::format_string<Args...> f, Args&&... args) const
{
    log_(fmt::format(f, std::forward<Args>(args)...) + "\n");
}

// Runs one handler and turns its outcome into the reply.
template <typename F>
Reply Service::respond(F handler)
{
    try {
        auto result = handler();
        if constexpr (std::is_same_v<decltype(result), Reply>) return result;
        else return Reply{200, std::move(result), kJsonType, {}};
    } catch (const ApiError& e) {
        return Reply{e.status, body_of(e.message), kTextType, e.headers};
    } catch (const Error& e) {
        log("server error: {}", e.one_line());
        // Nothing was committed: the client may try again once the database is back.
        if (backend_->unreachable()) {
            Reply r = text_reply(503, "数据库暂时不可用，请稍后再试");
            r.headers.emplace_back("Retry-After", "1");
            return r;
        }
        return text_reply(500, e.message());
    } catch (const std::exception& e) {
        log("server error: {}", e.what());
        return text_reply(500, e.what());
    }
}

Reply Service::get(std::string_view path, std::optional<std::string_view> authorization, bool zstd)
{
    if (path == "/health") {
        log("health check");
        return text_reply(200, "ok");
    }
    return respond([&] { return get_state(authorization, zstd); });
}

void Service::login(const std::string& body, const std::string& address, std::function<void(Reply)> done)
{
    std::string username;
    std::string password;
    Reply refused = respond([&] {
        auto request = decode_body<LoginRequest>(body, login_request_from_json);
        username = admit_login(request.username, address);
        password = std::move(request.password);
        return Reply{};
    });
    if (username.empty()) return done(std::move(refused));
    auto check = [this, username, password = std::move(password), address, done] {
        done(respond([&] { return login_user(username, password, address); }));
    };
    if (verifier_.try_submit(std::move(check))) return;
    log("sync login refused: username={}, reason=busy", username);
    Reply busy = text_reply(503, "登录请求过多，请稍后再试");
    busy.headers.emplace_back("Retry-After", "1");
    done(std::move(busy));
}

Reply Service::put_state(std::optional<std::string_view> authorization, const std::string& body)
{
    return respond([&] {
        auto request = decode_body<PutStateRequest>(body, put_state_request_from_json);
        return push_state(authorization, std::move(request));
    });
}

// The normalized name, when the login limits let this attempt go on.
std::string Service::admit_login(const std::string& raw_username, const std::string& address)
{
    std::string username;
    try {
        username = normalize_username(raw_username);
    } catch (const Error& e) {
        throw ApiError{400, e.message()};
    }
    if (auto wait = backend_->login_retry_after(username, address)) {
        log("sync login refused: username={}, reason=too_many_failures", username);
        throw ApiError{429, "登录失败次数过多，请稍后再试", {{"Retry-After", std::to_string(*wait)}}};
    }
    return username;
}

Body Service::login_user(const std::string& username, const std::string& password, const std::string& address)
{
    std::optional<ServerUser> user = backend_->find_user(username);
    if (!user || !password_matches(*user, password)) {
        // Every failure costs one Argon2id computation, so the reply time tells no names apart.
        if (!user || user->password_method.empty()) spend_hashing_time(password);
        backend_->login_failed(username, address);
        log("sync login failed: username={}, reason={}", username, user ? "password_mismatch" : "user_not_found");
        throw ApiError{401, "用户名或密码错误"};
    }
    if (password_needs_upgrade(*user)) {
        ServerUser upgraded = *user;
        set_password(upgraded, password);
        // Reset while the password was checked: that check no longer holds.
        if (!backend_->replace_user(*user, upgraded)) {
            log("sync login failed: username={}, reason=password_changed", username);
            throw ApiError{401, "用户名或密码错误"};
        }
        log("sync password rehashed: username={}, method={}", username, kArgon2idMethod);
    }
    std::string token = random_token();
    backend_->add_session({username, hash_token(token), clock::now_seconds()});
    backend_->login_succeeded(username, address);
    log("sync login ok: username={}", username);
    return body_of(login_response_to_json(token).dump());
}

// The document as JSON, compressed with zstd when the client takes it:
// most of a reply's cost is copying its bytes, and tokens compress well.
Reply Service::get_state(std::optional<std::string_view> authorization, bool zstd)
{
    std::string username = authorize(authorization);
    auto doc = backend_->state(username);
    log("sync pull: username={}, revision={}, accounts={}", username, doc->state.revision, doc->state.accounts.size());
    Reply reply{200, Body(doc, &doc->json), kJsonType, {{"Vary", "Accept-Encoding"}}};
    if (zstd && !doc->json_zstd().empty()) {
        reply.body = Body(doc, &doc->json_zstd());
        reply.headers.emplace_back("Content-Encoding", "zstd");
    }
    return reply;
}

Body Service::push_state(std::optional<std::string_view> authorization, PutStateRequest request)
{
    std::string username = authorize(authorization);
    uint64_t revision = 0;
    size_t count = request.state.accounts.size();
    auto saved = backend_->update_state(username, [&](const AccountSyncState& current) {
        revision = current.revision;
        bool accepted = request.force || request.expected_revision == revision;
        if (!accepted) {
            std::string expected = revision_text(request.expected_revision);
            log("sync push rejected: username={}, expected={}, current={}", username, expected, revision);
            throw ApiError{409, fmt::format("revision mismatch: expected={}, current={}", expected, revision)};
        }
        AccountSyncState next;
        next.revision = revision + 1;
        next.updated_at = clock::now_seconds();
        next.accounts = request.state.accounts;
        // Removals only accumulate: a client of an older version sends none, and a
        // forced push must not undo another machine's removal.
        next.removals = merge_removals(current.removals.value_or(std::vector<Removal>{}),
                                       request.state.removals.value_or(std::vector<Removal>{}), next.updated_at);
        return next;
    });
    log("sync push: username={}, old_revision={}, new_revision={}, accounts={}, force={}", username, revision,
        revision + 1, count, request.force);
    return Body(saved, &saved->json);
}

// The caller's username from the bearer token; never logs the header or the token.
std::string Service::authorize(std::optional<std::string_view> value)
{
    if (!value || !is_header_text(*value)) {
        log("auth failed: reason=missing_authorization_header");
        throw ApiError{401, "缺少 Authorization header"};
    }
    constexpr std::string_view prefix = "Bearer ";
    if (!value->starts_with(prefix)) {
        log("auth failed: reason=invalid_authorization_format");
        throw ApiError{401, "Authorization 格式无效"};
    }
    std::string hash = hash_token(text::trim(value->substr(prefix.size())));
    std::optional<std::string> username = backend_->user_of_token(hash);
    if (!username) {
        log("auth failed: reason=invalid_token");
        throw ApiError{401, "Token 无效"};
    }
    return *username;
}

}  // namespace ovik::sync
