// Which Codex homes a session command works on, finding a thread among them,
// and the backup taken before a home's session data is changed.
#pragma once

#include "session/thread_row.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovik::session {

struct HomeTarget {
    std::string name;
    std::filesystem::path path;
};

// Without `all_homes` the default Codex home `default_home` (named "default");
// with it every home of its store in stored order, tilde-expanded, the first
// of any that share a path.
std::vector<HomeTarget> homes(const std::filesystem::path& default_home, bool all_homes);

struct FoundThread {
    HomeTarget home;
    ThreadRowData thread;
};

// The first home (of `homes(default_home, all_homes)`, skipping those without
// a database) whose `threads` holds exactly this id.
std::optional<FoundThread> find_thread(const std::filesystem::path& default_home, std::string_view id, bool all_homes);

// Backs up the home's `state_5.sqlite` (online backup) and then its
// `session_index.jsonl` into "<home>/ovik-backups"; missing files are skipped.
void backup_state_files(const std::filesystem::path& home);

// One backup of a home's session data before the first change a command
// makes there: a run that changes thousands of threads keeps one copy of
// the state it started from, not thousands of copies of the database.
class StateBackupOnce {
public:
    explicit StateBackupOnce(std::filesystem::path home) : home_(std::move(home)) {}
    void before_change()
    {
        if (done_) return;
        backup_state_files(home_);
        done_ = true;
    }

private:
    std::filesystem::path home_;
    bool done_ = false;
};

}  // namespace ovik::session
