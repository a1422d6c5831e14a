// Codex's state database `state_5.sqlite` and its `threads` table. Rows are
// read and written whole (every column the table has); writes are single
// statements with bound parameters, an insert-or-update never replaces a row
// (which would drop the columns it does not name), and foreign keys stay off
// so no dependent row is ever deleted.
#pragma once

#include "session/thread_row.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace ovik::session {

// "<home>/state_5.sqlite"
std::filesystem::path state_db_path(const std::filesystem::path& home);

struct ColumnInfo {
    std::string name;
    bool not_null = false;
    bool has_default = false;
};

class StateDb;

// The columns a read takes, in select order: core columns by their index in
// core_columns(), then extra columns by name.
struct ReadColumns {
    std::vector<size_t> core;
    std::vector<std::string> extras;
};

// Rows of `threads` read one at a time into one row that is reused: its
// strings keep their memory, so reading any number of rows allocates no more
// than the longest row needs. The columns read are checked as read_all checks them.
class RowReader {
public:
    RowReader(RowReader&& other) noexcept;
    RowReader& operator=(RowReader&&) = delete;
    RowReader(const RowReader&) = delete;
    ~RowReader();

    // The next row of a scan (StateDb::scan); false after the last.
    bool next();
    // Reads the row with this rowid (StateDb::by_rowid); false when there is none.
    bool find(int64_t rowid);
    // The row read last.
    const ThreadRowData& row() const { return row_; }
    // The rowid of the row a scan read last.
    int64_t rowid() const { return rowid_; }

private:
    friend class StateDb;
    RowReader(sqlite3* db, const std::string& sql, ReadColumns columns);
    bool step();

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    ReadColumns columns_;
    ThreadRowData row_;
    int64_t rowid_ = 0;
};

// One open connection, waiting up to 5000 ms for another process's lock.
class StateDb {
public:
    // Opens read-write and creates the file when missing (no schema is made).
    // Throws "打开 Codex 状态库失败: {}".
    static StateDb open(const std::filesystem::path& home);
    // Opens an existing database for reading only; closing it leaves the
    // WAL as Codex left it. Throws like open().
    static StateDb open_for_reading(const std::filesystem::path& home);

    StateDb(StateDb&& other) noexcept;
    StateDb& operator=(StateDb&&) = delete;
    StateDb(const StateDb&) = delete;
    ~StateDb();

    // The columns of `threads` in table order; empty when there is no such table.
    const std::vector<ColumnInfo>& columns();
    bool has_column(std::string_view name);
    // Codex's current schema: the table has a `preview` column.
    bool current_schema() { return has_column("preview"); }

    // All rows in the table's natural order. A row with a NULL id or
    // rollout_path, a wrongly typed value or invalid UTF-8 fails the read.
    std::vector<ThreadRowData> read_all();
    // The same rows one at a time, none kept.
    void for_each_row(const std::function<void(ThreadRowData&&)>& visit);
    std::optional<ThreadRowData> read_one(std::string_view id);
    // Every row in the table's natural order, with its rowid. With `only`,
    // just those columns are read (and checked): the other fields stay
    // empty, and an extra column the table lacks is left out.
    RowReader scan(const std::vector<std::string>& only = {});
    // Rows looked up by rowid; `only` as for scan().
    RowReader by_rowid(const std::vector<std::string>& only = {});
    // Whether `threads` holds this id.
    bool has_thread(std::string_view id);
    // Every read from now until the connection closes sees the database as
    // the next read finds it, whatever other processes write meanwhile.
    void hold_snapshot();

    // Inserts the row or updates the row with its id, writing every column of
    // the row that the table has. A NULL for a NOT NULL column with a default
    // is left to the default (on insert) or the stored value (on update).
    void upsert(const ThreadRowData& row);
    void set_rollout_path(std::string_view id, std::string_view rollout_path);
    void set_preview(std::string_view id, std::string_view preview);
    // Sets first_user_message and preview to the message, and title when it is empty.
    void set_first_message(std::string_view id, std::string_view message);
    void remove(std::string_view id);

private:
    explicit StateDb(sqlite3* db) : db_(db) {}
    static StateDb open_with(const std::filesystem::path& home, int flags);
    ReadColumns read_columns(const std::vector<std::string>& only);
    static std::string select_list(const ReadColumns& columns);
    void exec_update(const char* sql, std::string_view a, std::string_view b);

    sqlite3* db_;
    std::optional<std::vector<ColumnInfo>> columns_;
    sqlite3_stmt* has_thread_ = nullptr;
};

// The rows of a home; none (and no file created) without `state_5.sqlite`.
std::vector<ThreadRowData> read_thread_rows_for_home(const std::filesystem::path& home);

// The sessions of a home, newest first, as far as they can be read: for
// completing a command line, so the database is opened read-only, a lock is
// waited on for 100 ms at most, and nothing fails (no database: none).
std::vector<SessionTitle> session_titles_newest_first(const std::filesystem::path& home);

// A thread and when it was last updated (updated_at_ms, else updated_at in ms).
struct ThreadStamp {
    std::string id;
    int64_t updated_at_ms = 0;
    bool operator==(const ThreadStamp&) const = default;
};

// The home's most recently updated thread, to tell which conversation a Codex
// run worked on: nothing without a database or rows, or when it cannot be
// read (the file is never created; a lock is waited on for 5 s at most).
std::optional<ThreadStamp> last_updated_thread(const std::filesystem::path& home);

// Copies the home's database, including what still sits in its WAL, through
// SQLite's online backup to "<home>/ovik-backups/state_5.sqlite-<stamp>.bak"
// (owner-only). Nothing when the database does not exist.
std::optional<std::filesystem::path> backup_state_db(const std::filesystem::path& home);

}  // namespace ovik::session
