#include "sync/server.hpp"

#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/net.hpp"
#include "store/paths.hpp"
#include "sync/server_store.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>

namespace fs = std::filesystem;

namespace ovik::sync {

struct RunningServer::Impl {
    Impl(const fs::path& dir, LogSink sink) : service(dir, std::move(sink)) {}

    Service service;
    std::optional<platform::ExclusiveFileLock> data_dir_lock;
    std::unique_ptr<HttpEngine> engine;
    uint16_t port = 0;
    std::mutex mutex;
    std::condition_variable stopped_cv;
    bool stopped = false;
};

namespace {

void log_to_stderr(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string read_tls_file(const fs::path& path, const char* what)
{
    try {
        return platform::read_whole_file(path);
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
    std::optional<TlsPem> pem;
    if (tls)
        pem = TlsPem{*tls, read_tls_file(tls->cert, "读取 TLS 证书失败"), read_tls_file(tls->key, "读取 TLS 私钥失败")};
    impl_->data_dir_lock = claim_data_dir(data_dir);

    int listener = -1;
    try {
        listener = platform::listen_tcp(*address, 128);
    } catch (Error& e) {
        throw e.context(fmt::format("绑定 server 失败: {}", bind));
    }
    impl_->port = platform::bound_port(listener);
    impl_->engine = std::make_unique<HttpEngine>(listener, impl_->service, std::move(pem));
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
    impl_->engine.reset();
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
    // The port the system chose when asked for port 0.
    std::string host = address->ipv6 ? "[" + address->host + "]" : address->host;
    log_to_stderr(fmt::format("ovik server listening on {}://{}:{}\n", tls ? "https" : "http", host, server.port()));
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
