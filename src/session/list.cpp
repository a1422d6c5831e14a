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
#include <optional>
#include <vector>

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

// When a row was last updated: updated_at_ms, else updated_at in seconds.
std::optional<int64_t> updated_millis(const ThreadRowData& t)
{
    int64_t product;
    if (t.updated_at_ms) return t.updated_at_ms;
    if (t.updated_at && !__builtin_mul_overflow(*t.updated_at, int64_t{1000}, &product)) return product;
    return std::nullopt;
}

// A row's place in the list: newest first, rows without a time last.
struct ListKey {
    std::optional<int64_t> updated_ms;
    int64_t rowid;

    bool before(const ListKey& other) const
    {
        if (!other.updated_ms) return updated_ms.has_value();
        return updated_ms && *updated_ms > *other.updated_ms;
    }
};

// The rows of one home in list order: only their places are kept, each row
// is read again when its turn comes. One snapshot serves both reads.
class HomeRows {
public:
    static HomeRows read(const HomeTarget& home)
    {
        HomeRows rows(home, StateDb::open_for_reading(home.path));
        rows.db_.hold_snapshot();
        RowReader scan = rows.db_.scan();
        while (scan.next()) rows.keys_.push_back({updated_millis(scan.row()), scan.rowid()});
        // Stable: rows of the same time keep the table's order.
        std::stable_sort(rows.keys_.begin(), rows.keys_.end(),
                         [](const ListKey& a, const ListKey& b) { return a.before(b); });
        return rows;
    }

    const ListKey* head() const { return next_ < keys_.size() ? &keys_[next_] : nullptr; }

    // The row at the head, which moves on.
    SessionSummary take()
    {
        // Checked whole by the first read: now only what the list shows.
        if (!reader_)
            reader_.emplace(db_.by_rowid(
                {"id", "rollout_path", "updated_at", "cwd", "title", "tokens_used", "archived", "updated_at_ms"}));
        int64_t rowid = keys_[next_++].rowid;
        if (!reader_->find(rowid)) fail("Codex 会话记录在读取时消失: rowid {}", rowid);
        return summary_from_thread(home_, reader_->row());
    }

private:
    HomeRows(HomeTarget home, StateDb db) : home_(std::move(home)), db_(std::move(db)) {}

    HomeTarget home_;
    StateDb db_;
    std::vector<ListKey> keys_;
    size_t next_ = 0;
    std::optional<RowReader> reader_;
};

// The home whose head comes first in the list; the earlier home on a tie,
// as a stable sort of all rows would have it. Nothing when all are done.
HomeRows* first_in_order(std::vector<HomeRows>& listed)
{
    HomeRows* first = nullptr;
    for (auto& rows : listed) {
        const ListKey* head = rows.head();
        if (head && (!first || head->before(*first->head()))) first = &rows;
    }
    return first;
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
    s.updated_at_ms = updated_millis(t);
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

void ListPrinter::finish()
{
    if (json_) array_.finish();
    else if (!any_) print_text(std::string(empty_), out_);
}

void list_sessions(const platform::Context& ctx, bool all_homes, bool json)
{
    // Every row is read (and checked) once for its place in the list before
    // anything is printed; then the homes' rows are merged by that place and
    // read again one at a time to be printed.
    std::vector<HomeRows> listed;
    for (const auto& home : homes(ctx.home, all_homes)) {
        if (!file_exists(state_db_path(home.path))) continue;
        listed.push_back(HomeRows::read(home));
    }

    const text::Table table({{22, text::Cut::Dots},
                             {12, text::Cut::Dots},
                             {10, text::Cut::None, true, false},
                             {20, text::Cut::None, true, false},
                             {80, text::Cut::Dots, false}});
    ListPrinter printer(json, "没有找到 Codex 会话。\n", table.row({"ID", "Home", "Tokens", "Updated", "Title"}),
                        ctx.out);
    while (HomeRows* next = first_in_order(listed)) {
        SessionSummary s = next->take();
        printer.add([&] { return summary_to_json(s); },
                    [&] {
                        return table.row({s.id, s.home_name, fmt::format("{}", s.tokens_used),
                                          clock::format_millis(s.updated_at_ms), s.title.value_or("-")});
                    });
    }
    printer.finish();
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
