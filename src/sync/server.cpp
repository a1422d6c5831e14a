#include "sync/server.hpp"

#include "provider/http_client.hpp"

#include "platform/net.hpp"
#include "store/paths.hpp"
#include "sync/server_store.hpp"
#include "sync/wire.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace ovik::sync {

namespace {

using json = nlohmann::json;
using HandlerResponse = httplib::Server::HandlerResponse;

constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kJsonType = "application/json";

// A refusal with its status and plain-text message; the server keeps serving.
struct ApiError {
    int status;
    std::string message;
};

void log_to_stderr(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stderr);
}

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

const Route* find_route(const std::string& path)
{
    for (const Route& r : kRoutes)
        if (path == r.path) return &r;
    return nullptr;
}

bool route_allows(const Route& r, const std::string& method)
{
    if (method == "GET" || method == "HEAD") return r.get;
    if (method == "POST") return r.post;
    if (method == "PUT") return r.put;
    return false;
}

// The Content-Length value; nothing when absent, -1 when it is not a number.
// Lengths beyond 18 digits are simply huge.
std::optional<long long> content_length(const httplib::Request& req)
{
    if (!req.has_header("Content-Length")) return std::nullopt;
    std::string v = text::trim(req.get_header_value("Content-Length"));
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return -1;
    return v.size() > 18 ? std::numeric_limits<long long>::max() : std::stoll(v);
}

bool carries_body(const httplib::Request& req)
{
    auto length = content_length(req);
    return req.has_header("Transfer-Encoding") || (length && *length != 0);
}

// Sets the reply. With `close` the connection ends after it: httplib keeps
// every connection open otherwise, and a body it has not read would then be
// parsed as the next request. A content provider that reports failure after
// writing the whole body is the one way httplib offers to end a connection.
void reply(httplib::Response& res, int status, std::string body, const char* type, bool close = false)
{
    res.status = status;
    if (!close) {
        res.set_content(std::move(body), type);
        return;
    }
    res.set_header("Connection", "close");
    auto shared = std::make_shared<std::string>(std::move(body));
    res.set_content_provider(shared->size(), type,
                             [shared](size_t offset, size_t length, httplib::DataSink& sink) {
                                 sink.write(shared->data() + offset, length);
                                 return false;
                             });
}

void refuse(httplib::Response& res, int status, const std::string& message, bool close = false)
{
    reply(res, status, message, kTextType, close);
}

// application/json or any application/<x>+json; parameters such as charset are ignored.
bool is_json_content_type(const httplib::Request& req)
{
    std::string v = req.get_header_value("Content-Type");
    v = text::ascii_lower(text::trim(v.substr(0, v.find(';'))));
    if (v == "application/json") return true;
    return v.rfind("application/", 0) == 0 && v.size() > 17 && v.ends_with("+json");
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

// The request's JSON body, or nothing after a 415, 413 or 400 reply.
std::optional<json> json_body(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader)
{
    if (!is_json_content_type(req)) {
        refuse(res, 415, "Expected request with `Content-Type: application/json`", carries_body(req));
        return std::nullopt;
    }
    std::string body;
    // Without a length or chunked encoding an HTTP/1.1 request has no body;
    // httplib would wait for the connection to close instead.
    if (carries_body(req)) {
        bool too_large = false;
        bool complete = reader([&](const char* data, size_t n) {
            if (body.size() + n > kMaxBodyBytes) {
                too_large = true;
                return false;
            }
            body.append(data, n);
            return true;
        });
        if (too_large) {
            refuse(res, 413, "Payload Too Large: the request body exceeds 16 MiB", true);
            return std::nullopt;
        }
        if (!complete) {
            refuse(res, 400, "Failed to read the request body", true);
            return std::nullopt;
        }
    }
    try {
        json::parser_callback_t limit_depth = [](int depth, json::parse_event_t, json&) {
            if (depth > kMaxJsonDepth) throw std::runtime_error("nesting deeper than 64 levels");
            return true;
        };
        return json::parse(body, limit_depth);
    } catch (const std::exception& e) {
        refuse(res, 400, "Failed to parse the request body as JSON: " + json_error_text(e));
        return std::nullopt;
    }
}

// Decodes a typed request, or replies 422 and gives nothing.
template <typename T, typename F>
std::optional<T> typed_body(const json& body, httplib::Response& res, F decode)
{
    try {
        return decode(body);
    } catch (const Error& e) {
        refuse(res, 422, "Failed to deserialize the JSON body into the target type: " + e.message());
        return std::nullopt;
    }
}

std::string chain_text(const Error& e)
{
    std::string out;
    for (const std::string& m : e.chain()) out += (out.empty() ? "" : ": ") + m;
    return out;
}

std::string revision_text(const std::optional<uint64_t>& revision)
{
    return revision ? fmt::format("Some({})", *revision) : "None";
}

// Visible ASCII, space and tab: what an Authorization value may hold.
bool is_header_text(std::string_view value)
{
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
    return true;
}

// The handlers proper and what they share: the data directory and the one lock.
class Service {
public:
    Service(fs::path data_dir, LogSink log) : data_dir_(std::move(data_dir)), log_(std::move(log)) {}

    template <typename... Args>
    void log(fmt::format_string<Args...> f, Args&&... args) const
    {
        log_(fmt::format(f, std::forward<Args>(args)...) + "\n");
    }

    // Runs one locked handler and turns its outcome into the reply.
    template <typename F>
    void respond(httplib::Response& res, bool close, F handler)
    {
        try {
            std::lock_guard lock(mutex_);
            reply(res, 200, handler(), kJsonType, close);
        } catch (const ApiError& e) {
            refuse(res, e.status, e.message, close);
        } catch (const Error& e) {
            log("server error: {}", chain_text(e));
            refuse(res, 500, e.message(), close);
        } catch (const std::exception& e) {
            log("server error: {}", e.what());
            refuse(res, 500, e.what(), close);
        }
    }

    std::string login(const LoginRequest& request)
    {
        platform::ExclusiveFileLock guard = lock_server_store(data_dir_);
        ServerConfig store = load_server_store(data_dir_);
        std::string username;
        try {
            username = normalize_username(request.username);
        } catch (const Error& e) {
            throw ApiError{400, e.message()};
        }
        auto user = std::find_if(store.users.begin(), store.users.end(),
                                 [&](const ServerUser& u) { return u.username == username; });
        if (user == store.users.end()) {
            // Hash anyway, so the reply time does not tell which names exist.
            (void)hash_secret("", request.password);
            log("sync login failed: username={}, reason=user_not_found", username);
            throw ApiError{401, "用户名或密码错误"};
        }
        if (!password_matches(*user, request.password)) {
            log("sync login failed: username={}, reason=password_mismatch", username);
            throw ApiError{401, "用户名或密码错误"};
        }
        std::string token = random_token();
        store.sessions.push_back({username, hash_token(token), clock::now_seconds()});
        save_server_store(data_dir_, store);
        ensure_user_state(data_dir_, username);
        log("sync login ok: username={}", username);
        return login_response_to_json(token).dump();
    }

    std::string get_state(const httplib::Request& req)
    {
        ServerConfig store = load_server_store(data_dir_);
        std::string username = authorize(store, req);
        AccountSyncState state = load_user_state(data_dir_, username);
        log("sync pull: username={}, revision={}, accounts={}", username, state.revision, state.accounts.size());
        return sync_state_to_json(state).dump();
    }

    std::string put_state(const httplib::Request& req, PutStateRequest request)
    {
        ServerConfig store = load_server_store(data_dir_);
        std::string username = authorize(store, req);
        AccountSyncState current = load_user_state(data_dir_, username);
        bool accepted = request.force || request.expected_revision == current.revision;
        if (!accepted) {
            std::string expected = revision_text(request.expected_revision);
            log("sync push rejected: username={}, expected={}, current={}", username, expected, current.revision);
            throw ApiError{409, fmt::format("revision mismatch: expected={}, current={}", expected, current.revision)};
        }
        AccountSyncState next;
        next.revision = current.revision + 1;
        next.updated_at = clock::now_seconds();
        next.accounts = std::move(request.state.accounts);
        save_user_state(data_dir_, username, next);
        log("sync push: username={}, old_revision={}, new_revision={}, accounts={}, force={}", username,
            current.revision, next.revision, next.accounts.size(), request.force);
        return sync_state_to_json(next).dump();
    }

    void health() const { log("health check"); }

private:
    // The caller's username from the bearer token; never logs the header or the token.
    std::string authorize(const ServerConfig& store, const httplib::Request& req) const
    {
        if (!req.has_header("Authorization") || !is_header_text(req.get_header_value("Authorization"))) {
            log("auth failed: reason=missing_authorization_header");
            throw ApiError{401, "缺少 Authorization header"};
        }
        std::string value = req.get_header_value("Authorization");
        constexpr std::string_view prefix = "Bearer ";
        if (!value.starts_with(prefix)) {
            log("auth failed: reason=invalid_authorization_format");
            throw ApiError{401, "Authorization 格式无效"};
        }
        std::string hash = hash_token(text::trim(std::string_view(value).substr(prefix.size())));
        const ServerSession* found = nullptr;
        for (const ServerSession& s : store.sessions)
            if (crypto::constant_time_equal(s.token_hash, hash) && !found) found = &s;
        if (!found) {
            log("auth failed: reason=invalid_token");
            throw ApiError{401, "Token 无效"};
        }
        return found->username;
    }

    fs::path data_dir_;
    LogSink log_;
    std::mutex mutex_;
};

// Refusals decided from the request line and headers alone: unknown path,
// method not allowed, a bad or too large Content-Length. True when `res` holds one.
bool refuse_early(const httplib::Request& req, httplib::Response& res)
{
    const Route* route = find_route(req.path);
    if (!route) {
        refuse(res, 404, "Not Found", carries_body(req));
        return true;
    }
    if (!route_allows(*route, req.method)) {
        res.set_header("Allow", route->allow);
        refuse(res, 405, "Method Not Allowed", carries_body(req));
        return true;
    }
    auto length = content_length(req);
    if (length && *length < 0) {
        refuse(res, 400, "Invalid Content-Length", true);
        return true;
    }
    // Refused before a byte of the body is read; the connection then ends.
    if (length && *length > static_cast<long long>(kMaxBodyBytes)) {
        refuse(res, 413, "Payload Too Large: the request body exceeds 16 MiB", true);
        return true;
    }
    return false;
}

void install_routes(httplib::Server& svr, Service& service)
{
    svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        return refuse_early(req, res) ? HandlerResponse::Handled : HandlerResponse::Unhandled;
    });
    // A client that waits for "100 Continue" learns of a refusal before it sends the body.
    svr.set_expect_100_continue_handler([](const httplib::Request& req, httplib::Response& res) {
        return refuse_early(req, res) ? res.status : 100;
    });

    svr.Get("/health", [&service](const httplib::Request& req, httplib::Response& res) {
        service.health();
        reply(res, 200, "ok", kTextType, carries_body(req));
    });
    svr.Post("/v1/login", [&service](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
        auto body = json_body(req, res, reader);
        if (!body) return;
        auto request = typed_body<LoginRequest>(*body, res, login_request_from_json);
        if (!request) return;
        service.respond(res, false, [&] { return service.login(*request); });
    });
    svr.Get("/v1/state", [&service](const httplib::Request& req, httplib::Response& res) {
        service.respond(res, carries_body(req), [&] { return service.get_state(req); });
    });
    svr.Put("/v1/state", [&service](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
        auto body = json_body(req, res, reader);
        if (!body) return;
        auto request = typed_body<PutStateRequest>(*body, res, put_state_request_from_json);
        if (!request) return;
        service.respond(res, false, [&] { return service.put_state(req, std::move(*request)); });
    });

    // httplib's own refusals (a bad request line, a header too long) come without a body.
    svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty() && !res.content_provider_) {
            std::string_view phrase = http::reason_phrase(res.status);
            res.set_content(std::string(phrase.empty() ? "Error" : phrase), kTextType);
        }
    });
}

}  // namespace

struct RunningServer::Impl {
    Impl(const fs::path& dir, LogSink sink) : service(dir, std::move(sink)) {}
    Service service;
    httplib::Server server;
    uint16_t port = 0;
    std::thread thread;
    std::atomic<bool> finished{false};
    std::atomic<bool> serve_ok{true};
    std::mutex join_mutex;
};

RunningServer::RunningServer(const std::string& bind, const fs::path& data_dir, LogSink log)
{
    auto address = platform::parse_socket_address(bind);
    if (!address) fail("监听地址无效: {}", bind);
    impl_ = std::make_unique<Impl>(data_dir, log ? std::move(log) : LogSink(log_to_stderr));
    httplib::Server& svr = impl_->server;
    // httplib's default adds SO_REUSEPORT, which would let a second server share a
    // taken port; SO_REUSEADDR alone still allows a quick restart.
    svr.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // httplib writes a reply's head and body separately; with Nagle's algorithm the
    // body then waits for the client's delayed ACK (about 40 ms per reply).
    svr.set_tcp_nodelay(true);
    svr.set_payload_max_length(kMaxBodyBytes);
    install_routes(svr, impl_->service);

    errno = 0;
    int port = address->port == 0 ? svr.bind_to_any_port(address->host)
                                  : (svr.bind_to_port(address->host, address->port) ? address->port : -1);
    if (port < 0) {
        Error e = errno ? os_error(errno) : Error("bind failed");
        throw e.context(fmt::format("绑定 server 失败: {}", bind));
    }
    impl_->port = static_cast<uint16_t>(port);
    impl_->thread = std::thread([impl = impl_.get()] {
        impl->serve_ok = impl->server.listen_after_bind();
        impl->finished = true;
    });
    // httplib ignores stop() until its loop runs; wait for that so stop() always works.
    while (!svr.is_running() && !impl_->finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

RunningServer::~RunningServer()
{
    stop();
}

uint16_t RunningServer::port() const
{
    return impl_->port;
}

void RunningServer::wait()
{
    {
        std::lock_guard lock(impl_->join_mutex);
        if (impl_->thread.joinable()) impl_->thread.join();
    }
    if (!impl_->serve_ok) throw Error("listen failed").context("server 运行失败");
}

void RunningServer::stop()
{
    impl_->server.stop();
    std::lock_guard lock(impl_->join_mutex);
    if (impl_->thread.joinable()) impl_->thread.join();
}

void run_server(const std::string& bind, const std::optional<fs::path>& data_dir)
{
    fs::path dir = resolve_data_dir(data_dir);
    create_states_dir(dir);
    log_to_stderr(fmt::format("ovik server data dir: {}\n", path_to_string(dir)));
    RunningServer server(bind, dir);
    log_to_stderr(fmt::format("ovik server listening on http://{}\n", bind));
    server.wait();
}

void add_user(const std::string& username, const std::string& password, const std::optional<fs::path>& data_dir)
{
    fs::path dir = resolve_data_dir(data_dir);
    // Checked before the lock, which creates the data directory.
    std::string name = normalize_username(username);
    if (password.empty()) fail("密码不能为空");
    platform::ExclusiveFileLock guard = lock_server_store(dir);
    ServerConfig store = load_server_store(dir);
    ServerUser user{name, random_token(), "", clock::now_seconds()};
    user.password_hash = hash_secret(user.salt, password);
    auto existing = std::find_if(store.users.begin(), store.users.end(),
                                 [&](const ServerUser& u) { return u.username == name; });
    if (existing != store.users.end()) *existing = user;
    else store.users.push_back(user);
    save_server_store(dir, store);
    ensure_user_state(dir, name);
    log_to_stderr(fmt::format("server user upserted: username={}\n", name));
}

}  // namespace ovik::sync
