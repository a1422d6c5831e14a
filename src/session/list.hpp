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

// A command's result list, printed item by item as the items come: in JSON
// mode the array of the items' JSON; in text mode `header` before the first
// line, or `empty` when no item came.
class ListPrinter {
public:
    ListPrinter(bool json, std::string_view empty, std::string header, FILE* out = stdout)
        : json_(json), empty_(empty), header_(std::move(header)), out_(out), array_(out)
    {
    }

    // to_json() in JSON mode, else line().
    template <typename ToJson, typename Line>
    void add(ToJson&& to_json, Line&& line)
    {
        if (json_) {
            array_.add(to_json());
            return;
        }
        if (!any_) print_text(header_, out_);
        any_ = true;
        print_text(line(), out_);
    }
    void finish();

private:
    bool json_;
    std::string_view empty_;
    std::string header_;
    FILE* out_;
    JsonArrayPrinter array_;
    bool any_ = false;
};

// The whole list at once: ListPrinter over `items`.
template <typename T, typename ToJson, typename Line>
void print_list(const std::vector<T>& items, bool json, ToJson&& to_json, std::string_view empty, std::string header,
                Line&& line, FILE* out = stdout)
{
    ListPrinter printer(json, empty, std::move(header), out);
    for (const auto& item : items) printer.add([&] { return to_json(item); }, [&] { return line(item); });
    printer.finish();
}

}  // namespace ovik::session
