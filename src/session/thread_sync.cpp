// `session sync-threads`: every home receives the threads (rollout file, row
// and, on the old schema, index line) that another home has and it lacks.
// Rows are copied whole and point at the copied file by its absolute path.
#include "session/commands.hpp"
#include "session/helpers.hpp"
#include "session/home_set.hpp"
#include "session/listing.hpp"
#include "session/session_index.hpp"
#include "session/state_db.hpp"
#include "store/paths.hpp"
#include "util/error.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <set>

namespace fs = std::filesystem;

namespace ovik::session {

namespace {

struct SyncThreadAction {
    std::string session_id;
    std::string source_home;
    std::string target_home;
    std::string action;
    std::string detail;
};

struct SourceThread {
    const HomeTarget* home;
    ThreadRowData thread;
};

// Where the copy goes in the target: the same place relative to the home
// when that is free, else the sync folder of the source home.
fs::path target_file_for(const HomeTarget& source, const HomeTarget& target, const fs::path& source_rollout)
{
    fs::path candidate{relative_path(source.path, source_rollout)};
    if (!candidate.is_absolute()) candidate = target.path / candidate;
    if (!file_exists(candidate)) return candidate;
    std::string name = source_rollout.filename().string();
    if (name.empty() || !is_valid_utf8(name)) name = "rollout.jsonl";
    return target.path / "sessions" / "ovik-sync" / sanitize_segment(source.name) / name;
}

void copy_thread(const SourceThread& src, const HomeTarget& target, const fs::path& source_rollout,
                 const fs::path& target_file, const ThreadRowData& row, const std::set<std::string>& index_ids,
                 StateBackupOnce& backup)
{
    backup.before_change();
    create_rollout_dir(target_file);
    with_context(fmt::format("复制 rollout 失败: source={}, target={}", path_to_string(source_rollout),
                             path_to_string(target_file)),
                 [&] { copy_file_over(source_rollout, target_file); });
    StateDb db = StateDb::open(target.path);
    db.upsert(row);
    // On Codex's current schema the index only logs renames: a line would
    // rename the copy to its title, over the `name` its row already carries.
    if (!db.current_schema() && !index_ids.count(src.thread.id))
        append_session_index_entry(target.path, index_entry_from_thread(row));
}

void print_actions(const std::vector<SyncThreadAction>& actions, bool json)
{
    auto to_json = [](const SyncThreadAction& a) {
        ojson item = ojson::object();
        item["session_id"] = a.session_id;
        item["source_home"] = a.source_home;
        item["target_home"] = a.target_home;
        item["action"] = a.action;
        item["detail"] = a.detail;
        return item;
    };
    print_list(actions, json, to_json, "所有 home 的会话线程已经一致。\n", "", [](const SyncThreadAction& a) {
        return fmt::format("{} -> {} {}: {}\n", a.source_home, a.target_home, a.session_id, a.action);
    });
}

}  // namespace

void sync_threads(bool all_homes, bool dry_run, bool json)
{
    std::vector<HomeTarget> targets = homes(all_homes);
    if (targets.size() < 2) fail("sync-threads 至少需要两个 home，请先用 `ovik home create` 添加实例");

    // Every thread once, from the first home that holds it; gathered before
    // any copy, so a copied thread never becomes a source.
    std::vector<SourceThread> all_threads;
    std::set<std::string> known;
    std::vector<std::set<std::string>> index_ids;  // per home, in home order
    for (const auto& home : targets) {
        auto rows = read_thread_rows_for_home(home.path);
        index_ids.push_back(read_session_index_ids(home.path));
        for (auto& row : rows)
            if (known.insert(row.id).second) all_threads.push_back({&home, std::move(row)});
    }

    std::vector<SyncThreadAction> actions;
    for (size_t t = 0; t < targets.size(); ++t) {
        const HomeTarget& target = targets[t];
        // A home where Codex never ran has no database to take the rows: writing
        // there would leave an empty database and stray rollouts, then fail.
        if (!file_exists(state_db_path(target.path))) {
            fmt::print(stderr, "提示: home {} 没有 state_5.sqlite，已跳过。\n", target.name);
            continue;
        }
        std::set<std::string> present;
        for (const auto& row : read_thread_rows_for_home(target.path)) present.insert(row.id);
        StateBackupOnce backup(target.path);
        for (const auto& src : all_threads) {
            if (present.count(src.thread.id)) continue;
            fs::path source_rollout = resolve_in_home(src.home->path, src.thread.rollout_path);
            if (!file_exists(source_rollout)) {
                actions.push_back({src.thread.id, src.home->name, target.name, "skip", "source rollout missing"});
                continue;
            }
            fs::path target_file = target_file_for(*src.home, target, source_rollout);
            ThreadRowData row = src.thread;
            row.rollout_path = absolute_path_text(target_file);
            actions.push_back(
                {row.id, src.home->name, target.name, dry_run ? "would_sync" : "synced", row.rollout_path});
            if (!dry_run) copy_thread(src, target, source_rollout, target_file, row, index_ids[t], backup);
        }
    }
    print_actions(actions, json);
}

}  // namespace ovik::session
