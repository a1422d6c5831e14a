#include "sync/http_engine.hpp"

#include "platform/libraries.hpp"
#include "platform/net.hpp"
#include "store/paths.hpp"
#include "sync/accept_encoding.hpp"
#include "util/error.hpp"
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
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ovik::sync {

namespace {

// The head deadline of every open connection. The engine only times silence,
// so a thread of its own shuts down a connection whose request head is late;
// the engine then sees the stream end and closes it. A connection is known
// here from its start to its close, so its descriptor is never another's.
class HeadDeadlines {
public:
    using Clock = std::chrono::steady_clock;

    HeadDeadlines() : thread_([this] { watch(); }) {}
    ~HeadDeadlines()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    HeadDeadlines(const HeadDeadlines&) = delete;
    HeadDeadlines& operator=(const HeadDeadlines&) = delete;

    // A connection opened, or finished a request and waits for the next head.
    void expect_head(MHD_Connection* connection, int socket)
    {
        std::lock_guard lock(mutex_);
        open_[connection] = {socket, Clock::now() + kHeadDeadline};
    }
    // Its head is complete; the connection timeout alone applies until the request ends.
    void head_arrived(MHD_Connection* connection)
    {
        std::lock_guard lock(mutex_);
        auto it = open_.find(connection);
        if (it != open_.end()) it->second.deadline.reset();
    }
    void request_done(MHD_Connection* connection)
    {
        std::lock_guard lock(mutex_);
        auto it = open_.find(connection);
        if (it != open_.end()) it->second.deadline = Clock::now() + kHeadDeadline;
    }
    // Called before the engine closes the descriptor.
    void closed(MHD_Connection* connection)
    {
        std::lock_guard lock(mutex_);
        open_.erase(connection);
    }

private:
    struct Open {
        int socket;
        std::optional<Clock::time_point> deadline;
    };

    void watch()
    {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            auto now = Clock::now();
            for (auto& [connection, open] : open_) {
                if (open.deadline && *open.deadline <= now) {
                    platform::shut_down(open.socket);
                    open.deadline.reset();
                }
            }
            wake_.wait_for(lock, std::chrono::milliseconds(250));
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::unordered_map<MHD_Connection*, Open> open_;
    std::thread thread_;
};

}  // namespace

// What the engine's callbacks reach through their closure pointer.
struct HttpEngine::State {
    State(Service& s, std::optional<TlsPem> pem) : service(s), tls(std::move(pem)) {}

    Service& service;
    std::optional<TlsPem> tls;
    MHD_Daemon* daemon = nullptr;
    bool starting = true;
    std::string start_log;
    std::unique_ptr<HeadDeadlines> heads = std::make_unique<HeadDeadlines>();
    // Logins handed to the Service whose reply has not come back: the engine
    // may only stop once none of its connections is suspended.
    std::mutex logins_mutex;
    std::condition_variable logins_done;
    size_t logins_out = 0;
};

namespace {

// Event loops, each serving its share of the connections; a handler blocks only its own loop.
constexpr unsigned kServingThreads = 4;

// How many connections the descriptor limit leaves room for.
unsigned connection_budget()
{
    size_t descriptors = platform::raise_descriptor_limit();
    size_t budget = descriptors > kReservedDescriptors + 64 ? descriptors - kReservedDescriptors : 64;
    return static_cast<unsigned>(std::min(budget, kMaxConnections));
}

void on_connection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code)
{
    HeadDeadlines& heads = *static_cast<HttpEngine::State*>(cls)->heads;
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        heads.closed(connection);
        return;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info) heads.expect_head(connection, info->connect_fd);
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

// One request's state between the engine's calls: its body so far, or the
// reply already decided from its head.
struct Exchange {
    std::string body;
    std::optional<Reply> decided;
    bool too_large = false;
    size_t dropped = 0;
    // A login's reply comes from another thread; the connection is suspended
    // until then unless the reply came first. Guards `decided` and `suspended`.
    std::mutex login_mutex;
    bool suspended = false;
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

// A GET or HEAD: the health check or the caller's state document.
Reply answer_get(Service& service, const RequestHead& req)
{
    return service.get(req.path, req.header("Authorization"),
                       accepts_coding(req.header_joined("Accept-Encoding"), "zstd"));
}

// A login's password check takes about 100 ms on a verification thread: the
// connection waits suspended meanwhile, so its event loop serves the others
// (a health check too), and the resume makes the engine call on_request
// again, which sends the reply then decided.
MHD_Result start_login(HttpEngine::State& state, MHD_Connection* connection, Exchange& exchange,
                       const std::string& address)
{
    {
        std::lock_guard lock(state.logins_mutex);
        ++state.logins_out;
    }
    state.service.login(exchange.body, address, [&state, connection, &exchange](Reply reply) {
        bool resume = false;
        {
            std::lock_guard lock(exchange.login_mutex);
            exchange.decided = std::move(reply);
            resume = exchange.suspended;
        }
        // Once resumed the exchange may be gone; nothing here touches it after.
        if (resume) MHD_resume_connection(connection);
        std::lock_guard lock(state.logins_mutex);
        --state.logins_out;
        state.logins_done.notify_all();
    });
    std::lock_guard lock(exchange.login_mutex);
    if (exchange.decided) return send(connection, *exchange.decided);
    MHD_suspend_connection(connection);
    exchange.suspended = true;
    return MHD_YES;
}

// Called by the engine once the head has arrived, once per piece of the
// body, and once more when the body is complete.
MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                      const char* upload, size_t* upload_size, void** context)
{
    auto* state = static_cast<HttpEngine::State*>(cls);
    Service& service = state->service;
    RequestHead req{connection, method, url};
    auto* exchange = static_cast<Exchange*>(*context);
    if (!exchange) {
        state->heads->head_arrived(connection);
        // The head alone has arrived. A refusal goes out now when a body
        // follows (it is then never read and the connection ends); the
        // engine keeps a connection open only for replies given once the
        // request is complete, so every other reply waits for that.
        *context = exchange = new Exchange;
        bool body_follows = req.carries_body();
        exchange->decided = refuse_early(req.path, req.method, req.content_length(), body_follows);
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
    if (req.path == "/v1/login") return start_login(*state, connection, *exchange, req.client_address());
    return send(connection, service.put_state(req.header("Authorization"), exchange->body));
}

void on_completed(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode code)
{
    delete static_cast<Exchange*>(*context);
    *context = nullptr;
    if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK)
        static_cast<HttpEngine::State*>(cls)->heads->request_done(connection);
}

// The engine's own messages; kept only while starting, to explain a failure.
void on_engine_log(void* cls, const char* format, va_list ap)
{
    auto* impl = static_cast<HttpEngine::State*>(cls);
    if (!impl->starting) return;
    char line[512];
    std::vsnprintf(line, sizeof line, format, ap);
    impl->start_log = text::trim(text::to_valid_utf8(line));
}

}  // namespace

HttpEngine::HttpEngine(int listener, Service& service, std::optional<TlsPem> tls)
    : state_(std::make_unique<State>(service, std::move(tls)))
{
    if (auto missing = platform::microhttpd_load_error()) {
        ::close(listener);
        throw Error(*missing).context("启动 HTTP server 失败");
    }
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG | MHD_ALLOW_SUSPEND_RESUME;
    const unsigned connections = connection_budget();
    std::vector<MHD_OptionItem> options{
        {MHD_OPTION_LISTEN_SOCKET, listener, nullptr},
        {MHD_OPTION_THREAD_POOL_SIZE, kServingThreads, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, connections, nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, connections - connections / 8, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(kConnectionTimeout.count()), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&on_completed), state_.get()},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&on_connection), state_.get()},
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&on_engine_log), state_.get()},
    };
    const std::optional<TlsPem>& pem = state_->tls;
    if (pem) {
        flags |= MHD_USE_TLS;
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(pem->cert.c_str())});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(pem->key.c_str())});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    state_->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &on_request, state_.get(), MHD_OPTION_ARRAY,
                                      options.data(), MHD_OPTION_END);
    state_->starting = false;
    if (!state_->daemon) {
        ::close(listener);
        Error e(state_->start_log.empty() ? "the HTTP engine did not start" : state_->start_log);
        if (pem)
            throw e.context(fmt::format("加载 TLS 证书或私钥失败: cert={}, key={}", path_to_string(pem->files.cert),
                                        path_to_string(pem->files.key)));
        throw e.context("启动 HTTP server 失败");
    }
}

HttpEngine::~HttpEngine()
{
    {
        // The engine refuses to stop with a connection still suspended.
        std::unique_lock lock(state_->logins_mutex);
        state_->logins_done.wait(lock, [&] { return state_->logins_out == 0; });
    }
    MHD_stop_daemon(state_->daemon);
    state_->heads.reset();
}

}  // namespace ovik::sync
