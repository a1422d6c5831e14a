// The `session` set over the Codex homes' sessions: list, stats, trash,
// trash-list, restore, visibility check/repair, sync-threads.
#pragma once

#include "cli/commands/record.hpp"

#include <vector>

namespace ovik::cli {

// Records of the `session` set. Every all_homes defaults to false, meaning the default home only,
// and every json defaults to false.
struct SessionList {
    bool all_homes = false, json = false;
    bool operator==(const SessionList&) const = default;
};
struct SessionStats {
    std::string session_id;
    bool all_homes = false, json = false;
    bool operator==(const SessionStats&) const = default;
};
// session_ids holds every SESSION_IDS positional in order. The positional is not required, so the
// vector may be empty; SessionRestore works the same way.
struct SessionTrash {
    std::vector<std::string> session_ids;
    bool all_homes = false;
    bool operator==(const SessionTrash&) const = default;
};
struct TrashList {
    bool all_homes = false, json = false;
    bool operator==(const TrashList&) const = default;
};
struct SessionRestore {
    std::vector<std::string> session_ids;
    bool all_homes = false;
    bool operator==(const SessionRestore&) const = default;
};
// VisibilityCheck and VisibilityRepair have the same fields, but as distinct types they route to
// visibility_check and visibility_repair respectively.
struct VisibilityCheck {
    bool all_homes = false, json = false;
    bool operator==(const VisibilityCheck&) const = default;
};
struct VisibilityRepair {
    bool all_homes = false, json = false;
    bool operator==(const VisibilityRepair&) const = default;
};
// dry_run comes from --dry-run under `session sync-threads`; all three flags default to false.
struct SyncThreads {
    bool all_homes = false, dry_run = false, json = false;
    bool operator==(const SyncThreads&) const = default;
};

void add_session(Tree& tree);

void handle(const SessionList& c, const platform::Context& ctx);
void handle(const SessionStats& c, const platform::Context& ctx);
void handle(const SessionTrash& c, const platform::Context& ctx);
void handle(const TrashList& c, const platform::Context& ctx);
void handle(const SessionRestore& c, const platform::Context& ctx);
void handle(const VisibilityCheck& c, const platform::Context& ctx);
void handle(const VisibilityRepair& c, const platform::Context& ctx);
void handle(const SyncThreads& c, const platform::Context& ctx);

}  // namespace ovik::cli
