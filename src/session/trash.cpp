// `session trash`, `session trash-list` and `session restore`: a trashed
// session lives in "<home>/ovik-trash/<entry>" (manifest and rollout copy)
// until it is restored exactly where it was.
#include "platform/atomic_file.hpp"
#include "session/commands.hpp"
#include "session/home_paths.hpp"
#include "session/home_set.hpp"
#include "session/list.hpp"
#include "session/rollout_files.hpp"
#include "session/session_index.hpp"
#include "session/state_db.hpp"
#include "session/trash_manifest.hpp"
#include "store/paths.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/table.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

namespace fs = std::filesystem;

namespace ovik::session {

namespace {

// The copy's name inside the entry: the rollout's own file name when it is text.
std::string backup_file_name(const fs::path& rollout)
{
    // A name that is not valid UTF-8 is replaced by a fixed name chosen by compression, so the
    // manifest can record it as text.
    std::string name = rollout.filename().string();
    if (!name.empty() && text::is_valid_utf8(name)) return name;
    return is_compressed_rollout(rollout) ? "rollout.jsonl.zst" : "rollout.jsonl";
}

// Everything that restore needs (manifest, row copy, rollout copy, index lines) is saved in the
// entry before the row and the rollout are removed from the home.
void trash_one(const fs::path& default_home, const std::string& id, bool all_homes, FILE* out)
{
    auto found = find_thread(default_home, id, all_homes);
    if (!found) fail("会话不存在: {}", id);
    const HomeTarget& home = found->home;
    const ThreadRowData& thread = found->thread;

    // The folder name joins the backup stamp, the sanitized id and the home name, so the same id
    // trashed from two homes gets separate folders.
    fs::path entry = trash_dir(home.path) / fmt::format("{}-{}-{}", clock::backup_stamp(clock::now()),
                                                        sanitize_segment(thread.id), sanitize_segment(home.name));
    std::error_code ec;
    fs::create_directories(entry, ec);
    if (ec) throw os_error(ec.value()).context(fmt::format("创建垃圾箱目录失败: {}", path_to_string(entry)));

    TrashManifest manifest;
    manifest.home_name = home.name;
    manifest.home_path = path_to_string(home.path);
    manifest.session_id = thread.id;
    manifest.original_rollout_path = thread.rollout_path;
    manifest.thread = thread;

    // A compressed rollout is kept as the file it is, under its own name.
    auto found_rollout = find_rollout_file(home.path, thread.rollout_path);
    // When no rollout file is found, no copy is made and `rollout_backup_file` stays empty.
    // Restore then puts back only the row and the index lines.
    fs::path rollout = found_rollout.value_or(resolve_in_home(home.path, thread.rollout_path));
    if (found_rollout) {
        std::string name = backup_file_name(rollout);
        with_context(
            fmt::format("备份 rollout 失败: source={}, trash={}", path_to_string(rollout), path_to_string(entry)),
            [&] { copy_file_over(rollout, entry / name); });
        manifest.rollout_backup_file = name;
    }

    // The manifest is written before the index loses the lines it records,
    // so a failure from here on never loses an index line.
    remove_session_index_entries(home.path, thread.id, [&](const std::vector<std::string>& removed) {
        manifest.session_index_entries = removed;
        // `deleted_at` is the time the manifest is written; `trash-list` sorts on it as text.
        manifest.deleted_at = clock::rfc3339(clock::now());
        platform::write_atomic(entry / "manifest.json", pretty_json(manifest_to_json(manifest)));
    });

    // The row is deleted only after `manifest.thread` holds a full copy, so `restore_one` can
    // upsert it back.
    StateDb::open(home.path).remove(thread.id);
    // A rollout that is already gone is not an error; only a failed removal throws.
    if (file_exists(rollout)) {
        fs::remove(rollout, ec);
        if (ec) {
            throw os_error(ec.value()).context(fmt::format("删除 rollout 文件失败: {}", path_to_string(rollout)));
        }
    }
    print_text(fmt::format("已移入垃圾箱: {} ({})\n", thread.id, path_to_string(entry)), out);
}

// The manifest path is kept so that `restore_one` can find the entry folder, read the backup from
// it and delete it.
struct CollectedEntry {
    fs::path manifest_path;
    TrashManifest manifest;
};

TrashManifest read_manifest(const fs::path& manifest_path)
{
    // Read and parse errors are not caught here, so one unreadable manifest ends the whole listing
    // or restore.
    std::string text = with_context(fmt::format("读取 manifest 失败: {}", path_to_string(manifest_path)),
                                    [&] { return platform::read_whole_file(manifest_path); });
    return parse_manifest(text);
}

// Calls visit(index of the home, manifest path, manifest) for every entry
// of the homes' trash, home by home in folder order.
void for_each_trash_entry(const std::vector<HomeTarget>& homes,
                          const std::function<void(size_t, fs::path&&, TrashManifest&&)>& visit)
{
    for (size_t h = 0; h < homes.size(); ++h) {
        fs::path dir = trash_dir(homes[h].path);
        // Homes without a trash folder, and entries without `manifest.json`, are skipped without
        // error.
        if (!file_exists(dir)) continue;
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) throw os_error(ec.value()).context(fmt::format("读取垃圾箱失败: {}", path_to_string(dir)));
        // `increment(ec)` reports errors through `ec`: the check inside the loop catches an error
        // before the next entry, and the check after it catches one that ended the loop.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) throw os_error(ec.value());
            fs::path manifest_path = it->path() / "manifest.json";
            if (!file_exists(manifest_path)) continue;
            TrashManifest manifest = read_manifest(manifest_path);
            visit(h, std::move(manifest_path), std::move(manifest));
        }
        if (ec) throw os_error(ec.value());
    }
}

// Every entry of the chosen homes is loaded into memory, ordered by home and then by folder order.
std::vector<CollectedEntry> collect_trash(const fs::path& default_home, bool all_homes)
{
    std::vector<CollectedEntry> out;
    for_each_trash_entry(homes(default_home, all_homes), [&](size_t, fs::path&& path, TrashManifest&& manifest) {
        out.push_back({std::move(path), std::move(manifest)});
    });
    return out;
}

// A trash entry's place in `trash-list`: the newest deletion first; only
// this and where the entry lives are kept while the list is sorted.
struct TrashKey {
    // The timestamp is compared as a string; the stable sort keeps home and folder order for equal
    // timestamps.
    std::string deleted_at;
    size_t home;
    std::string folder;
};

fs::path entry_folder(const fs::path& manifest_path)
{
    // The function fails with a message rather than returning an empty path.
    if (!manifest_path.has_parent_path()) fail("manifest 路径无父目录: {}", path_to_string(manifest_path));
    return manifest_path.parent_path();
}

void restore_one(const std::string& id, const std::vector<CollectedEntry>& trash, FILE* out)
{
    // The first match in home and folder order wins, so an id trashed more than once is restored
    // from the first entry found.
    auto it = std::find_if(trash.begin(), trash.end(),
                           [&](const CollectedEntry& e) { return e.manifest.session_id == id; });
    if (it == trash.end()) fail("垃圾箱中没有找到会话: {}", id);
    const TrashManifest& m = it->manifest;
    // The path recorded in the manifest is used, not the current home list, so the session returns
    // to the folder it left.
    fs::path home = m.home_path;

    // The row goes back first, and the upsert replaces any row that now has the same id.
    StateDb::open(home).upsert(m.thread);

    if (m.rollout_backup_file) {
        fs::path source = entry_folder(it->manifest_path) / *m.rollout_backup_file;
        fs::path target = resolve_in_home(home, m.original_rollout_path);
        // A rollout Codex had compressed goes back compressed, beside the
        // ".jsonl" name its row keeps.
        if (is_compressed_rollout(source) && !is_compressed_rollout(target)) target += ".zst";
        create_rollout_dir(target);
        with_context(
            fmt::format("恢复 rollout 失败: source={}, target={}", path_to_string(source), path_to_string(target)),
            [&] { copy_file_over(source, target); });
    }

    if (!m.session_index_entries.empty()) restore_session_index_entries(home, m.session_index_entries);

    fs::path folder = entry_folder(it->manifest_path);
    std::error_code ec;
    // A vanished folder is reported as an error, even though the row, rollout and index lines are
    // already restored by this point.
    if (!file_exists(folder)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    else fs::remove_all(folder, ec);
    if (ec) throw os_error(ec.value()).context(fmt::format("清理垃圾箱条目失败: {}", path_to_string(folder)));
    print_text(fmt::format("已恢复会话: {}\n", id), out);
}

}  // namespace

void trash_sessions(const platform::Context& ctx, const std::vector<std::string>& session_ids, bool all_homes)
{
    if (session_ids.empty()) fail("至少需要提供一个 session id");
    // Ids are trashed in argument order; a failure stops the rest and leaves the earlier ids
    // trashed.
    for (const auto& id : session_ids) trash_one(ctx.home, id, all_homes, ctx.out);
}

void list_trash(const platform::Context& ctx, bool all_homes, bool json)
{
    // Every manifest is read (and checked) once for its place before anything
    // is printed, and again when its turn comes.
    std::vector<HomeTarget> targets = homes(ctx.home, all_homes);
    std::vector<TrashKey> keys;
    for_each_trash_entry(targets, [&](size_t home, fs::path&& path, TrashManifest&& manifest) {
        // Only the sort key and the entry's location are kept; the manifest is read again at print
        // time.
        keys.push_back({std::move(manifest.deleted_at), home, path.parent_path().filename().string()});
    });
    // Sorting in descending string order puts the newest first when the stamps share one format.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const TrashKey& a, const TrashKey& b) { return a.deleted_at > b.deleted_at; });

    const text::Table table({{22, text::Cut::Dots},
                             {12, text::Cut::Dots},
                             {24, text::Cut::None, true, false},
                             {80, text::Cut::Dots, false}});
    ListPrinter printer(json, "垃圾箱为空。\n", table.row({"ID", "Home", "Deleted At", "Title"}), ctx.out);
    for (const TrashKey& key : keys) {
        fs::path entry = trash_dir(targets[key.home].path) / key.folder;
        fs::path manifest_path = entry / "manifest.json";
        // Restored by another command since it was first read.
        if (!file_exists(manifest_path)) continue;
        TrashManifest m = read_manifest(manifest_path);
        printer.add(
            [&] {
                ojson item = ojson::object();
                item["home_name"] = m.home_name;
                item["home_path"] = m.home_path;
                item["session_id"] = m.session_id;
                item["title"] = json_or_null(m.thread.title);
                item["cwd"] = json_or_null(m.thread.cwd);
                item["deleted_at"] = m.deleted_at;
                item["trash_dir"] = path_to_string(entry);
                return item;
            },
            [&] {
                return table.row({m.session_id, m.home_name, m.deleted_at, m.thread.title.value_or("-")});
            });
    }
    printer.finish();
}

void restore_sessions(const platform::Context& ctx, const std::vector<std::string>& session_ids, bool all_homes)
{
    if (session_ids.empty()) fail("至少需要提供一个 session id");
    // The trash is collected once, before any restore. A repeated id then finds an entry whose
    // folder is already removed, and that restore fails.
    auto trash = collect_trash(ctx.home, all_homes);
    for (const auto& id : session_ids) restore_one(id, trash, ctx.out);
}

}  // namespace ovik::session
