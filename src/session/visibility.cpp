// `session visibility check` and `session visibility repair`: whether Codex
// can see each session of a home, and mending what can be mended from disk.
//
// On Codex's current schema (a `threads` table with `preview`) the session
// index is only a log of renamed threads, so a thread without an index line
// is fine; instead a thread is hidden by an empty `preview` or a relative
// `rollout_path` (resolved by Codex against its working directory). A row
// copied before Codex wrote its first message has no preview, title or first
// message at all; its rollout has the message, and the row is mended from it.
#include "session/commands.hpp"
#include "session/home_paths.hpp"
#include "session/home_set.hpp"
#include "session/list.hpp"
#include "session/rollout.hpp"
#include "session/rollout_files.hpp"
#include "session/session_index.hpp"
#include "session/state_db.hpp"
#include "store/paths.hpp"
#include "util/clock.hpp"
#include "util/table.hpp"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace ovik::session {

namespace {

struct VisibilityIssue {
    std::string home_name;
    std::string home_path;
    std::string session_id;
    std::string issue;
    std::string detail;
};

struct RepairAction {
    std::string home_name;
    std::string session_id;
    std::string action;
    std::string detail;
};

VisibilityIssue issue(const HomeTarget& home, const std::string& session_id, std::string kind, std::string detail)
{
    return {home.name, path_to_string(home.path), session_id, std::move(kind), std::move(detail)};
}

RepairAction repair_action(const std::string& home_name, const std::string& session_id, std::string kind,
                           std::string detail)
{
    return {home_name, session_id, std::move(kind), std::move(detail)};
}

bool is_relative(const std::string& rollout_path)
{
    return !is_absolute_text(rollout_path);
}

bool non_empty(const std::optional<std::string>& s)
{
    return s && !s->empty();
}

bool preview_empty(const ThreadRowData& t)
{
    const SqlValue* preview = t.extra_value("preview");
    return !preview || std::holds_alternative<std::monostate>(*preview) ||
           (std::holds_alternative<std::string>(*preview) && std::get<std::string>(*preview).empty());
}

// How a live thread that Codex hides for its empty `preview` is mended.
struct HiddenPreview {
    // The preview to set; or, for a row that never got the first message
    // (a copy taken before Codex wrote it), the message from its rollout.
    std::string preview;
    bool from_rollout = false;
};

std::optional<HiddenPreview> hidden_preview(const ThreadRowData& t, const std::optional<fs::path>& rollout)
{
    if (t.archived.value_or(0) != 0 || !preview_empty(t)) return std::nullopt;
    if (non_empty(t.first_user_message) || non_empty(t.title)) return HiddenPreview{preview_for(t), false};
    if (!rollout) return std::nullopt;
    auto message = read_first_user_message(*rollout);
    if (!message) return std::nullopt;
    return HiddenPreview{std::move(*message), true};
}

// The row Codex would have written for a rollout file it never recorded.
ThreadRowData minimal_thread(const RolloutMeta& r, StateDb& db, const std::map<std::string, std::string>& names)
{
    int64_t created = r.timestamp_ms ? *r.timestamp_ms : r.modified_ms ? *r.modified_ms : clock::now_millis();
    int64_t updated = r.modified_ms.value_or(created);
    ThreadRowData t;
    t.id = r.id;
    t.rollout_path = stored_rollout_path(r.file);
    t.created_at = created / 1000;
    t.updated_at = updated / 1000;
    t.created_at_ms = created;
    t.updated_at_ms = updated;
    t.title = r.id;
    t.source = r.source;
    t.cwd = r.cwd;
    t.model_provider = r.model_provider.value_or("openai");
    t.cli_version = r.cli_version.value_or("");
    t.tokens_used = 0;
    t.has_user_event = 1;
    t.archived = 0;
    t.first_user_message = "";
    t.memory_mode = "enabled";

    // Text columns the live table requires but the rollout cannot fill get
    // empty text, so the insert is accepted.
    for (const auto& col : db.columns()) {
        auto core = core_column_index(col.name);
        if (!core || !col.not_null || col.has_default) continue;
        const CoreColumn& c = core_columns()[*core];
        if (c.kind == ColumnKind::Text && !(t.*c.text)) t.*c.text = "";
    }
    // What Codex shows for a thread it re-creates itself: the first prompt,
    // and the name the thread was given.
    if (auto message = read_first_user_message(r.file)) {
        t.first_user_message = *message;
        t.title = *message;
    }
    if (db.current_schema()) t.set_extra("preview", *t.title);
    if (auto name = names.find(r.id); name != names.end() && db.has_column("name")) t.set_extra("name", name->second);
    return t;
}

ojson issue_to_json(const VisibilityIssue& i)
{
    ojson item = ojson::object();
    item["home_name"] = i.home_name;
    item["home_path"] = i.home_path;
    item["session_id"] = i.session_id;
    item["issue"] = i.issue;
    item["detail"] = i.detail;
    return item;
}

void print_actions(const std::vector<RepairAction>& actions, bool json, FILE* out)
{
    auto to_json = [](const RepairAction& a) {
        ojson item = ojson::object();
        item["home_name"] = a.home_name;
        item["session_id"] = a.session_id;
        item["action"] = a.action;
        item["detail"] = a.detail;
        return item;
    };
    print_list(
        actions, json, to_json, "没有需要修复的会话可见性问题。\n", "",
        [](const RepairAction& a) { return fmt::format("{} {}: {}\n", a.home_name, a.session_id, a.detail); }, out);
}

using IssueSink = std::function<void(const VisibilityIssue&)>;

// The columns the check looks at: a row costs the reading of these only.
const std::vector<std::string> checked_columns{"id",       "rollout_path",       "title",
                                               "archived", "first_user_message", "preview"};

void check_thread(const HomeTarget& home, RolloutLocator& rollouts, const ThreadRowData& t, bool current,
                  const std::set<std::string>& index_ids, const IssueSink& report)
{
    bool exists = rollouts.find(t.rollout_path);
    if (!exists) report(issue(home, t.id, "missing_rollout", "rollout not found: " + t.rollout_path));
    if (current) {
        if (exists && is_relative(t.rollout_path))
            report(issue(home, t.id, "relative_rollout_path", "rollout_path is relative: " + t.rollout_path));
        if (preview_empty(t) && hidden_preview(t, exists ? std::optional(rollouts.file()) : std::nullopt))
            report(issue(home, t.id, "hidden_preview", "preview is empty; Codex hides the session"));
    } else if (!index_ids.count(t.id)) {
        report(issue(home, t.id, "missing_index", "session_index.jsonl missing entry"));
    }
}

// The home's issues as they are found: each thread's in the table's order,
// then the index's ids and the rollouts' ids without a thread, in id order.
// Only ids are held, never the rows.
void check_home(const HomeTarget& home, const IssueSink& report)
{
    std::optional<StateDb> db;
    bool current = false;
    if (file_exists(state_db_path(home.path))) {
        db.emplace(StateDb::open_for_reading(home.path));
        db->hold_snapshot();
        current = db->current_schema();
    }
    auto has_thread = [&](const std::string& id) { return db && db->has_thread(id); };
    std::set<std::string> index_ids = read_session_index_ids(home.path);
    std::set<std::string> orphan_rollouts;
    for_each_rollout(home.path, [&](RolloutMeta&& meta) {
        if (!has_thread(meta.id)) orphan_rollouts.insert(std::move(meta.id));
    });

    if (db) {
        RolloutLocator rollouts(home.path);
        RowReader rows = db->scan(checked_columns);
        while (rows.next()) check_thread(home, rollouts, rows.row(), current, index_ids, report);
    }
    for (const auto& id : index_ids)
        if (!has_thread(id)) report(issue(home, id, "orphan_index", "session_index.jsonl entry has no SQLite thread"));
    for (const auto& id : orphan_rollouts)
        report(issue(home, id, "orphan_rollout", "rollout file has no SQLite thread"));
}

void repair_home(const HomeTarget& home, std::vector<RepairAction>& actions)
{
    if (!file_exists(state_db_path(home.path))) return;
    StateDb db = StateDb::open(home.path);
    std::vector<ThreadRowData> threads = db.read_all();
    bool current = db.current_schema();
    std::set<std::string> index_ids = read_session_index_ids(home.path);
    auto rollouts = scan_rollouts(home.path);
    std::set<std::string> thread_ids;
    for (const auto& t : threads) thread_ids.insert(t.id);
    std::map<std::string, std::string> names = read_session_index_names(home.path);

    StateBackupOnce backup(home.path);
    auto repoint = [&](const ThreadRowData& t, const std::string& path) {
        backup.before_change();
        db.set_rollout_path(t.id, path);
        actions.push_back(repair_action(home.name, t.id, "repair_rollout_path", "updated rollout_path to " + path));
    };

    for (const auto& t : threads) {
        auto file = find_rollout_file(home.path, t.rollout_path);
        if (!file) {
            if (auto found = rollouts.find(t.id); found != rollouts.end()) {
                file = found->second.file;
                repoint(t, stored_rollout_path(*file));
            }
        } else if (current && is_relative(t.rollout_path)) {
            repoint(t, stored_rollout_path(*file));
        }
        if (current) {
            if (auto hidden = hidden_preview(t, file)) {
                backup.before_change();
                if (hidden->from_rollout) db.set_first_message(t.id, hidden->preview);
                else db.set_preview(t.id, hidden->preview);
                actions.push_back(repair_action(home.name, t.id, "set_preview", "set preview"));
            }
        } else if (!index_ids.count(t.id)) {
            backup.before_change();
            append_session_index_entry(home.path, index_entry_from_thread(t));
            index_ids.insert(t.id);
            actions.push_back(repair_action(home.name, t.id, "append_index", "added session_index.jsonl entry"));
        }
    }

    for (const auto& [id, meta] : rollouts) {
        if (thread_ids.count(id)) continue;
        backup.before_change();
        ThreadRowData t = minimal_thread(meta, db, names);
        db.upsert(t);
        if (!current && !index_ids.count(id)) {
            append_session_index_entry(home.path, index_entry_from_thread(t));
            index_ids.insert(id);
        }
        actions.push_back(
            repair_action(home.name, id, "insert_thread", "created minimal SQLite thread from rollout metadata"));
    }
}

}  // namespace

void visibility_check(const platform::Context& ctx, bool all_homes, bool json)
{
    const text::Table table({{12, text::Cut::Dots},
                             {22, text::Cut::Dots},
                             {18, text::Cut::None, true, false},
                             {0, text::Cut::None, false, false}});
    ListPrinter printer(json, "没有发现会话可见性问题。\n", table.row({"Home", "Session", "Issue", "Detail"}), ctx.out);
    for (const auto& home : homes(ctx.home, all_homes)) {
        check_home(home, [&](const VisibilityIssue& i) {
            printer.add([&] { return issue_to_json(i); },
                        [&] {
                            return table.row({i.home_name, i.session_id, i.issue, i.detail});
                        });
        });
    }
    printer.finish();
}

size_t visibility_issue_count(const std::string& home_name, const fs::path& home)
{
    size_t count = 0;
    check_home({home_name, home}, [&](const VisibilityIssue&) { ++count; });
    return count;
}

void visibility_repair(const platform::Context& ctx, bool all_homes, bool json)
{
    std::vector<RepairAction> actions;
    for (const auto& home : homes(ctx.home, all_homes)) repair_home(home, actions);
    print_actions(actions, json, ctx.out);
}

}  // namespace ovik::session
