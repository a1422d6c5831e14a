/*
 * Picks the Codex homes a session command visits, finds a thread by id among them, and backs up a
 * home's session data before a change.
 */
#include "session/home_set.hpp"

#include "platform/atomic_file.hpp"
#include "session/rollout_files.hpp"
#include "session/session_index.hpp"
#include "session/state_db.hpp"
#include "store/paths.hpp"
#include "store/store.hpp"

#include <set>

namespace fs = std::filesystem;

namespace ovik::session {

std::vector<HomeTarget> homes(const fs::path& default_home, bool all_homes)
{
    // Only this case leaves the store unread.
    if (!all_homes) return {HomeTarget{"default", default_home}};
    Store store = Store::load(default_home);
    std::vector<HomeTarget> out;
    std::set<std::string> seen;
    for (const Home& h : store.homes) {
        fs::path path = expand_home(h.path);
        // Homes are deduplicated by expanded path text, so the earlier entry's name wins.
        if (!seen.insert(path_to_string(path)).second) continue;
        out.push_back({h.name, path});
    }
    return out;
}

std::optional<FoundThread> find_thread(const fs::path& default_home, std::string_view id, bool all_homes)
{
    for (auto& home : homes(default_home, all_homes)) {
        // Homes without a state database are skipped before any open.
        if (!file_exists(state_db_path(home.path))) continue;
        if (auto thread = StateDb::open(home.path).read_one(id)) return FoundThread{home, std::move(*thread)};
    }
    return std::nullopt;
}

void backup_state_files(const fs::path& home)
{
    // The database is backed up before the index.
    backup_state_db(home);
    platform::backup_if_exists(session_index_path(home), home, "session_index.jsonl");
}

}  // namespace ovik::session
