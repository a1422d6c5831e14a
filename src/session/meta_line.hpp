// Reading a rollout's session-metadata line without building a JSON
// document. The line is checked to be exactly one valid JSON value (as a full
// parser would), but only the top-level "type" and the string members of
// "payload" are kept, so a line tens of kilobytes long costs one quick pass.
// It stays hand-written for bench/sessions/run.sh: `session visibility check
// --all-homes` reads this line from every rollout (40 KB by default) and is held
// to at most 3 times `head -n 25` over the same files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ovik::session {

struct SessionMetaFields {
    std::string id;
    std::optional<std::string> timestamp;
    std::optional<std::string> cwd;
    std::optional<std::string> model_provider;
    std::optional<std::string> source;
    std::optional<std::string> cli_version;
    bool operator==(const SessionMetaFields&) const = default;
};

// The fields when `line` (valid UTF-8) is a JSON object whose "type" is the
// string "session_meta" and whose "payload" is an object with a string "id";
// nothing otherwise, also for text that is not valid JSON. For a key given
// twice the last value counts.
std::optional<SessionMetaFields> parse_session_meta_line(std::string_view line);

}  // namespace ovik::session
