// Where the sync server keeps its users, sessions, state documents and login
// failures: the files of a data directory (server_store.hpp, one process in
// charge) or a PostgreSQL database (pg_backend.hpp, any number of processes).
// The service sees only this interface, so the replies and limits are the same
// on both.
#pragma once

#include "store/records.hpp"
#include "sync/server_cache.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovik::sync {

// Sessions kept per user; a login beyond them ends the oldest.
inline constexpr size_t kMaxSessionsPerUser = 20;

// Receives each log line, "\n" included. The default writes to standard error.
using LogSink = std::function<void(const std::string& line)>;

// The storage a command names: a database URL when given, else the data directory.
struct ServerStorage {
    std::filesystem::path data_dir;
    std::optional<std::string> database;
};

// One kept copy of a state document as it was before a write: the TOML text
// and when it was replaced ("YYYYMMDD-HHMMSS.mmm", sorting by time).
struct StateBackup {
    std::string username;
    std::string stamp;
    std::string document;
    bool operator==(const StateBackup&) const = default;
};

// Everything a backend holds, for moving it to another one.
struct ServerSnapshot {
    ServerConfig config;
    std::map<std::string, AccountSyncState> states;
    std::vector<StateBackup> backups;  // by user, oldest first
};

class ServerBackend {
public:
    virtual ~ServerBackend() = default;

    virtual std::optional<ServerUser> find_user(const std::string& username) = 0;
    // Creates the user, or replaces it keeping its sessions, and its empty state when it has none.
    virtual void put_user(const ServerUser& user) = 0;
    // Replaces the stored user with `next` when it still holds `expected`'s
    // password hash: a password reset meanwhile wins. False when it did not.
    virtual bool replace_user(const ServerUser& expected, const ServerUser& next) = 0;
    // Stores a new session, ends the user's oldest beyond kMaxSessionsPerUser
    // and creates the user's empty state when it has none.
    virtual void add_session(const ServerSession& session) = 0;
    // The user of a session, by the hash of its token.
    virtual std::optional<std::string> user_of_token(const std::string& token_hash) = 0;

    virtual std::shared_ptr<const StateDocument> state(const std::string& username) = 0;
    // Stores next(current) as one step: no two updates of one user, from this
    // process or another, build on the same current state. `next` throws to refuse.
    using Next = std::function<AccountSyncState(const AccountSyncState& current)>;
    virtual std::shared_ptr<const StateDocument> update_state(const std::string& username, const Next& next) = 0;

    // The login limits of login_limits.hpp, kept where every process serving the users sees them.
    virtual std::optional<long long> login_retry_after(const std::string& username, const std::string& address) = 0;
    virtual void login_failed(const std::string& username, const std::string& address) = 0;
    virtual void login_succeeded(const std::string& username, const std::string& address) = 0;

    // Whether the last failure on this thread was the storage being out of
    // reach (the client may retry) rather than a fault of the request or the data.
    virtual bool unreachable() const { return false; }

    virtual ServerSnapshot snapshot() = 0;
    // Adds every user, session, state and backup of `from`; a user already
    // present is replaced with its state.
    virtual void restore(const ServerSnapshot& from) = 0;
};

// The files of `storage.data_dir`, or the database when `storage.database` is set.
std::unique_ptr<ServerBackend> open_backend(const ServerStorage& storage, LogSink log = {});
std::unique_ptr<ServerBackend> open_file_backend(const std::filesystem::path& data_dir);

}  // namespace ovik::sync
