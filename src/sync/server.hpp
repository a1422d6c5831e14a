// The sync server: users, bearer tokens and one revisioned account document
// per user, kept in a data directory (see server_store.hpp). Login and both
// state routes run one at a time under one lock and read the files afresh;
// login and `server user add` also take the file lock of server.toml;
// malformed requests are refused before they reach a handler; bodies larger
// than kMaxBodyBytes are refused without being read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ovik::sync {

// Receives each log line, "\n" included. The default writes to standard error.
using LogSink = std::function<void(const std::string& line)>;

inline constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;

// A server answering on a background thread from construction until stop().
class RunningServer {
public:
    // Parses `bind` as an IP socket address ("监听地址无效: {}") and binds it
    // ("绑定 server 失败: {}"); port 0 takes a free port.
    RunningServer(const std::string& bind, const std::filesystem::path& data_dir, LogSink log = {});
    ~RunningServer();
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    // The bound port (the free one chosen for port 0).
    uint16_t port() const;
    // Blocks until the server stops; throws "server 运行失败" when serving failed.
    void wait();
    // Stops accepting and waits for the serving thread; safe to call twice.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// `server run`: serves until the process ends.
void run_server(const std::string& bind, const std::optional<std::filesystem::path>& data_dir);
// `server user add`: creates the user or resets its password; its tokens stay valid.
void add_user(const std::string& username, const std::string& password,
              const std::optional<std::filesystem::path>& data_dir);

}  // namespace ovik::sync
