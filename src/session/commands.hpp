// The `session` commands over Codex's state database, rollout files and
// session index.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace ovik::session {

void list_sessions(bool all_homes, bool json);
void session_stats(const std::string& session_id, bool all_homes, bool json);
void trash_sessions(const std::vector<std::string>& session_ids, bool all_homes);
void list_trash(bool all_homes, bool json);
void restore_sessions(const std::vector<std::string>& session_ids, bool all_homes);
void visibility_check(bool all_homes, bool json);
// How many issues `visibility check` finds in one home (reads only).
size_t visibility_issue_count(const std::string& home_name, const std::filesystem::path& home);
void visibility_repair(bool all_homes, bool json);
void sync_threads(bool all_homes, bool dry_run, bool json);

}  // namespace ovik::session
