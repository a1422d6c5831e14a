// One row of Codex's `threads` table, whole: the 27 columns every Codex
// version has, typed, and whatever columns the table has beyond them, kept
// as stored so that writing the row back changes no value.
#pragma once

#include "util/json.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ovik::session {

struct Blob {
    std::string bytes;
    bool operator==(const Blob&) const = default;
};

// A value of one of SQLite's storage classes; monostate is NULL.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string, Blob>;

struct ExtraColumn {
    std::string name;
    SqlValue value;
    bool operator==(const ExtraColumn&) const = default;
};

struct ThreadRowData {
    std::string id;
    std::string rollout_path;
    std::optional<int64_t> created_at;
    std::optional<int64_t> updated_at;
    std::optional<std::string> source;
    std::optional<std::string> model_provider;
    std::optional<std::string> cwd;
    std::optional<std::string> title;
    std::optional<std::string> sandbox_policy;
    std::optional<std::string> approval_mode;
    std::optional<int64_t> tokens_used;
    std::optional<int64_t> has_user_event;
    std::optional<int64_t> archived;
    std::optional<int64_t> archived_at;
    std::optional<std::string> git_sha;
    std::optional<std::string> git_branch;
    std::optional<std::string> git_origin_url;
    std::optional<std::string> cli_version;
    std::optional<std::string> first_user_message;
    std::optional<std::string> agent_nickname;
    std::optional<std::string> agent_role;
    std::optional<std::string> memory_mode;
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> agent_path;
    std::optional<int64_t> created_at_ms;
    std::optional<int64_t> updated_at_ms;
    // The table's columns after the 27, in table order (none on the old schema).
    std::vector<ExtraColumn> extra;

    bool operator==(const ThreadRowData&) const = default;

    const SqlValue* extra_value(std::string_view name) const;
    // Replaces the value of an extra column, or appends the column.
    void set_extra(std::string_view name, SqlValue value);
};

// A session as a command line offers it: its id and its title.
struct SessionTitle {
    std::string id;
    std::string title;
};

// What Codex shows for a thread in its resume picker: the first user message, else the title.
std::string preview_for(const ThreadRowData& row);

// How one of the 27 columns is typed.
enum class ColumnKind { RequiredText, Text, Integer };

struct CoreColumn {
    const char* name;
    ColumnKind kind;
    std::string ThreadRowData::*required_text = nullptr;
    std::optional<std::string> ThreadRowData::*text = nullptr;
    std::optional<int64_t> ThreadRowData::*integer = nullptr;
};

// The 27 columns in their order.
const std::array<CoreColumn, 27>& core_columns();
// The index of a core column, or nothing for any other name.
std::optional<size_t> core_column_index(std::string_view name);

// A core column's value of a row as an SqlValue (NULL when absent).
SqlValue core_value(const ThreadRowData& row, const CoreColumn& column);

// The JSON object of the row: the 27 keys in order, then the extra columns.
// A blob is written as {"base64url": "..."}.
ojson thread_to_json(const ThreadRowData& row);
// Reads a row back: `id` and `rollout_path` required, the other core keys
// optional (null or missing is absent); every other key whose value a column
// can hold becomes an extra column. Throws Error naming the bad key.
ThreadRowData thread_from_json(const ojson& value);

}  // namespace ovik::session
