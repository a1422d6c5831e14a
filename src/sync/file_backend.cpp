// The data directory's files as a ServerBackend: the documents of
// server_store.hpp read through the cache that follows them, the login limits
// in this process's memory (one process is in charge of the directory).
#include "sync/server_backend.hpp"

#include "platform/atomic_file.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "sync/login_limits.hpp"
#include "sync/server_store.hpp"

#include <algorithm>
#include <mutex>

namespace fs = std::filesystem;

namespace ovik::sync {

namespace {

// Beyond kMaxSessionsPerUser the user's oldest sessions end (the file keeps them in the order issued).
void drop_oldest_sessions(ServerConfig& store, const std::string& username)
{
    auto mine = [&](const ServerSession& s) { return s.username == username; };
    size_t count = std::count_if(store.sessions.begin(), store.sessions.end(), mine);
    // Walks from the front, so the user's earliest entries go first: two sessions over the limit
    // drop that user's first two, and other users' sessions stay.
    for (auto it = store.sessions.begin(); count > kMaxSessionsPerUser && it != store.sessions.end();) {
        if (mine(*it)) {
            it = store.sessions.erase(it);
            --count;
        } else {
            ++it;
        }
    }
}

void upsert_user(ServerConfig& store, const ServerUser& user)
{
    auto existing = std::find_if(store.users.begin(), store.users.end(),
                                 [&](const ServerUser& u) { return u.username == user.username; });
    // Replaces the whole record of the same username, else appends.
    if (existing != store.users.end()) *existing = user;
    else store.users.push_back(user);
}

std::string backup_label(const std::string& username)
{
    // Backups are named "<label>-<stamp>.bak", for example "state-ann.toml-<stamp>.bak";
    // append_backups and restore both rely on this.
    return fmt::format("state-{}.toml", username);
}

class FileBackend final : public ServerBackend {
public:
    // The path is copied for this class's own file work, then moved into the cache.
    explicit FileBackend(fs::path data_dir) : data_dir_(data_dir), cache_(std::move(data_dir)) {}

    std::optional<ServerUser> find_user(const std::string& username) override
    {
        // Reads the cache's current view without taking the file lock.
        auto server = cache_.server();
        for (const ServerUser& u : server->config.users)
            if (u.username == username) return u;
        return std::nullopt;
    }

    void put_user(const ServerUser& user) override
    {
        // Reads the config from disk under the file lock rather than through the cache.
        platform::ExclusiveFileLock guard = lock_server_store(data_dir_);
        ServerConfig store = load_server_store(data_dir_);
        upsert_user(store, user);
        // The state file first: a user whose state cannot be created is not stored.
        ensure_user_state(data_dir_, user.username);
        save_server_store(data_dir_, store);
    }

    bool replace_user(const ServerUser& expected, const ServerUser& next) override
    {
        // The mutex orders threads of this process; the file lock orders other processes.
        std::lock_guard in_process(login_mutex_);
        platform::ExclusiveFileLock across_processes = lock_server_store(data_dir_);
        // A copy of the cached config is changed and then saved through the cache.
        ServerConfig store = cache_.server()->config;
        for (ServerUser& u : store.users) {
            // Replaces the user only while the stored hash still equals the expected one; if the
            // password changed meanwhile, nothing is written and the result is false.
            if (u.username != next.username || u.password_hash != expected.password_hash) continue;
            u = next;
            cache_.save_server(store);
            return true;
        }
        return false;
    }

    void add_session(const ServerSession& session) override
    {
        std::lock_guard in_process(login_mutex_);
        platform::ExclusiveFileLock across_processes = lock_server_store(data_dir_);
        ServerConfig store = cache_.server()->config;
        // Appending keeps sessions in issue order, the order drop_oldest_sessions relies on.
        store.sessions.push_back(session);
        drop_oldest_sessions(store, session.username);
        cache_.save_server(store);
        // Runs after the config is saved.
        ensure_user_state(data_dir_, session.username);
    }

    std::optional<std::string> user_of_token(const std::string& token_hash) override
    {
        auto server = cache_.server();
        // Looked up in the cache's map from token hash to username.
        auto found = server->user_by_token_hash.find(token_hash);
        if (found == server->user_by_token_hash.end()) return std::nullopt;
        return found->second;
    }

    std::shared_ptr<const StateDocument> state(const std::string& username) override { return cache_.state(username); }

    std::shared_ptr<const StateDocument> update_state(const std::string& username, const Next& next) override
    {
        // Held until save_state returns, so updates for one user run one at a time and next always
        // sees the latest state.
        auto one_at_a_time = cache_.lock_user(username);
        return cache_.save_state(username, next(cache_.state(username)->state));
    }

    std::optional<long long> login_retry_after(const std::string& username, const std::string& address) override
    {
        // These limits live in memory only and start empty in each process.
        return limits_.retry_after(username, address);
    }
    void login_failed(const std::string& username, const std::string& address) override
    {
        limits_.failed(username, address);
    }
    void login_succeeded(const std::string& username, const std::string& address) override
    {
        limits_.succeeded(username, address);
    }

    ServerSnapshot snapshot() override
    {
        ServerSnapshot out;
        // Reads from disk without the file lock.
        out.config = load_server_store(data_dir_);
        for (const ServerUser& u : out.config.users) {
            out.states.emplace(u.username, load_user_state(data_dir_, u.username));
            // Backups follow the users' order, each user's sorted by stamp.
            append_backups(u.username, out.backups);
        }
        return out;
    }

    void restore(const ServerSnapshot& from) override
    {
        // Restoring merges: same-named users are overwritten, sessions are added only when their
        // token hash is unknown, and existing entries stay.
        platform::ExclusiveFileLock guard = lock_server_store(data_dir_);
        ServerConfig store = load_server_store(data_dir_);
        for (const ServerUser& u : from.config.users) upsert_user(store, u);
        for (const ServerSession& s : from.config.sessions) {
            bool known = std::any_of(store.sessions.begin(), store.sessions.end(),
                                     [&](const ServerSession& k) { return k.token_hash == s.token_hash; });
            if (!known) store.sessions.push_back(s);
        }
        for (const StateBackup& b : from.backups) {
            // Rebuilds the name append_backups reads back from label and stamp.
            fs::path path = platform::backup_dir(data_dir_) /
                            fmt::format("{}-{}.bak", backup_label(b.username), b.stamp);
            platform::create_private_directories(path.parent_path());
            platform::write_atomic(path, b.document, platform::FileMode::OwnerOnly);
        }
        // Snapshot states overwrite the stored ones before the config is saved last.
        for (const auto& [username, state] : from.states) save_user_state(data_dir_, username, state);
        for (const ServerUser& u : from.config.users) ensure_user_state(data_dir_, u.username);
        save_server_store(data_dir_, store);
    }

private:
    void append_backups(const std::string& username, std::vector<StateBackup>& out) const
    {
        std::string prefix = backup_label(username) + "-";
        std::vector<StateBackup> mine;
        std::error_code ec;
        // The error-code form yields no entries, not an exception, when the backup folder is
        // missing.
        for (const auto& entry : fs::directory_iterator(platform::backup_dir(data_dir_), ec)) {
            std::string name = entry.path().filename().string();
            if (!name.starts_with(prefix) || !name.ends_with(".bak")) continue;
            // Cuts off the prefix and the four characters of ".bak".
            std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - 4);
            // Files whose stamp is not 19 characters long are skipped.
            if (stamp.size() != 19) continue;
            mine.push_back({username, stamp, platform::read_whole_file(entry.path())});
        }
        // Stamps are compared as strings.
        std::sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) { return a.stamp < b.stamp; });
        out.insert(out.end(), mine.begin(), mine.end());
    }

    fs::path data_dir_;
    ServerCache cache_;
    LoginLimits limits_;
    // Serializes replace_user and add_session within this process.
    std::mutex login_mutex_;
};

}  // namespace

std::unique_ptr<ServerBackend> open_file_backend(const fs::path& data_dir)
{
    return std::make_unique<FileBackend>(data_dir);
}

}  // namespace ovik::sync
