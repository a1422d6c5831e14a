// The running server's parsed copies of server.toml and of each user's state
// document. A copy is used while the file's identity (device, inode, size,
// modification time) is the one it was read with, so a change by another
// process (`server user add`, an edit by hand) is seen at the next request;
// the server's own writes go to disk first and then replace the copy. Readers
// of different users never wait for each other.
#pragma once

#include "store/records.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace ovik::sync {

// server.toml with its sessions indexed by token hash.
struct ServerDocument {
    ServerConfig config;
    // The first session, in file order, for each token hash: its username.
    std::unordered_map<std::string, std::string> user_by_token_hash;
};

// A state document with its JSON reply text, built once per version, and
// that text compressed with zstd, made at the first request that takes it
// (the copy goes with its version).
struct StateDocument {
    AccountSyncState state;
    std::string json;

    // Empty when compressing failed: the reply is then sent as it is.
    const std::string& json_zstd() const;

    struct Compressed {
        std::once_flag once;
        std::string bytes;
    };
    std::unique_ptr<Compressed> compressed = std::make_unique<Compressed>();
};

// The document with its JSON text.
StateDocument state_document(AccountSyncState state);

class ServerCache {
public:
    explicit ServerCache(std::filesystem::path data_dir);
    ~ServerCache();
    ServerCache(const ServerCache&) = delete;
    ServerCache& operator=(const ServerCache&) = delete;

    // server.toml as load_server_store reads it, with its errors.
    std::shared_ptr<const ServerDocument> server();
    // Writes server.toml (save_server_store) and keeps `config` as the copy.
    void save_server(const ServerConfig& config);

    // A user's state as load_user_state reads it, with its errors.
    std::shared_ptr<const StateDocument> state(const std::string& username);
    // Held around a push's read-check-write of one user's state.
    std::unique_lock<std::mutex> lock_user(const std::string& username);
    // Writes the state (save_user_state) and keeps it as the copy.
    std::shared_ptr<const StateDocument> save_state(const std::string& username, AccountSyncState state);

private:
    template <typename T>
    struct Slot;
    struct User;
    User& user(const std::string& username);

    std::filesystem::path data_dir_;
    std::unique_ptr<Slot<ServerDocument>> server_;
    std::shared_mutex users_mutex_;  // guards the map only; entries are never removed
    std::unordered_map<std::string, std::unique_ptr<User>> users_;
};

}  // namespace ovik::sync
