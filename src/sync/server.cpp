/*
 * Starts and stops the sync server and runs the command-line actions around it. RunningServer's
 * constructor parses the bind address, reads the TLS files, and locks the data directory when no
 * database is set. It then opens the backend and Service, binds a TCP socket and hands it to an
 * HttpEngine. stop tears down the engine, releases the lock and wakes wait. run_server logs where
 * data lives and which port was bound, then blocks in wait. add_user hashes a password and upserts
 * the user, and server_storage picks the database from the argument or the environment.
 */
#include "sync/server.hpp"

#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/net.hpp"
#include "platform/postgres.hpp"
#include "store/paths.hpp"
#include "sync/password_hash.hpp"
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

// The engine is declared after service and is passed a reference to it, so it is destroyed first.
struct RunningServer::Impl {
    Impl(std::unique_ptr<ServerBackend> backend, LogSink sink) : service(std::move(backend), std::move(sink)) {}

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
        // Adds context naming the file and what it was for.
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
        // A zero timeout fails at once instead of waiting for another holder.
        lock = platform::ExclusiveFileLock::acquire_within(dir / "server.lock", std::chrono::milliseconds(0),
                                                           platform::FileMode::OwnerOnly);
    } catch (Error& e) {
        throw e.context(fmt::format("锁定数据目录失败: {}", path_to_string(dir)));
    }
    // An empty result means the lock is already held elsewhere.
    if (!lock) fail("数据目录已被另一个 server 使用: {}", path_to_string(dir));
    return lock;
}

}  // namespace

RunningServer::RunningServer(const std::string& bind, const ServerStorage& storage, LogSink log,
                             const std::optional<TlsFiles>& tls)
{
    auto address = platform::parse_socket_address(bind);
    if (!address) fail("监听地址无效: {}", bind);
    if (!log) log = log_to_stderr;
    std::optional<TlsPem> pem;
    if (tls)
        pem = TlsPem{*tls, read_tls_file(tls->cert, "读取 TLS 证书失败"), read_tls_file(tls->key, "读取 TLS 私钥失败")};
    std::optional<platform::ExclusiveFileLock> lock;
    // Locked before the backend opens, since the file backend works inside the directory.
    if (!storage.database) lock = claim_data_dir(storage.data_dir);
    impl_ = std::make_unique<Impl>(open_backend(storage, log), log);
    impl_->data_dir_lock = std::move(lock);

    int listener = -1;
    try {
        // Listens with a backlog of 128 pending connections.
        listener = platform::listen_tcp(*address, 128);
    } catch (Error& e) {
        throw e.context(fmt::format("绑定 server 失败: {}", bind));
    }
    // The port actually bound, which differs from the request when port 0 was asked for.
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
    // A second call does nothing; the destructor calls it as well.
    if (impl_->stopped) return;
    // The engine goes before the lock is released, so no request is served without the lock held.
    impl_->engine.reset();
    impl_->data_dir_lock.reset();
    impl_->stopped = true;
    impl_->stopped_cv.notify_all();
}

void run_server(const std::string& bind, const ServerStorage& storage, const std::optional<TlsFiles>& tls)
{
    if (storage.database) {
        log_to_stderr(fmt::format("ovik server database: {}\n", platform::mask_database_url(*storage.database)));
    } else {
        create_states_dir(storage.data_dir);
        log_to_stderr(fmt::format("ovik server data dir: {}\n", path_to_string(storage.data_dir)));
    }
    auto address = platform::parse_socket_address(bind);
    // An unparsable address gives no warning here; the RunningServer constructor reports it.
    if (address && !tls && !platform::is_loopback(*address))
        log_to_stderr(
            fmt::format("警告: 服务以明文 HTTP 监听 {}，密码、令牌和账号凭据会以明文传输；"
                        "请使用 --tls-cert/--tls-key 或放在 HTTPS 反向代理之后。\n",
                        bind));
    // Throws on an invalid address, so `address` holds a value from here on.
    RunningServer server(bind, storage, {}, tls);
    // The port the system chose when asked for port 0.
    std::string host = address->ipv6 ? "[" + address->host + "]" : address->host;
    log_to_stderr(fmt::format("ovik server listening on {}://{}:{}\n", tls ? "https" : "http", host, server.port()));
    server.wait();
}

void add_user(const std::string& username, const std::string& password, const ServerStorage& storage)
{
    // Checked before the backend opens, which creates the data directory or the tables.
    std::string name = normalize_username(username);
    if (password.empty()) fail("密码不能为空");
    // Salt and hash start empty and are filled by set_password.
    ServerUser user{name, "", "", clock::now_seconds(), ""};
    set_password(user, password);
    open_backend(storage)->put_user(user);
    log_to_stderr(fmt::format("server user upserted: username={}\n", name));
}

void add_user(const std::string& username, const std::string& password, const std::optional<fs::path>& data_dir)
{
    // This overload always uses the data directory, never a database.
    add_user(username, password, ServerStorage{resolve_data_dir(data_dir), std::nullopt});
}

ServerStorage server_storage(const std::optional<fs::path>& data_dir, const std::optional<std::string>& database,
                             const platform::EnvLookup& env)
{
    ServerStorage storage{resolve_data_dir(data_dir), database};
    if (!storage.database) {
        std::optional<std::string> from_env = env("OVIK_SERVER_DATABASE");
        // An explicit argument wins over the environment, and an empty variable is ignored.
        if (from_env && !from_env->empty()) storage.database = *from_env;
    }
    return storage;
}

}  // namespace ovik::sync
