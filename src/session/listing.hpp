// `session list` and `session stats`: read-only views of the threads of one
// or every home. The handlers are declared in session/commands.hpp.
#pragma once

#include "session/home_set.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace ovik::session {

struct SessionSummary {
    std::string home_name;
    std::string home_path;
    std::string id;
    std::optional<std::string> title;
    std::optional<std::string> cwd;
    std::optional<int64_t> updated_at_ms;
    int64_t tokens_used = 0;
    std::string rollout_path;
    bool archived = false;
};

SessionSummary summary_from_thread(const HomeTarget& home, const ThreadRowData& thread);
ojson summary_to_json(const SessionSummary& summary);

// Writes text to standard output as it is.
void print_text(const std::string& text);

}  // namespace ovik::session
