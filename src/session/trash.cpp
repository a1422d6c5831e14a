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

namespace fs = std::filesystem;

namespace ovik::session {

namespace {

// The copy's name inside the entry: the rollout's own file name when it is text.
std::string backup_file_name(const fs::path& rollout)
{
    std::string name = rollout.filename().string();
    if (!name.empty() && text::is_valid_utf8(name)) return name;
    return is_compressed_rollout(rollout) ? "rollout.jsonl.zst" : "rollout.jsonl";
}

void trash_one(const fs::path& default_home, const std::string& id, bool all_homes, FILE* out)
{
    auto found = find_thread(default_home, id, all_homes);
    if (!found) fail("会话不存在: {}", id);
    const HomeTarget& home = found->home;
    const ThreadRowData& thread = found->thread;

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
        manifest.deleted_at = clock::rfc3339(clock::now());
        platform::write_atomic(entry / "manifest.json", pretty_json(manifest_to_json(manifest)));
    });

    StateDb::open(home.path).remove(thread.id);
    if (file_exists(rollout)) {
        fs::remove(rollout, ec);
        if (ec) {
            throw os_error(ec.value()).context(fmt::format("删除 rollout 文件失败: {}", path_to_string(rollout)));
        }
    }
    print_text(fmt::format("已移入垃圾箱: {} ({})\n", thread.id, path_to_string(entry)), out);
}

struct CollectedEntry {
    fs::path manifest_path;
    TrashManifest manifest;
};

std::vector<CollectedEntry> collect_trash(const fs::path& default_home, bool all_homes)
{
    std::vector<CollectedEntry> out;
    for (const auto& home : homes(default_home, all_homes)) {
        fs::path dir = trash_dir(home.path);
        if (!file_exists(dir)) continue;
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) throw os_error(ec.value()).context(fmt::format("读取垃圾箱失败: {}", path_to_string(dir)));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) throw os_error(ec.value());
            fs::path manifest_path = it->path() / "manifest.json";
            if (!file_exists(manifest_path)) continue;
            std::string text = with_context(fmt::format("读取 manifest 失败: {}", path_to_string(manifest_path)),
                                            [&] { return platform::read_whole_file(manifest_path); });
            out.push_back({manifest_path, parse_manifest(text)});
        }
        if (ec) throw os_error(ec.value());
    }
    return out;
}

fs::path entry_folder(const fs::path& manifest_path)
{
    if (!manifest_path.has_parent_path()) fail("manifest 路径无父目录: {}", path_to_string(manifest_path));
    return manifest_path.parent_path();
}

void restore_one(const std::string& id, const std::vector<CollectedEntry>& trash, FILE* out)
{
    auto it = std::find_if(trash.begin(), trash.end(),
                           [&](const CollectedEntry& e) { return e.manifest.session_id == id; });
    if (it == trash.end()) fail("垃圾箱中没有找到会话: {}", id);
    const TrashManifest& m = it->manifest;
    fs::path home = m.home_path;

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
    if (!file_exists(folder)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    else fs::remove_all(folder, ec);
    if (ec) throw os_error(ec.value()).context(fmt::format("清理垃圾箱条目失败: {}", path_to_string(folder)));
    print_text(fmt::format("已恢复会话: {}\n", id), out);
}

}  // namespace

void trash_sessions(const platform::Context& ctx, const std::vector<std::string>& session_ids, bool all_homes)
{
    if (session_ids.empty()) fail("至少需要提供一个 session id");
    for (const auto& id : session_ids) trash_one(ctx.home, id, all_homes, ctx.out);
}

void list_trash(const platform::Context& ctx, bool all_homes, bool json)
{
    auto trash = collect_trash(ctx.home, all_homes);
    std::stable_sort(trash.begin(), trash.end(), [](const CollectedEntry& a, const CollectedEntry& b) {
        return a.manifest.deleted_at > b.manifest.deleted_at;
    });

    auto to_json = [](const CollectedEntry& e) {
        const TrashManifest& m = e.manifest;
        ojson item = ojson::object();
        item["home_name"] = m.home_name;
        item["home_path"] = m.home_path;
        item["session_id"] = m.session_id;
        item["title"] = json_or_null(m.thread.title);
        item["cwd"] = json_or_null(m.thread.cwd);
        item["deleted_at"] = m.deleted_at;
        item["trash_dir"] = path_to_string(e.manifest_path.parent_path());
        return item;
    };
    const text::Table table({{22, text::Cut::Dots},
                             {12, text::Cut::Dots},
                             {24, text::Cut::None, true, false},
                             {80, text::Cut::Dots, false}});
    print_list(
        trash, json, to_json, "垃圾箱为空。\n", table.row({"ID", "Home", "Deleted At", "Title"}),
        [&](const CollectedEntry& e) {
            const TrashManifest& m = e.manifest;
            return table.row({m.session_id, m.home_name, m.deleted_at, m.thread.title.value_or("-")});
        },
        ctx.out);
}

void restore_sessions(const platform::Context& ctx, const std::vector<std::string>& session_ids, bool all_homes)
{
    if (session_ids.empty()) fail("至少需要提供一个 session id");
    auto trash = collect_trash(ctx.home, all_homes);
    for (const auto& id : session_ids) restore_one(id, trash, ctx.out);
}

}  // namespace ovik::session
