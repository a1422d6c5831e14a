/*
 * Reads and rewrites the home's session_index.jsonl, one JSON object per line with an "id". Each
 * change takes an exclusive lock on a sibling ".lock" file, reads the whole index, edits the text
 * and replaces the file with platform::write_atomic, so changes made under the lock do not
 * interleave. Readers take no lock: read_session_index_ids streams lines, and
 * read_session_index_names loads the whole text. Removal and restore also back up the index before
 * writing.
 */
#include "session/session_index.hpp"

#include "platform/atomic_file.hpp"
#include "platform/file_lock.hpp"
#include "session/rollout_files.hpp"
#include "session/rollout_reader.hpp"
#include "store/paths.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/lines.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace ovik::session {

namespace {

// The caller keeps the returned lock for the whole read, edit and write.
platform::ExclusiveFileLock lock_index(const fs::path& home)
{
    fs::path lock_file = home / "session_index.jsonl.lock";
    return with_context(fmt::format("锁定 session_index 失败: {}", path_to_string(lock_file)),
                        [&] { return platform::ExclusiveFileLock(lock_file); });
}

// The index text; nothing when the file does not exist.
std::optional<std::string> read_index_text(const fs::path& home)
{
    fs::path path = session_index_path(home);
    // A missing file gives nothing; an empty one gives an empty string.
    if (!file_exists(path)) return std::nullopt;
    return with_context(fmt::format("读取 session_index 失败: {}", path_to_string(path)), [&] {
        std::string text = platform::read_whole_file(path);
        if (!text::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
        return text;
    });
}

void add_line(std::string& text, std::string_view line)
{
    // A last line without "\n" gets one first, so two entries never merge. Example: "a" then "b"
    // gives "a\nb\n".
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += line;
    text += '\n';
}

}  // namespace

fs::path session_index_path(const fs::path& home)
{
    return home / "session_index.jsonl";
}

// Gives nothing for a malformed line, a non-object, or an id that is not a string, so such lines
// never match an id.
std::optional<std::string> line_session_id(std::string_view line)
{
    auto value = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    auto id = value.find("id");
    if (id == value.end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

std::set<std::string> read_session_index_ids(const fs::path& home)
{
    std::set<std::string> ids;
    fs::path path = session_index_path(home);
    if (!file_exists(path)) return ids;
    // Line by line: only the ids are kept, however long the index.
    with_context(fmt::format("读取 session_index 失败: {}", path_to_string(path)), [&] {
        LineReader reader(path);
        while (auto line = reader.next()) {
            // One line of invalid UTF-8 fails the whole read.
            if (!text::is_valid_utf8(*line)) throw Error("stream did not contain valid UTF-8");
            if (auto id = line_session_id(*line)) ids.insert(std::move(*id));
        }
    });
    return ids;
}

std::map<std::string, std::string> read_session_index_names(const fs::path& home)
{
    std::map<std::string, std::string> names;
    auto text = read_index_text(home);
    if (!text) return names;
    text::for_each_line(*text, [&](std::string_view line) {
        auto value = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
        if (value.is_discarded() || !value.is_object()) return;
        auto id = value.find("id");
        auto name = value.find("thread_name");
        if (id == value.end() || !id->is_string() || name == value.end() || !name->is_string()) return;
        // A later line for the same id overwrites the earlier one, so the last name wins.
        names[id->get<std::string>()] = name->get<std::string>();
    });
    return names;
}

void append_session_index_entry(const fs::path& home, std::string_view line)
{
    auto lock = lock_index(home);
    std::string text = read_index_text(home).value_or("");
    add_line(text, line);
    platform::write_atomic(session_index_path(home), text);
}

std::string index_entry_from_thread(const ThreadRowData& t)
{
    // Falls back from title to first user message to the id itself.
    std::string name = t.title ? *t.title : t.first_user_message ? *t.first_user_message : t.id;
    std::optional<int64_t> millis = t.updated_at_ms;
    int64_t product;
    // Seconds are scaled to milliseconds when no millisecond value is set. Example: 1700000000
    // becomes 1700000000000. On overflow millis stays empty, and the current time is written
    // instead.
    if (!millis && t.updated_at && !__builtin_mul_overflow(*t.updated_at, int64_t{1000}, &product)) millis = product;
    std::optional<std::string> updated = millis ? clock::rfc3339_from_millis(*millis) : std::nullopt;
    ojson line = ojson::object();
    line["id"] = t.id;
    line["thread_name"] = name;
    line["updated_at"] = updated ? *updated : clock::rfc3339(clock::now());
    return line.dump();
}

std::vector<std::string> remove_session_index_entries(
    const fs::path& home, std::string_view id, const std::function<void(const std::vector<std::string>&)>& save_removed)
{
    auto lock = lock_index(home);
    fs::path path = session_index_path(home);
    std::vector<std::string> removed;
    if (!file_exists(path)) {
        // save_removed is called even when nothing is removed, and always before any write.
        save_removed(removed);
        return removed;
    }
    platform::backup_if_exists(path, home, "session_index.jsonl");
    std::string text = read_index_text(home).value_or("");
    std::string kept;
    text::for_each_line(text, [&](std::string_view line) {
        // A line without a readable id never equals `id`, so it is kept. Every kept line ends in
        // "\n".
        if (line_session_id(line) == id) {
            removed.emplace_back(line);
        } else {
            kept += line;
            kept += '\n';
        }
    });
    // The removed lines are handed over before the index is rewritten without them.
    save_removed(removed);
    platform::write_atomic(path, kept);
    return removed;
}

void restore_session_index_entries(const fs::path& home, const std::vector<std::string>& entries)
{
    auto lock = lock_index(home);
    std::string text = read_index_text(home).value_or("");
    std::set<std::string> present;
    text::for_each_line(text, [&](std::string_view line) {
        if (auto id = line_session_id(line)) present.insert(std::move(*id));
    });
    // An entry whose id is already in the index is skipped, so restoring twice adds nothing. An
    // entry without a readable id is always appended. `present` is not updated in the loop, so two
    // entries with the same id are both appended.
    if (!text.empty() && text.back() != '\n') text += '\n';
    for (const auto& entry : entries) {
        auto id = line_session_id(entry);
        if (id && present.count(*id)) continue;
        text += entry;
        text += '\n';
    }
    fs::path path = session_index_path(home);
    // The backup is taken after reading and before the write replaces the file.
    platform::backup_if_exists(path, home, "session_index.jsonl");
    platform::write_atomic(path, text);
}

}  // namespace ovik::session
