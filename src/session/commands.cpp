/*
 * Each `session` command here passes only its own name, as the user types it, to not_ready; the
 * arguments it receives are not read.
 */
#include "session/commands.hpp"

#include "util/not_ready.hpp"

namespace ovik::session {

void list_sessions(bool, bool) { not_ready("session list"); }
void session_stats(const std::string&, bool, bool) { not_ready("session stats"); }
void trash_sessions(const std::vector<std::string>&, bool) { not_ready("session trash"); }
void list_trash(bool, bool) { not_ready("session trash-list"); }
void restore_sessions(const std::vector<std::string>&, bool) { not_ready("session restore"); }
void visibility_check(bool, bool) { not_ready("session visibility check"); }
void visibility_repair(bool, bool) { not_ready("session visibility repair"); }
void sync_threads(bool, bool, bool) { not_ready("session sync-threads"); }

}  // namespace ovik::session
