// `server migrate`: one backend's snapshot restored into the other.
#include "platform/postgres.hpp"
#include "store/paths.hpp"
#include "sync/pg_backend.hpp"
#include "sync/server.hpp"
#include "sync/server_store.hpp"
#include "util/error.hpp"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace ovik::sync {

namespace {

// A data folder counts as holding data once it has users or state files.
bool folder_has_data(const fs::path& data_dir)
{
    if (!load_server_store(data_dir).users.empty()) return true;
    std::error_code ec;
    // The error_code form means a missing states directory yields no entries instead of throwing.
    for (const auto& entry : fs::directory_iterator(states_dir(data_dir), ec))
        if (entry.path().extension() == ".toml") return true;
    return false;
}

}  // namespace

// Copies a whole snapshot from one backend into the other; to_files copies from the database into
// the folder, otherwise from the folder into the database. A target that already holds data is
// refused unless merge is set.
void migrate(const ServerStorage& storage, bool to_files, bool merge, std::FILE* out)
{
    if (!storage.database) fail("server migrate 需要 --database URL（或环境变量 OVIK_SERVER_DATABASE）");
    // The masked URL is what appears in error messages and in the summary line.
    std::string database = platform::mask_database_url(*storage.database);
    std::string folder = path_to_string(storage.data_dir);
    auto files = open_file_backend(storage.data_dir);
    // Copying into the database needs an existing server.toml as its source.
    if (!to_files && !fs::exists(server_store_path(storage.data_dir))) fail("数据目录中没有 server.toml: {}", folder);
    auto db = open_pg_backend(*storage.database);
    ServerBackend& source = to_files ? *db : *files;
    ServerBackend& target = to_files ? *files : *db;
    // The folder counts as occupied if it has users or state files; the database counts as
    // occupied only if it has users.
    bool occupied = to_files ? folder_has_data(storage.data_dir) : !db->snapshot().config.users.empty();
    if (occupied && !merge)
        fail("{}已有数据，未复制任何内容；要合并请加 --merge: {}", to_files ? "数据目录" : "数据库",
             to_files ? folder : database);
    ServerSnapshot snapshot = source.snapshot();
    // When writing into the folder, the states directory is created before restore.
    if (to_files) create_states_dir(storage.data_dir);
    target.restore(snapshot);
    fmt::print(out, "copied {} users, {} sessions, {} states, {} backups from {} to {}\n", snapshot.config.users.size(),
               snapshot.config.sessions.size(), snapshot.states.size(), snapshot.backups.size(),
               to_files ? database : folder, to_files ? folder : database);
}

}  // namespace ovik::sync
