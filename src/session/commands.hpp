// The `session` commands over Codex's state database, rollout files and
// session index.
#pragma once

#include "platform/context.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace ovik::session {

void list_sessions(const platform::Context& ctx, bool all_homes, bool json);
void session_stats(const platform::Context& ctx, const std::string& session_id, bool all_homes, bool json);
void trash_sessions(const platform::Context& ctx, const std::vector<std::string>& session_ids, bool all_homes);
void list_trash(const platform::Context& ctx, bool all_homes, bool json);
void restore_sessions(const platform::Context& ctx, const std::vector<std::string>& session_ids, bool all_homes);
void visibility_check(const platform::Context& ctx, bool all_homes, bool json);
// How many issues `visibility check` finds in one home (reads only).
size_t visibility_issue_count(const std::string& home_name, const std::filesystem::path& home);
void visibility_repair(const platform::Context& ctx, bool all_homes, bool json);
void sync_threads(const platform::Context& ctx, bool all_homes, bool dry_run, bool json);

}  // namespace ovik::session
