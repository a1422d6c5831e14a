#include "sync/server_cache.hpp"

#include "platform/file_identity.hpp"
#include "sync/server_store.hpp"
#include "util/error.hpp"

#include <zstd.h>

#include <optional>

namespace fs = std::filesystem;

namespace ovik::sync {

// One cached document and the identity of the file it was read from.
template <typename T>
struct ServerCache::Slot {
    std::shared_mutex mutex;
    std::shared_ptr<const T> value;
    std::optional<platform::FileIdentity> identity;

    // The copy when `path` is still the file it came from, else a fresh `load()`.
    template <typename Load>
    std::shared_ptr<const T> get(const fs::path& path, Load load)
    {
        std::optional<platform::FileIdentity> now;
        try {
            now = platform::file_identity(path);
        } catch (const Error&) {
            // A file that cannot even be looked at: the loader reports it in its own words.
            return std::make_shared<const T>(load());
        }
        {
            std::shared_lock lock(mutex);
            if (value && identity == now) return value;
        }
        // Looked at before reading: a file replaced in between is newer than
        // `now` says, and the next request reads it again.
        auto fresh = std::make_shared<const T>(load());
        std::unique_lock lock(mutex);
        value = fresh;
        identity = now;
        return fresh;
    }

    void put(const fs::path& path, std::shared_ptr<const T> fresh)
    {
        std::optional<platform::FileIdentity> now;
        try {
            now = platform::file_identity(path);
        } catch (const Error&) {
            // Not kept: the next read goes to the file.
            std::unique_lock lock(mutex);
            value.reset();
            return;
        }
        std::unique_lock lock(mutex);
        value = std::move(fresh);
        identity = now;
    }
};

struct ServerCache::User {
    std::mutex write_mutex;
    Slot<StateDocument> slot;
};

namespace {

ServerDocument index_server(ServerConfig config)
{
    ServerDocument doc;
    doc.config = std::move(config);
    for (const ServerSession& s : doc.config.sessions) doc.user_by_token_hash.try_emplace(s.token_hash, s.username);
    return doc;
}

}  // namespace

StateDocument state_document(AccountSyncState state)
{
    StateDocument doc;
    doc.json = sync_state_to_json(state).dump();
    doc.state = std::move(state);
    return doc;
}

// Level 3: a 200 KB document takes about a millisecond and shrinks to a fraction.
constexpr int kZstdLevel = 3;

const std::string& StateDocument::json_zstd() const
{
    std::call_once(compressed->once, [this] {
        std::string out(ZSTD_compressBound(json.size()), '\0');
        size_t size = ZSTD_compress(out.data(), out.size(), json.data(), json.size(), kZstdLevel);
        if (ZSTD_isError(size)) return;
        out.resize(size);
        compressed->bytes = std::move(out);
    });
    return compressed->bytes;
}

ServerCache::ServerCache(fs::path data_dir)
    : data_dir_(std::move(data_dir)), server_(std::make_unique<Slot<ServerDocument>>())
{
}

ServerCache::~ServerCache() = default;

std::shared_ptr<const ServerDocument> ServerCache::server()
{
    return server_->get(server_store_path(data_dir_), [&] { return index_server(load_server_store(data_dir_)); });
}

void ServerCache::save_server(const ServerConfig& config)
{
    save_server_store(data_dir_, config);
    server_->put(server_store_path(data_dir_), std::make_shared<const ServerDocument>(index_server(config)));
}

ServerCache::User& ServerCache::user(const std::string& username)
{
    {
        std::shared_lock lock(users_mutex_);
        auto it = users_.find(username);
        if (it != users_.end()) return *it->second;
    }
    std::unique_lock lock(users_mutex_);
    auto& slot = users_[username];
    if (!slot) slot = std::make_unique<User>();
    return *slot;
}

std::shared_ptr<const StateDocument> ServerCache::state(const std::string& username)
{
    // Checked before the name becomes a key or a path.
    fs::path path = user_state_path(data_dir_, username);
    return user(username).slot.get(path, [&] { return state_document(load_user_state(data_dir_, username)); });
}

std::unique_lock<std::mutex> ServerCache::lock_user(const std::string& username)
{
    (void)user_state_path(data_dir_, username);
    return std::unique_lock(user(username).write_mutex);
}

std::shared_ptr<const StateDocument> ServerCache::save_state(const std::string& username, AccountSyncState state)
{
    save_user_state(data_dir_, username, state);
    auto doc = std::make_shared<const StateDocument>(state_document(std::move(state)));
    user(username).slot.put(user_state_path(data_dir_, username), doc);
    return doc;
}

}  // namespace ovik::sync
