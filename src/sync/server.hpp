// The sync server's lifecycle: users, bearer tokens and one revisioned account
// document per user, kept in a data directory (see server_store.hpp) of which
// one server at a time is in charge. HTTP is served by http_engine.hpp, the
// routes are answered by service.hpp. Documents are read through a cache that
// follows the files (server_cache.hpp); pushes of one user run one at a time,
// reads never wait for another user.
#pragma once

#include "sync/http_engine.hpp"
#include "sync/service.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace ovik::sync {

// A server answering on background threads from construction until stop().
class RunningServer {
public:
    // Parses `bind` as an IP socket address ("监听地址无效: {}"), takes the data
    // directory for itself ("数据目录已被另一个 server 使用: {}"), binds the
    // address ("绑定 server 失败: {}"; port 0 takes a free port) and starts
    // serving ("读取 TLS 证书失败: {}", "读取 TLS 私钥失败: {}",
    // "加载 TLS 证书或私钥失败: {}", "启动 HTTP server 失败").
    RunningServer(const std::string& bind, const std::filesystem::path& data_dir, LogSink log = {},
                  const std::optional<TlsFiles>& tls = std::nullopt);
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
void run_server(const std::string& bind, const std::optional<std::filesystem::path>& data_dir,
                const std::optional<TlsFiles>& tls = std::nullopt);
// `server user add`: creates the user or resets its password; its tokens stay
// valid. Everything is checked before anything is written.
void add_user(const std::string& username, const std::string& password,
              const std::optional<std::filesystem::path>& data_dir);

}  // namespace ovik::sync
