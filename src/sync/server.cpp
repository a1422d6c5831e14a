#include "sync/server.hpp"

#include "provider/http_client.hpp"

#include "platform/file_lock.hpp"
#include "platform/microhttpd.hpp"
#include "platform/net.hpp"
#include "store/paths.hpp"
#include "sync/accept_encoding.hpp"
#include "sync/login_limits.hpp"
#include "sync/server_cache.hpp"
#include "sync/server_store.hpp"
#include "sync/wire.hpp"
#include "util/atomic_file.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <microhttpd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace ovik::sync {

namespace {

using json = nlohmann::json;

constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kJsonType = "application/json";
// Event loops, each serving its share of the connections; a handler blocks only its own loop.
constexpr unsigned kServingThreads = 4;
constexpr unsigned kMaxConnections = 1024;

using Body = std::shared_ptr<const std::string>;

Body body_of(std::string text)
{
    return std::make_shared<const std::string>(std::move(text));
}

// What goes back to the client. The body is shared, not copied: a state
// document's cached JSON goes out as it is.
struct Reply {
    int status = 200;
    Body body;
    const char* type = kTextType;
    std::vector<std::pair<std::string, std::string>> headers;
    bool close = false;  // end the connection after the reply (its body may be unread)
};

Reply text_reply(int status, std::string message, bool close = false)
{
    return Reply{status, body_of(std::move(message)), kTextType, {}, close};
}

// A refusal with its status and plain-text message; the server keeps serving.
struct ApiError {
    int status;
    std::string message;
    std::vector<std::pair<std::string, std::string>> headers = {};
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

struct HeaderField {
    std::string_view name;
    std::string_view value;
};

// The request's header lines in order, as the engine keeps them.
std::vector<HeaderField> header_fields(MHD_Connection* connection)
{
    std::vector<HeaderField> fields;
    MHD_get_connection_values_n(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* name, size_t name_size, const char* value, size_t value_size) {
            static_cast<std::vector<HeaderField>*>(cls)->push_back(
                {{name, name_size}, value ? std::string_view(value, value_size) : std::string_view()});
            return MHD_YES;
        },
        &fields);
    return fields;
}

// The engine measures header values with strlen, so a value holding a NUL
// reaches the handler cut short at it. It parses the head in place in its read
// buffer and overwrites the CR and LF ending each line with NULs: a value it did
// not cut is followed by nothing but its line end (1 or 2 NULs) up to the next
// line's name, or by its line end and the blank line (2 to 4 NULs) up to the end
// of the head; anything else there is the rest of a line cut at a NUL. A value
// kept outside the head (an engine that copies values) is taken as it is.
// One case cannot be told apart in memory: NULs just before the line end that,
// with it, take no more bytes than a line end may ("tok\0\n" looks like
// "tok\r\n"; after the last header the blank line counts too); the value seen
// is then exactly what was sent before them.
bool cut_at_nul(std::string_view value, std::string_view head, const std::vector<HeaderField>& fields)
{
    auto at = [](const char* p) { return reinterpret_cast<uintptr_t>(p); };
    uintptr_t begin = at(value.data()), end = begin + value.size();
    uintptr_t head_end = at(head.data()) + head.size();
    // In place, a value always ends before the head does (the blank line follows).
    if (begin < at(head.data()) || end >= head_end) return false;
    uintptr_t next = head_end;
    for (const HeaderField& f : fields)
        if (at(f.name.data()) > begin && at(f.name.data()) < next) next = at(f.name.data());
    if (next < end) return true;
    for (uintptr_t p = end; p < next; ++p)
        if (*reinterpret_cast<const char*>(p) != '\0') return true;
    size_t zeros = next - end;
    return next == head_end ? zeros < 2 || zeros > 4 : zeros < 1 || zeros > 2;
}

// The request line and headers of one request, as the engine parsed them.
struct RequestHead {
    MHD_Connection* connection;
    std::string_view method;  // the engine's pointer to the start of the request in its read buffer
    std::string_view path;

    // The whole head (request line to blank line) as the engine keeps it.
    std::string_view raw_head() const
    {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
        return info ? std::string_view(method.data(), info->header_size) : std::string_view();
    }

    // The header's value byte for byte; nothing when absent. A value the
    // engine cut at a NUL comes with that NUL (the byte where it stopped), so
    // checks on it see one.
    std::optional<std::string_view> header(std::string_view name) const
    {
        const char* value = nullptr;
        size_t size = 0;
        if (MHD_lookup_connection_value_n(connection, MHD_HEADER_KIND, name.data(), name.size(), &value, &size) !=
                MHD_YES ||
            !value)
            return std::nullopt;
        std::string_view v(value, size);
        std::string_view head = raw_head();
        if (!head.empty() && cut_at_nul(v, head, header_fields(connection))) return std::string_view(value, size + 1);
        return v;
    }

    // Every field of that name, joined with ", " as a list-valued header
    // allows; a value cut at a NUL keeps it, as above.
    std::string header_joined(std::string_view name) const
    {
        std::string out;
        std::vector<HeaderField> fields = header_fields(connection);
        std::string_view head = raw_head();
        for (const HeaderField& f : fields) {
            if (!text::iequals_ascii(f.name, name)) continue;
            std::string_view v = f.value;
            if (!head.empty() && cut_at_nul(v, head, fields)) v = std::string_view(v.data(), v.size() + 1);
            out += out.empty() ? "" : ", ";
            out += v;
        }
        return out;
    }

    std::string client_address() const
    {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        return info ? platform::peer_address_text(info->client_addr) : "";
    }

    // The Content-Length value; nothing when absent, -1 when it is not a number.
    // Lengths beyond 18 digits are simply huge.
    std::optional<long long> content_length() const
    {
        auto raw = header("Content-Length");
        if (!raw) return std::nullopt;
        std::string v = text::trim(*raw);
        if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return -1;
        return v.size() > 18 ? std::numeric_limits<long long>::max() : std::stoll(v);
    }

    bool carries_body() const
    {
        auto length = content_length();
        return header("Transfer-Encoding").has_value() || (length && *length != 0);
    }

    // application/json or any application/<x>+json; parameters such as charset are ignored.
    bool is_json() const
    {
        std::string v(header("Content-Type").value_or(""));
        v = text::ascii_lower(text::trim(v.substr(0, v.find(';'))));
        if (v == "application/json") return true;
        return v.starts_with("application/") && v.size() > 17 && v.ends_with("+json");
    }
};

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
    return revision ? fmt::format("Some({})", *revision) : "None";
}

// Visible ASCII, space and tab: what an Authorization value may hold. Any
// other byte, a NUL included, makes the whole value unusable.
bool is_header_text(std::string_view value)
{
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
    return true;
}

// The handlers proper and what they share: the cached documents and the login limits.
class Service {
public:
    Service(fs::path data_dir, LogSink log) : data_dir_(data_dir), cache_(std::move(data_dir)), log_(std::move(log)) {}

    template <typename... Args>
    void log(fmt::format_string<Args...> f, Args&&... args) const
    {
        log_(fmt::format(f, std::forward<Args>(args)...) + "\n");
    }

    // Runs one handler and turns its outcome into the reply.
    template <typename F>
    Reply respond(bool close, F handler)
    {
        try {
            auto result = handler();
            if constexpr (std::is_same_v<decltype(result), Reply>) {
                result.close = close;
                return result;
            } else {
                return Reply{200, std::move(result), kJsonType, {}, close};
            }
        } catch (const ApiError& e) {
            return Reply{e.status, body_of(e.message), kTextType, e.headers, close};
        } catch (const Error& e) {
            log("server error: {}", e.one_line());
            return text_reply(500, e.message(), close);
        } catch (const std::exception& e) {
            log("server error: {}", e.what());
            return text_reply(500, e.what(), close);
        }
    }

    Body login(const LoginRequest& request, const std::string& address)
    {
        std::string username;
        try {
            username = normalize_username(request.username);
        } catch (const Error& e) {
            throw ApiError{400, e.message()};
        }
        if (auto wait = limits_.retry_after(username, address)) {
            log("sync login refused: username={}, reason=too_many_failures", username);
            throw ApiError{429, "登录失败次数过多，请稍后再试", {{"Retry-After", std::to_string(*wait)}}};
        }
        std::lock_guard in_process(login_mutex_);
        platform::ExclusiveFileLock across_processes = lock_server_store(data_dir_);
        ServerConfig store = cache_.server()->config;
        auto user = std::find_if(store.users.begin(), store.users.end(),
                                 [&](const ServerUser& u) { return u.username == username; });
        if (user == store.users.end()) {
            // Hash anyway, so the reply time does not tell which names exist.
            (void)hash_secret("", request.password);
            limits_.failed(username, address);
            log("sync login failed: username={}, reason=user_not_found", username);
            throw ApiError{401, "用户名或密码错误"};
        }
        if (!password_matches(*user, request.password)) {
            limits_.failed(username, address);
            log("sync login failed: username={}, reason=password_mismatch", username);
            throw ApiError{401, "用户名或密码错误"};
        }
        std::string token = random_token();
        store.sessions.push_back({username, hash_token(token), clock::now_seconds()});
        drop_oldest_sessions(store, username);
        cache_.save_server(store);
        ensure_user_state(data_dir_, username);
        limits_.succeeded(username);
        log("sync login ok: username={}", username);
        return body_of(login_response_to_json(token).dump());
    }

    // The document as JSON, compressed with zstd when the client takes it:
    // most of a reply's cost is copying its bytes, and tokens compress well.
    Reply get_state(std::optional<std::string_view> authorization, bool zstd)
    {
        std::string username = authorize(authorization);
        auto doc = cache_.state(username);
        log("sync pull: username={}, revision={}, accounts={}", username, doc->state.revision,
            doc->state.accounts.size());
        Reply reply{200, Body(doc, &doc->json), kJsonType, {{"Vary", "Accept-Encoding"}}};
        if (zstd && !doc->json_zstd().empty()) {
            reply.body = Body(doc, &doc->json_zstd());
            reply.headers.emplace_back("Content-Encoding", "zstd");
        }
        return reply;
    }

    Body put_state(std::optional<std::string_view> authorization, PutStateRequest request)
    {
        std::string username = authorize(authorization);
        auto one_push_at_a_time = cache_.lock_user(username);
        auto current = cache_.state(username);
        uint64_t revision = current->state.revision;
        bool accepted = request.force || request.expected_revision == revision;
        if (!accepted) {
            std::string expected = revision_text(request.expected_revision);
            log("sync push rejected: username={}, expected={}, current={}", username, expected, revision);
            throw ApiError{409, fmt::format("revision mismatch: expected={}, current={}", expected, revision)};
        }
        AccountSyncState next;
        next.revision = revision + 1;
        next.updated_at = clock::now_seconds();
        next.accounts = std::move(request.state.accounts);
        size_t count = next.accounts.size();
        auto saved = cache_.save_state(username, std::move(next));
        log("sync push: username={}, old_revision={}, new_revision={}, accounts={}, force={}", username, revision,
            revision + 1, count, request.force);
        return Body(saved, &saved->json);
    }

    void health() const { log("health check"); }

private:
    // The caller's username from the bearer token; never logs the header or the token.
    std::string authorize(std::optional<std::string_view> value)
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
        auto server = cache_.server();
        auto found = server->user_by_token_hash.find(hash);
        if (found == server->user_by_token_hash.end()) {
            log("auth failed: reason=invalid_token");
            throw ApiError{401, "Token 无效"};
        }
        return found->second;
    }

    // Beyond kMaxSessionsPerUser the user's oldest sessions end (the file keeps them in the order issued).
    static void drop_oldest_sessions(ServerConfig& store, const std::string& username)
    {
        auto mine = [&](const ServerSession& s) { return s.username == username; };
        size_t count = std::count_if(store.sessions.begin(), store.sessions.end(), mine);
        for (auto it = store.sessions.begin(); count > kMaxSessionsPerUser && it != store.sessions.end();) {
            if (mine(*it)) {
                it = store.sessions.erase(it);
                --count;
            } else {
                ++it;
            }
        }
    }

    fs::path data_dir_;
    ServerCache cache_;
    LoginLimits limits_;
    std::mutex login_mutex_;
    LogSink log_;
};

// Refusals decided from the request line and headers alone: unknown path,
// method not allowed, a bad or too large Content-Length.
std::optional<Reply> refuse_early(const RequestHead& req)
{
    const Route* route = find_route(req.path);
    if (!route) return text_reply(404, "Not Found", req.carries_body());
    if (!route_allows(*route, req.method)) {
        Reply r = text_reply(405, "Method Not Allowed", req.carries_body());
        r.headers.emplace_back("Allow", route->allow);
        return r;
    }
    auto length = req.content_length();
    if (length && *length < 0) return text_reply(400, "Invalid Content-Length", true);
    // Refused before a byte of the body is read; the connection then ends.
    if (length && *length > static_cast<long long>(kMaxBodyBytes))
        return text_reply(413, "Payload Too Large: the request body exceeds 16 MiB", true);
    return std::nullopt;
}

// One request's state between the engine's calls: its body so far, or the
// reply already decided from its head.
struct Exchange {
    std::string body;
    std::optional<Reply> decided;
    bool too_large = false;
    size_t dropped = 0;
};

constexpr size_t kMaxDroppedBytes = 4 * kMaxBodyBytes;

MHD_Result send(MHD_Connection* connection, const Reply& reply)
{
    // The engine holds a reference to the body until it has sent it.
    auto* keep = new Body(reply.body);
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        (*keep)->size(), const_cast<char*>((*keep)->data()), [](void* cls) { delete static_cast<Body*>(cls); }, keep);
    if (!response) {
        delete keep;
        return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", reply.type);
    for (const auto& [name, value] : reply.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
    // The engine then closes the connection after the reply, unread body or not.
    if (reply.close) MHD_add_response_header(response, "Connection", "close");
    MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    return queued;
}

}  // namespace

struct RunningServer::Impl {
    Impl(const fs::path& dir, LogSink sink) : service(dir, std::move(sink)) {}

    // Called by the engine once the head has arrived, once per piece of the
    // body, and once more when the body is complete.
    static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                 const char*, const char* upload, size_t* upload_size, void** context)
    {
        auto& service = static_cast<Impl*>(cls)->service;
        RequestHead req{connection, method, url};
        auto* exchange = static_cast<Exchange*>(*context);
        if (!exchange) {
            // The head alone has arrived. A refusal goes out now when a body
            // follows (it is then never read and the connection ends); the
            // engine keeps a connection open only for replies given once the
            // request is complete, so every other reply waits for that.
            *context = exchange = new Exchange;
            bool body_follows = req.carries_body();
            exchange->decided = refuse_early(req);
            if (!exchange->decided && (req.method == "POST" || req.method == "PUT") && !req.is_json())
                exchange->decided = text_reply(415, "Expected request with `Content-Type: application/json`");
            if (!exchange->decided && (req.method == "GET" || req.method == "HEAD") && body_follows)
                exchange->decided = answer_get(service, req);
            if (exchange->decided && (body_follows || exchange->decided->close)) {
                exchange->decided->close = true;
                return send(connection, *exchange->decided);
            }
            // Returning without a reply lets the engine send "100 Continue" and read the body.
            return MHD_YES;
        }
        if (*upload_size != 0) {
            size_t n = std::exchange(*upload_size, 0);
            // Only a chunked body can pass the limit: a declared length was checked up front. The
            // engine takes a reply only once the request is complete, so the rest is read and
            // dropped, and a body that goes on far beyond the limit ends the connection.
            if (exchange->too_large || exchange->body.size() + n > kMaxBodyBytes) {
                if (!exchange->too_large) std::string().swap(exchange->body);
                exchange->too_large = true;
                exchange->dropped += n;
                return exchange->dropped > kMaxDroppedBytes ? MHD_NO : MHD_YES;
            }
            exchange->body.append(upload, n);
            return MHD_YES;
        }
        if (exchange->too_large)
            return send(connection, text_reply(413, "Payload Too Large: the request body exceeds 16 MiB", true));
        if (exchange->decided) return send(connection, *exchange->decided);
        if (req.method == "GET" || req.method == "HEAD") return send(connection, answer_get(service, req));
        if (req.path == "/v1/login") {
            std::string address = req.client_address();
            return send(connection, service.respond(false, [&] {
                auto request = decode_body<LoginRequest>(exchange->body, login_request_from_json);
                return service.login(request, address);
            }));
        }
        return send(connection, service.respond(false, [&] {
            auto request = decode_body<PutStateRequest>(exchange->body, put_state_request_from_json);
            return service.put_state(req.header("Authorization"), std::move(request));
        }));
    }

    static Reply answer_get(Service& service, const RequestHead& req)
    {
        if (req.path == "/health") {
            service.health();
            return text_reply(200, "ok");
        }
        return service.respond(false, [&] {
            return service.get_state(req.header("Authorization"),
                                     accepts_coding(req.header_joined("Accept-Encoding"), "zstd"));
        });
    }

    static void on_completed(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode)
    {
        delete static_cast<Exchange*>(*context);
        *context = nullptr;
    }

    // The engine's own messages; kept only while starting, to explain a failure.
    static void on_engine_log(void* cls, const char* format, va_list ap)
    {
        auto* impl = static_cast<Impl*>(cls);
        if (!impl->starting) return;
        char line[512];
        std::vsnprintf(line, sizeof line, format, ap);
        impl->start_log = text::trim(text::to_valid_utf8(line));
    }

    Service service;
    std::optional<platform::ExclusiveFileLock> data_dir_lock;
    MHD_Daemon* daemon = nullptr;
    uint16_t port = 0;
    std::string tls_cert, tls_key;
    bool starting = true;
    std::string start_log;
    std::mutex mutex;
    std::condition_variable stopped_cv;
    bool stopped = false;
};

namespace {

std::string read_tls_file(const fs::path& path, const char* what)
{
    try {
        return read_file(path);
    } catch (Error& e) {
        throw e.context(fmt::format("{}: {}", what, path_to_string(path)));
    }
}

// Only one server may work on a data directory: two would each trust their
// cached documents and lose the other's writes.
std::optional<platform::ExclusiveFileLock> claim_data_dir(const fs::path& dir)
{
    std::optional<platform::ExclusiveFileLock> lock;
    try {
        platform::create_private_directories(dir);
        lock = platform::ExclusiveFileLock::acquire_within(dir / "server.lock", std::chrono::milliseconds(0),
                                                           platform::FileMode::OwnerOnly);
    } catch (Error& e) {
        throw e.context(fmt::format("锁定数据目录失败: {}", path_to_string(dir)));
    }
    if (!lock) fail("数据目录已被另一个 server 使用: {}", path_to_string(dir));
    return lock;
}

}  // namespace

RunningServer::RunningServer(const std::string& bind, const fs::path& data_dir, LogSink log,
                             const std::optional<TlsFiles>& tls)
{
    auto address = platform::parse_socket_address(bind);
    if (!address) fail("监听地址无效: {}", bind);
    impl_ = std::make_unique<Impl>(data_dir, log ? std::move(log) : LogSink(log_to_stderr));
    if (tls) {
        impl_->tls_cert = read_tls_file(tls->cert, "读取 TLS 证书失败");
        impl_->tls_key = read_tls_file(tls->key, "读取 TLS 私钥失败");
    }
    impl_->data_dir_lock = claim_data_dir(data_dir);

    int listener = -1;
    try {
        listener = platform::listen_tcp(*address, 128);
    } catch (Error& e) {
        throw e.context(fmt::format("绑定 server 失败: {}", bind));
    }
    impl_->port = platform::bound_port(listener);

    if (auto missing = platform::microhttpd_load_error()) {
        ::close(listener);
        throw Error(*missing).context("启动 HTTP server 失败");
    }
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
    std::vector<MHD_OptionItem> options{
        {MHD_OPTION_LISTEN_SOCKET, listener, nullptr},
        {MHD_OPTION_THREAD_POOL_SIZE, kServingThreads, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, kMaxConnections, nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, kConnectionsPerAddress, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(kConnectionTimeout.count()), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::on_completed), nullptr},
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&Impl::on_engine_log), impl_.get()},
    };
    if (tls) {
        flags |= MHD_USE_TLS;
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(impl_->tls_cert.c_str())});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(impl_->tls_key.c_str())});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    impl_->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::on_request, impl_.get(), MHD_OPTION_ARRAY,
                                     options.data(), MHD_OPTION_END);
    impl_->starting = false;
    if (!impl_->daemon) {
        ::close(listener);
        Error e(impl_->start_log.empty() ? "the HTTP engine did not start" : impl_->start_log);
        if (tls)
            throw e.context(fmt::format("加载 TLS 证书或私钥失败: cert={}, key={}", path_to_string(tls->cert),
                                        path_to_string(tls->key)));
        throw e.context("启动 HTTP server 失败");
    }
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
    std::unique_lock lock(impl_->mutex);
    impl_->stopped_cv.wait(lock, [&] { return impl_->stopped; });
}

void RunningServer::stop()
{
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    // Joins the engine's threads and closes the listener and every connection.
    MHD_stop_daemon(impl_->daemon);
    impl_->daemon = nullptr;
    impl_->data_dir_lock.reset();
    impl_->stopped = true;
    impl_->stopped_cv.notify_all();
}

void run_server(const std::string& bind, const std::optional<fs::path>& data_dir, const std::optional<TlsFiles>& tls)
{
    fs::path dir = resolve_data_dir(data_dir);
    create_states_dir(dir);
    log_to_stderr(fmt::format("ovik server data dir: {}\n", path_to_string(dir)));
    auto address = platform::parse_socket_address(bind);
    if (address && !tls && !platform::is_loopback(*address))
        log_to_stderr(
            fmt::format("警告: 服务以明文 HTTP 监听 {}，密码、令牌和账号凭据会以明文传输；"
                        "请使用 --tls-cert/--tls-key 或放在 HTTPS 反向代理之后。\n",
                        bind));
    RunningServer server(bind, dir, {}, tls);
    log_to_stderr(fmt::format("ovik server listening on {}://{}\n", tls ? "https" : "http", bind));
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
    // The state file first: a user whose state cannot be created is not stored.
    ensure_user_state(dir, name);
    save_server_store(dir, store);
    log_to_stderr(fmt::format("server user upserted: username={}\n", name));
}

}  // namespace ovik::sync
