// Codex's session index `session_index.jsonl`: one JSON object per line with
// a string "id". Every rewrite or append holds Codex's own lock
// (`session_index.jsonl.lock`, exclusive) from the read to the write and
// replaces the file atomically.
#pragma once

#include "session/thread_row.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ovik::session {

std::filesystem::path session_index_path(const std::filesystem::path& home);

// The line's top-level string "id", if any.
std::optional<std::string> line_session_id(std::string_view line);

// Ids of every line; empty when the file is missing.
// Throws "读取 session_index 失败: {}".
std::set<std::string> read_session_index_ids(const std::filesystem::path& home);

// The display name each thread was given: the "thread_name" of the last line
// for its id. Empty when the file is missing.
// Throws "读取 session_index 失败: {}".
std::map<std::string, std::string> read_session_index_names(const std::filesystem::path& home);

// Appends `line` (and "\n", after one for an unterminated last line).
void append_session_index_entry(const std::filesystem::path& home, std::string_view line);

// The compact line {"id","thread_name","updated_at"} for a thread.
std::string index_entry_from_thread(const ThreadRowData& thread);

// Takes every line of session `id` out of the index: backs the index up,
// hands the removed lines to `save_removed` (which must keep them safe before
// anything is lost), then writes the other lines back. Without an index file
// `save_removed` gets no lines and nothing is written. Returns the removed lines.
std::vector<std::string> remove_session_index_entries(
    const std::filesystem::path& home, std::string_view id,
    const std::function<void(const std::vector<std::string>&)>& save_removed);

// Appends each saved line whose id the index does not hold yet (lines
// without a readable id always), backing the index up before the write.
void restore_session_index_entries(const std::filesystem::path& home, const std::vector<std::string>& entries);

}  // namespace ovik::session
