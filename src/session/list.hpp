// `session list` and `session stats`: read-only views of the threads of one
// or every home. The handlers are declared in session/commands.hpp.
#pragma once

#include "session/home_set.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <optional>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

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

// Writes text to standard output, control characters escaped (line feeds kept).
void print_text(const std::string& s, FILE* out = stdout);

// A command's result list: in JSON mode the array of to_json(item); in text
// mode `empty` when there is no item, else `header` and then line(item) for each.
template <typename T, typename ToJson, typename Line>
void print_list(const std::vector<T>& items, bool json, ToJson&& to_json, std::string_view empty, std::string header,
                Line&& line, FILE* out = stdout)
{
    if (json) {
        ojson list = ojson::array();
        for (const auto& item : items) list.push_back(to_json(item));
        print_json(list, out);
        return;
    }
    if (items.empty()) {
        print_text(std::string(empty), out);
        return;
    }
    for (const auto& item : items) header += line(item);
    print_text(header, out);
}

}  // namespace ovik::session
