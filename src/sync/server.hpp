// The sync server's lifecycle: users, bearer tokens and one revisioned account
// document per user, kept in a data directory (see server_store.hpp) of which
// one server at a time is in charge, or in a PostgreSQL database that any
// number of servers share (pg_backend.hpp). HTTP is served by http_engine.hpp,
// the routes are answered by service.hpp. Documents are read through a cache
// (server_cache.hpp, or the database backend's own); pushes of one user run one
// at a time, reads never wait for another user.
#pragma once

#include "platform/env.hpp"
#include "sync/http_engine.hpp"
#include "sync/service.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace ovik::sync {

// A server answering on background threads from construction until stop().
class RunningServer {
public:
    // Parses `bind` as an IP socket address ("监听地址无效: {}"), takes the data
    // directory for itself ("数据目录已被另一个 server 使用: {}") or opens the
    // database (pg_backend.hpp), binds the
    // address ("绑定 server 失败: {}"; port 0 takes a free port) and starts
    // serving ("读取 TLS 证书失败: {}", "读取 TLS 私钥失败: {}",
    // "加载 TLS 证书或私钥失败: {}", "启动 HTTP server 失败").
    RunningServer(const std::string& bind, const ServerStorage& storage, LogSink log = {},
                  const std::optional<TlsFiles>& tls = std::nullopt);
    RunningServer(const std::string& bind, const std::filesystem::path& data_dir, LogSink log = {},
                  const std::optional<TlsFiles>& tls = std::nullopt)
        : RunningServer(bind, ServerStorage{data_dir, std::nullopt}, std::move(log), tls)
    {
    }
    ~RunningServer();
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    // The bound port (the free one chosen for port 0).
    uint16_t port() const;
    // Blocks until stop().
    void wait();
    // Stops serving, closes every connection and gives the data directory back; safe to call twice.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// `server run`: serves until the process ends. Without TLS on an address other
// than loopback it warns that everything travels in the clear.
void run_server(const std::string& bind, const ServerStorage& storage,
                const std::optional<TlsFiles>& tls = std::nullopt);
// `server user add`: creates the user or resets its password; its tokens stay
// valid. Everything is checked before anything is written.
void add_user(const std::string& username, const std::string& password, const ServerStorage& storage);
void add_user(const std::string& username, const std::string& password,
              const std::optional<std::filesystem::path>& data_dir);

// `server migrate`: copies users, sessions, states and their backups from the
// data directory into the database, or with `to_files` back into the data
// directory; a target that already holds users is refused unless `merge`.
// Prints what it copied to `out`.
void migrate(const ServerStorage& storage, bool to_files, bool merge, std::FILE* out);

// What a command's --data-dir and --database name (the URL else from
// OVIK_SERVER_DATABASE, so it stays out of the process list).
ServerStorage server_storage(const std::optional<std::filesystem::path>& data_dir,
                             const std::optional<std::string>& database, const platform::EnvLookup& env);

}  // namespace ovik::sync
