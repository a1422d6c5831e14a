// The sync service apart from the HTTP engine: the routes and what they allow,
// early refusals by path, method and length, login with its guessing limits,
// the bearer-token check and the state document's GET and PUT. Each request
// comes in as its path, header values and body and goes out as a Reply.
#pragma once

#include "sync/server_backend.hpp"
#include "sync/wire.hpp"
#include "util/worker_pool.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovik::sync {

inline constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;
// Passwords checked at once (each Argon2id check holds 32 MiB) and logins
// that may wait for one: at most about two seconds of waiting.
inline constexpr size_t kVerifyThreads = 2;
inline constexpr size_t kMaxWaitingLogins = 32;

inline constexpr const char* kTextType = "text/plain; charset=utf-8";
inline constexpr const char* kJsonType = "application/json";

using Body = std::shared_ptr<const std::string>;

Body body_of(std::string text);

// What goes back to the client. The body is shared, not copied: a state
// document's cached JSON goes out as it is.
struct Reply {
    int status = 200;
    Body body;
    const char* type = kTextType;
    std::vector<std::pair<std::string, std::string>> headers;
    bool close = false;  // end the connection after the reply (its body may be unread)
};

Reply text_reply(int status, std::string message, bool close = false);

// Refusals decided from the request line and headers alone: unknown path,
// method not allowed, a bad (-1) or too large Content-Length.
std::optional<Reply> refuse_early(std::string_view path, std::string_view method,
                                  std::optional<long long> content_length, bool carries_body);

// The handlers proper over the backend that keeps the documents and the login limits.
class Service {
public:
    Service(std::unique_ptr<ServerBackend> backend, LogSink log);

    // GET or HEAD of a known path: the health check, or the caller's state
    // document, compressed with zstd when `zstd` says the client takes it.
    Reply get(std::string_view path, std::optional<std::string_view> authorization, bool zstd);
    // POST /v1/login from the client at `address`. `done` gets the reply: at
    // once when the request is refused before its password is looked at, or
    // with 503 when kMaxWaitingLogins already wait; else from a verification
    // thread, once the password has been checked (Argon2id takes about 100 ms).
    void login(const std::string& body, const std::string& address, std::function<void(Reply)> done);
    // PUT /v1/state.
    Reply put_state(std::optional<std::string_view> authorization, const std::string& body);

private:
    template <typename... Args>
    void log(fmt::format_string<Args...> f, Args&&... args) const;
    template <typename F>
    Reply respond(F handler);
    std::string admit_login(const std::string& raw_username, const std::string& address);
    Body login_user(const std::string& username, const std::string& password, const std::string& address);
    Reply get_state(std::optional<std::string_view> authorization, bool zstd);
    Body push_state(std::optional<std::string_view> authorization, PutStateRequest request);
    std::string authorize(std::optional<std::string_view> value);

    std::unique_ptr<ServerBackend> backend_;
    LogSink log_;
    // Last: its threads finish their queued logins, which use the members above.
    WorkerPool verifier_;
};

}  // namespace ovik::sync
