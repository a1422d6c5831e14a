#include "session/list.hpp"

#include "session/commands.hpp"
#include "session/rollout_files.hpp"
#include "session/rollout.hpp"
#include "session/state_db.hpp"
#include "store/paths.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/table.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace fs = std::filesystem;

namespace ovik::session {

namespace {

std::string figure_or_dash(const std::optional<int64_t>& v)
{
    return v ? fmt::format("{}", *v) : "-";
}

std::string figure_or_dash(const std::optional<uint64_t>& v)
{
    return v ? fmt::format("{}", *v) : "-";
}

}  // namespace

SessionSummary summary_from_thread(const HomeTarget& home, const ThreadRowData& t)
{
    SessionSummary s;
    s.home_name = home.name;
    s.home_path = path_to_string(home.path);
    s.id = t.id;
    s.title = t.title;
    s.cwd = t.cwd;
    int64_t product;
    if (t.updated_at_ms) s.updated_at_ms = t.updated_at_ms;
    else if (t.updated_at && !__builtin_mul_overflow(*t.updated_at, int64_t{1000}, &product)) s.updated_at_ms = product;
    s.tokens_used = t.tokens_used.value_or(0);
    s.rollout_path = t.rollout_path;
    s.archived = t.archived.value_or(0) != 0;
    return s;
}

ojson summary_to_json(const SessionSummary& s)
{
    ojson out = ojson::object();
    out["home_name"] = s.home_name;
    out["home_path"] = s.home_path;
    out["id"] = s.id;
    out["title"] = json_or_null(s.title);
    out["cwd"] = json_or_null(s.cwd);
    out["updated_at_ms"] = json_or_null(s.updated_at_ms);
    out["tokens_used"] = s.tokens_used;
    out["rollout_path"] = s.rollout_path;
    out["archived"] = s.archived;
    return out;
}

void print_text(const std::string& s, FILE* out)
{
    // Titles, names and paths come from files anyone may have written.
    std::string safe = text::escape_control_lines(s);
    std::fwrite(safe.data(), 1, safe.size(), out);
}

void list_sessions(const platform::Context& ctx, bool all_homes, bool json)
{
    std::vector<SessionSummary> summaries;
    for (const auto& home : homes(ctx.home, all_homes)) {
        if (!file_exists(state_db_path(home.path))) continue;
        StateDb::open(home.path).for_each_row(
            [&](ThreadRowData&& row) { summaries.push_back(summary_from_thread(home, row)); });
    }
    std::stable_sort(summaries.begin(), summaries.end(), [](const SessionSummary& a, const SessionSummary& b) {
        if (!b.updated_at_ms) return a.updated_at_ms.has_value();
        return a.updated_at_ms && *a.updated_at_ms > *b.updated_at_ms;
    });

    const text::Table table({{22, text::Cut::Dots},
                             {12, text::Cut::Dots},
                             {10, text::Cut::None, true, false},
                             {20, text::Cut::None, true, false},
                             {80, text::Cut::Dots, false}});
    print_list(
        summaries, json, summary_to_json, "没有找到 Codex 会话。\n",
        table.row({"ID", "Home", "Tokens", "Updated", "Title"}),
        [&](const SessionSummary& s) {
            return table.row({s.id, s.home_name, fmt::format("{}", s.tokens_used),
                              clock::format_millis(s.updated_at_ms), s.title.value_or("-")});
        },
        ctx.out);
}

void session_stats(const platform::Context& ctx, const std::string& session_id, bool all_homes, bool json)
{
    auto found = find_thread(ctx.home, session_id, all_homes);
    if (!found) fail("会话不存在: {}", session_id);
    SessionSummary summary = summary_from_thread(found->home, found->thread);

    std::optional<uint64_t> bytes, lines;
    std::optional<TokenUsage> tokens;
    if (auto file = find_rollout_file(found->home.path, found->thread.rollout_path)) {
        RolloutFigures figures = read_rollout_figures(*file);
        bytes = figures.bytes;
        lines = figures.lines;
        tokens = figures.tokens;
    }
    TokenUsage usage = tokens.value_or(TokenUsage{});

    if (json) {
        ojson out = ojson::object();
        out["session"] = summary_to_json(summary);
        out["rollout_bytes"] = json_or_null(bytes);
        out["rollout_lines"] = json_or_null(lines);
        out["sqlite_tokens_used"] = summary.tokens_used;
        out["rollout_total_tokens"] = json_or_null(usage.total);
        out["rollout_input_tokens"] = json_or_null(usage.input);
        out["rollout_output_tokens"] = json_or_null(usage.output);
        print_json(out, ctx.out);
        return;
    }
    std::string out;
    out += fmt::format("id: {}\n", summary.id);
    out += fmt::format("home: {} ({})\n", summary.home_name, summary.home_path);
    out += fmt::format("title: {}\n", text::escape_control(summary.title.value_or("-")));
    out += fmt::format("cwd: {}\n", text::escape_control(summary.cwd.value_or("-")));
    out += fmt::format("updated: {}\n", clock::format_millis(summary.updated_at_ms));
    out += fmt::format("sqlite_tokens_used: {}\n", summary.tokens_used);
    out += fmt::format("rollout_tokens: total={}, input={}, output={}\n", figure_or_dash(usage.total),
                       figure_or_dash(usage.input), figure_or_dash(usage.output));
    out += fmt::format("rollout_file: {} (bytes={}, lines={})\n", summary.rollout_path, figure_or_dash(bytes),
                       figure_or_dash(lines));
    print_text(out, ctx.out);
}

}  // namespace ovik::session
