#include "session/state_db.hpp"

#include "platform/atomic_file.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "session/rollout_files.hpp"
#include "store/paths.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdio>

namespace fs = std::filesystem;

namespace ovik::session {

namespace {

// Set on the connections made by open_with, last_updated_thread and the backup source. SQLite
// retries a locked database for up to this long before a call fails with SQLITE_BUSY.
constexpr int busy_timeout_ms = 5000;
// Completion runs while the user waits at the prompt.
constexpr int completion_busy_timeout_ms = 100;

// Callers invoke this right after the failing call, so the connection's latest message is the one
// that belongs to that failure.
Error db_error(sqlite3* db)
{
    return Error(sqlite3_errmsg(db));  // "out of memory" without a handle
}

// SQLite opens a FIFO or a device like a file, and a read-only open of a FIFO
// waits for a writer: a database is a regular file (or none yet).
void refuse_special_file(const fs::path& path)
{
    // A path whose status cannot be read, or one that does not exist, passes through, so SQLite
    // can create it or report on it itself.
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (!ec && fs::exists(st) && !fs::is_regular_file(st))
        throw Error(fmt::format("不是普通文件: {}", path_to_string(path)));
}

// A prepared statement; parameters are numbered from 1.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) : db_(db)
    {
        if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
            throw db_error(db);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Each alternative of SqlValue maps to its SQLite bind call, and the final branch is the Blob
    // case. SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary, such as the string
    // bind_text builds, may die as soon as this returns.
    void bind(int index, const SqlValue& value)
    {
        int rc = std::visit(
            [&](const auto& v) -> int {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>) return sqlite3_bind_null(stmt_, index);
                else if constexpr (std::is_same_v<T, int64_t>) return sqlite3_bind_int64(stmt_, index, v);
                else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(stmt_, index, v);
                else if constexpr (std::is_same_v<T, std::string>)
                    return sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                else return sqlite3_bind_blob64(stmt_, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
            },
            value);
        if (rc != SQLITE_OK) throw db_error(db_);
    }
    void bind_text(int index, std::string_view text) { bind(index, std::string(text)); }

    // True while a row is available.
    bool step()
    {
        // Any other code, including SQLITE_BUSY once the timeout has run out, becomes an Error
        // carrying the connection's message.
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw db_error(db_);
    }
    void run()
    {
        // Steps until SQLITE_DONE and discards any rows, for statements that are run only for
        // their effect.
        while (step()) {}
    }
    sqlite3_stmt* get() { return stmt_; }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Doubles each embedded double quote, so that a"b becomes "a""b". Any column name can then be put
// into SQL text as an identifier.
std::string quote_identifier(std::string_view name)
{
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

const char* storage_class_name(int type)
{
    switch (type) {
    case SQLITE_INTEGER:
        return "Integer";
    case SQLITE_FLOAT:
        return "Real";
    case SQLITE_TEXT:
        return "Text";
    case SQLITE_BLOB:
        return "Blob";
    default:
        return "Null";
    }
}

// Reports the stored type by its storage-class name, the column's index in a whole-row read, and
// its name.
[[noreturn]] void bad_column(int type, int index, const char* name)
{
    fail("Invalid column type {} at index: {}, name: {}", storage_class_name(type), index, name);
}

// A text column's bytes, checked to be UTF-8; valid until the next step.
// `index` is the column's place in a read of the whole row.
std::string_view column_text(sqlite3_stmt* s, int position, int index, const char* name)
{
    // sqlite3_column_text is called before sqlite3_column_bytes, so the byte count refers to the
    // text form. A null pointer (NULL or out of memory) becomes an empty view.
    auto data = reinterpret_cast<const char*>(sqlite3_column_text(s, position));
    std::string_view text(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(s, position)));
    if (!text::is_valid_utf8(text)) fail("Invalid UTF-8 text at index: {}, name: {}", index, name);
    return text;
}

// Sets an optional text, reusing the memory of the text it held.
void assign(std::optional<std::string>& target, std::string_view text)
{
    if (target) target->assign(text);
    else target.emplace(text);
}

// Sets a value to a text, reusing the memory of the text it held.
void assign_text(SqlValue& target, std::string_view text)
{
    if (auto* held = std::get_if<std::string>(&target)) held->assign(text);
    else target = std::string(text);
}

void assign_blob(SqlValue& target, std::string_view bytes)
{
    if (auto* held = std::get_if<Blob>(&target)) held->bytes.assign(bytes);
    else target = Blob{std::string(bytes)};
}

// One result row into `row`, whose memory is reused: the core columns
// strictly typed, then the extra columns kept as stored.
void read_row(sqlite3_stmt* s, const ReadColumns& columns, ThreadRowData& row)
{
    // position is the column's place in the result, while index is its place in core_columns(),
    // which error messages report. For example, in a scan with only = {"title"}, title sits at
    // position 0 but any error names its core index.
    const auto& core = core_columns();
    for (size_t position = 0; position < columns.core.size(); ++position) {
        int i = static_cast<int>(position);
        int index = static_cast<int>(columns.core[position]);
        const CoreColumn& c = core[columns.core[position]];
        int type = sqlite3_column_type(s, i);
        switch (c.kind) {
        // A NULL is rejected here too, so a NULL id or rollout_path fails the whole read.
        case ColumnKind::RequiredText:
            if (type != SQLITE_TEXT) bad_column(type, index, c.name);
            (row.*c.required_text).assign(column_text(s, i, index, c.name));
            break;
        case ColumnKind::Text:
            // NULL clears the field, so a reused row never keeps the previous row's value.
            if (type == SQLITE_NULL) (row.*c.text).reset();
            else if (type != SQLITE_TEXT) bad_column(type, index, c.name);
            else assign(row.*c.text, column_text(s, i, index, c.name));
            break;
        case ColumnKind::Integer:
            if (type == SQLITE_NULL) (row.*c.integer).reset();
            else if (type != SQLITE_INTEGER) bad_column(type, index, c.name);
            else row.*c.integer = sqlite3_column_int64(s, i);
            break;
        }
    }
    const auto& extra_names = columns.extras;
    // Rebuilt only when the count differs. A RowReader passes the same columns for every row, so
    // after the first row the names and their memory stay in place.
    if (row.extra.size() != extra_names.size()) {
        row.extra.clear();
        for (const auto& name : extra_names) row.extra.push_back({name, std::monostate{}});
    }
    for (size_t k = 0; k < extra_names.size(); ++k) {
        // Extra columns follow the core columns in the result, so their positions start after the
        // core count.
        int i = static_cast<int>(columns.core.size() + k);
        SqlValue& v = row.extra[k].value;
        switch (sqlite3_column_type(s, i)) {
        case SQLITE_INTEGER:
            v = static_cast<int64_t>(sqlite3_column_int64(s, i));
            break;
        case SQLITE_FLOAT:
            v = sqlite3_column_double(s, i);
            break;
        case SQLITE_TEXT:
            // The index reported is the one the column would have in a read of every core column.
            assign_text(v, column_text(s, i, static_cast<int>(core.size() + k), extra_names[k].c_str()));
            break;
        case SQLITE_BLOB: {
            auto data = static_cast<const char*>(sqlite3_column_blob(s, i));
            assign_blob(v, std::string_view(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(s, i))));
            break;
        }
        // The case for SQLITE_NULL.
        default:
            v = std::monostate{};
            break;
        }
    }
}

// A fresh row on each call, used by read_all, for_each_row and read_one. Only RowReader reuses one
// row.
ThreadRowData thread_from_row(sqlite3_stmt* s, const ReadColumns& columns)
{
    ThreadRowData row;
    read_row(s, columns, row);
    return row;
}

// The table's columns that are not core columns, kept in table order.
std::vector<std::string> extra_column_names(const std::vector<ColumnInfo>& columns)
{
    std::vector<std::string> names;
    for (const auto& c : columns)
        if (!core_column_index(c.name)) names.push_back(c.name);
    return names;
}

// Closes the handle on scope exit, including after a failed open, because SQLite may return a
// handle even when sqlite3_open_v2 fails.
struct Connection {
    sqlite3* db = nullptr;
    ~Connection() { sqlite3_close(db); }
};

}  // namespace

fs::path state_db_path(const fs::path& home)
{
    return home / "state_5.sqlite";
}

// Both a refused special file and a failed open are reported with the database path as context.
StateDb StateDb::open_with(const fs::path& home, int flags)
{
    fs::path path = state_db_path(home);
    std::string context = fmt::format("打开 Codex 状态库失败: {}", path_to_string(path));
    try {
        refuse_special_file(path);
    } catch (Error& e) {
        throw e.context(context);
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The message is taken from the handle that the failed open still returned, before that
        // handle is closed.
        Error e = db_error(db);
        sqlite3_close(db);
        throw e.context(context);
    }
    sqlite3_busy_timeout(db, busy_timeout_ms);
    return StateDb(db);
}

StateDb StateDb::open(const fs::path& home)
{
    return open_with(home, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

// A connection that cannot write cannot checkpoint either: the WAL stays
// for Codex, and a listing does not rewrite the database. It is used by one
// thread only (no locking on every call), and its reads go through the table
// once or look rows up one by one: a small page cache serves them as well.
StateDb StateDb::open_for_reading(const fs::path& home)
{
    // SQLITE_OPEN_NOMUTEX drops SQLite's per-connection locking. A negative cache_size is in KiB,
    // so the page cache is limited to 512 KiB.
    StateDb db = open_with(home, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (sqlite3_exec(db.db_, "PRAGMA cache_size = -512", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw db_error(db.db_);
    return db;
}

// The moved-from object is left with null handles, so its destructor finalizes and closes nothing.
StateDb::StateDb(StateDb&& other) noexcept
    : db_(other.db_), columns_(std::move(other.columns_)), has_thread_(other.has_thread_)
{
    other.db_ = nullptr;
    other.has_thread_ = nullptr;
}

StateDb::~StateDb()
{
    // The cached statement is finalized first, because a connection with an unfinalized statement
    // does not close.
    sqlite3_finalize(has_thread_);
    sqlite3_close(db_);
}

// Cached for the life of the connection, so a column added by another process later goes unseen.
// notnull becomes not_null, and a non-NULL dflt_value sets has_default.
const std::vector<ColumnInfo>& StateDb::columns()
{
    if (!columns_) {
        Statement s(db_, "SELECT name, \"notnull\", dflt_value IS NOT NULL FROM pragma_table_info('threads')");
        std::vector<ColumnInfo> out;
        while (s.step()) {
            auto name = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
            out.push_back({name ? name : "", sqlite3_column_int(s.get(), 1) != 0, sqlite3_column_int(s.get(), 2) != 0});
        }
        columns_ = std::move(out);
    }
    return *columns_;
}

bool StateDb::has_column(std::string_view name)
{
    for (const auto& c : columns())
        if (c.name == name) return true;
    return false;
}

// With only, core names are kept whether or not the table has them, so a missing one fails in
// SQLite. Extra names are kept only when the table has them. Order follows only, and a repeated
// name is selected twice.
ReadColumns StateDb::read_columns(const std::vector<std::string>& only)
{
    ReadColumns read;
    if (only.empty()) {
        // The 27 core columns are named even when the table lacks one, so such a
        // table (or a missing one) fails with SQLite's own message.
        for (size_t i = 0; i < core_columns().size(); ++i) read.core.push_back(i);
        read.extras = extra_column_names(columns());
        return read;
    }
    for (const auto& name : only) {
        if (auto core = core_column_index(name)) read.core.push_back(*core);
        else if (has_column(name)) read.extras.push_back(name);
    }
    return read;
}

std::string StateDb::select_list(const ReadColumns& read)
{
    std::string list;
    for (size_t i : read.core) {
        if (!list.empty()) list += ", ";
        list += quote_identifier(core_columns()[i].name);
    }
    for (const auto& name : read.extras) list += ", " + quote_identifier(name);
    return list;
}

void StateDb::for_each_row(const std::function<void(ThreadRowData&&)>& visit)
{
    // An empty list selects every core column and every extra column.
    ReadColumns read = read_columns({});
    Statement s(db_, "SELECT " + select_list(read) + " FROM threads");
    while (s.step()) visit(thread_from_row(s.get(), read));
}

std::vector<ThreadRowData> StateDb::read_all()
{
    std::vector<ThreadRowData> rows;
    for_each_row([&](ThreadRowData&& row) { rows.push_back(std::move(row)); });
    return rows;
}

// The rowid's position equals the number of selected columns, which is where next() reads it.
RowReader StateDb::scan(const std::vector<std::string>& only)
{
    // The rowid comes last, after the columns read_row reads by position.
    ReadColumns read = read_columns(only);
    std::string sql = "SELECT " + select_list(read) + ", rowid FROM threads";
    return RowReader(db_, sql, std::move(read));
}

RowReader StateDb::by_rowid(const std::vector<std::string>& only)
{
    ReadColumns read = read_columns(only);
    std::string sql = "SELECT " + select_list(read) + " FROM threads WHERE rowid = ?1";
    return RowReader(db_, sql, std::move(read));
}

// The statement is prepared on the first call and kept in has_thread_ for later calls.
bool StateDb::has_thread(std::string_view id)
{
    if (!has_thread_ && sqlite3_prepare_v2(db_, "SELECT 1 FROM threads WHERE id = ?1", -1, &has_thread_, nullptr))
        throw db_error(db_);
    sqlite3_reset(has_thread_);
    // SQLITE_STATIC binds id without copying. This holds only because the step and reset below
    // finish before the function returns.
    if (sqlite3_bind_text64(has_thread_, 1, id.data(), id.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK)
        throw db_error(db_);
    int rc = sqlite3_step(has_thread_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw db_error(db_);
    // Reset after stepping, so the statement holds no read transaction open between calls.
    sqlite3_reset(has_thread_);
    return rc == SQLITE_ROW;
}

// A deferred BEGIN, so the snapshot is taken at the next read. No method here ends the
// transaction, so it lasts until the connection is closed.
void StateDb::hold_snapshot()
{
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) throw db_error(db_);
}

RowReader::RowReader(sqlite3* db, const std::string& sql, ReadColumns columns) : db_(db), columns_(std::move(columns))
{
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
        throw db_error(db);
}

// Nulling the source's statement makes sure it is finalized only once.
RowReader::RowReader(RowReader&& other) noexcept
    : db_(other.db_),
      stmt_(other.stmt_),
      columns_(std::move(other.columns_)),
      row_(std::move(other.row_)),
      rowid_(other.rowid_)
{
    other.stmt_ = nullptr;
}

RowReader::~RowReader()
{
    sqlite3_finalize(stmt_);
}

bool RowReader::step()
{
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) throw db_error(db_);
    // Decodes into row_, reusing its strings.
    read_row(stmt_, columns_, row_);
    return true;
}

bool RowReader::next()
{
    if (!step()) return false;
    rowid_ = sqlite3_column_int64(stmt_, static_cast<int>(columns_.core.size() + columns_.extras.size()));
    return true;
}

bool RowReader::find(int64_t rowid)
{
    // The reset before binding ends any earlier run of the statement. The reset after it releases
    // the read before returning.
    sqlite3_reset(stmt_);
    if (sqlite3_bind_int64(stmt_, 1, rowid) != SQLITE_OK) throw db_error(db_);
    bool found = step();
    sqlite3_reset(stmt_);
    return found;
}

// Only the first matching row is returned.
std::optional<ThreadRowData> StateDb::read_one(std::string_view id)
{
    ReadColumns read = read_columns({});
    Statement s(db_, "SELECT " + select_list(read) + " FROM threads WHERE id = ?1");
    s.bind_text(1, id);
    if (!s.step()) return std::nullopt;
    return thread_from_row(s.get(), read);
}

// The values are gathered from the table's columns, so a column the table lacks is never named.
void StateDb::upsert(const ThreadRowData& row)
{
    std::vector<std::pair<std::string, SqlValue>> values;
    const auto& table = columns();
    if (table.empty()) {
        // No table: let the statement fail with SQLite's message.
        for (const auto& c : core_columns()) values.emplace_back(c.name, core_value(row, c));
    }
    for (const auto& col : table) {
        SqlValue v;
        // A value is taken first from the core fields, then from the row's extra value of that
        // name, then from the preview fallback. Any other column is not named, so it keeps its
        // default on insert and its stored value on update.
        if (auto core = core_column_index(col.name)) {
            v = core_value(row, core_columns()[*core]);
        } else if (const SqlValue* extra = row.extra_value(col.name)) {
            v = *extra;
        } else if (col.name == "preview") {
            // A row from an old-schema home has no preview; an empty one would
            // hide the session in Codex, so it gets the one Codex shows.
            v = preview_for(row);
        } else {
            continue;
        }
        // Leaving out such a column avoids writing NULL into a NOT NULL column.
        if (std::holds_alternative<std::monostate>(v) && col.not_null && col.has_default) continue;
        values.emplace_back(col.name, std::move(v));
    }

    std::string names, params, updates;
    // For values id and title this builds INSERT INTO threads ("id", "title") VALUES (?1, ?2) ON
    // CONFLICT(id) DO UPDATE SET "title" = excluded."title".
    for (size_t i = 0; i < values.size(); ++i) {
        std::string q = quote_identifier(values[i].first);
        if (i) {
            names += ", ";
            params += ", ";
        }
        names += q;
        params += fmt::format("?{}", i + 1);
        if (values[i].first != "id") {
            if (!updates.empty()) updates += ", ";
            updates += fmt::format("{0} = excluded.{0}", q);
        }
    }
    std::string sql = fmt::format("INSERT INTO threads ({}) VALUES ({}) ON CONFLICT(id) DO ", names, params);
    // When id is the only value there is nothing to update, so an existing row stays as it is.
    sql += updates.empty() ? "NOTHING" : "UPDATE SET " + updates;
    Statement s(db_, sql);
    for (size_t i = 0; i < values.size(); ++i) s.bind(static_cast<int>(i + 1), values[i].second);
    s.run();
}

// a binds to ?1 and b to ?2. The setters below pass the new value first and the id second.
void StateDb::exec_update(const char* sql, std::string_view a, std::string_view b)
{
    Statement s(db_, sql);
    s.bind_text(1, a);
    s.bind_text(2, b);
    s.run();
}

void StateDb::set_rollout_path(std::string_view id, std::string_view rollout_path)
{
    exec_update("UPDATE threads SET rollout_path = ?1 WHERE id = ?2", rollout_path, id);
}

void StateDb::set_preview(std::string_view id, std::string_view preview)
{
    exec_update("UPDATE threads SET preview = ?1 WHERE id = ?2", preview, id);
}

void StateDb::set_first_message(std::string_view id, std::string_view message)
{
    // ?1 is used three times, so one bound message sets all three columns.
    exec_update(
        "UPDATE threads SET first_user_message = ?1, preview = ?1, "
        "title = CASE WHEN title IS NULL OR title = '' THEN ?1 ELSE title END WHERE id = ?2",
        message, id);
}

void StateDb::remove(std::string_view id)
{
    Statement s(db_, "DELETE FROM threads WHERE id = ?1");
    s.bind_text(1, id);
    s.run();
}

std::vector<ThreadRowData> read_thread_rows_for_home(const fs::path& home)
{
    // Checked first because open() would otherwise create an empty file.
    if (!file_exists(state_db_path(home))) return {};
    return StateDb::open(home).read_all();
}

std::vector<SessionTitle> session_titles_newest_first(const fs::path& home)
{
    std::vector<SessionTitle> out;
    fs::path path = state_db_path(home);
    std::error_code ec;
    // Not a FIFO or device either: a read-only open would wait on it.
    if (!fs::is_regular_file(path, ec)) return out;
    Connection c;
    // On any open failure the listing is simply empty.
    if (sqlite3_open_v2(path.c_str(), &c.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
    sqlite3_busy_timeout(c.db, completion_busy_timeout_ms);
    try {
        Statement s(c.db, "SELECT id, title FROM threads ORDER BY updated_at DESC");
        auto text = [&](int column) {
            auto v = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), column));
            return v ? std::string(v) : std::string();
        };
        while (s.step()) out.push_back({text(0), text(1)});
    } catch (const Error&) {
        // what was read so far
    }
    return out;
}

std::optional<ThreadStamp> last_updated_thread(const fs::path& home)
{
    fs::path path = state_db_path(home);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    Connection c;
    // Read-write without creating: a reader of a WAL database may need to make its shared-memory file.
    if (sqlite3_open_v2(path.c_str(), &c.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return std::nullopt;
    sqlite3_busy_timeout(c.db, busy_timeout_ms);
    try {
        // A row with NULL updated_at_ms and updated_at 12 gets stamp 12000, so rows of either kind
        // compare in milliseconds. Rows with a NULL id are left out.
        Statement s(c.db,
                    "SELECT id, COALESCE(updated_at_ms, updated_at * 1000) AS stamp FROM threads "
                    "WHERE id IS NOT NULL ORDER BY stamp DESC LIMIT 1");
        if (!s.step()) return std::nullopt;
        auto id = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
        return ThreadStamp{id ? id : "", static_cast<int64_t>(sqlite3_column_int64(s.get(), 1))};
    } catch (const Error&) {
        return std::nullopt;
    }
}

// The database is copied into a temporary file in the backup directory, which is then renamed. The
// backup path therefore never holds a partial copy. On an error the temporary file is removed.
// Older backups are pruned only after a copy succeeds.
std::optional<fs::path> backup_state_db(const fs::path& home)
{
    fs::path source = state_db_path(home);
    if (!file_exists(source)) return std::nullopt;

    fs::path dir = platform::backup_dir(home);
    try {
        platform::create_private_directories(dir);
    } catch (Error& e) {
        throw e.context(fmt::format("创建备份目录失败: {}", path_to_string(dir)));
    }
    fs::path backup = platform::new_backup_path(home, "state_5.sqlite");
    fs::path tmp = dir / fmt::format(".{}.{}.tmp", backup.stem().string(), crypto::hex(platform::random_bytes(6)));

    std::string context = fmt::format("备份文件失败: source={}, backup={}", path_to_string(source),
                                      path_to_string(backup));
    try {
        refuse_special_file(source);
        Connection src, dst;
        if (sqlite3_open_v2(source.c_str(), &src.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            throw db_error(src.db);
        sqlite3_busy_timeout(src.db, busy_timeout_ms);
        if (sqlite3_open_v2(tmp.c_str(), &dst.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            throw db_error(dst.db);
        sqlite3_backup* b = sqlite3_backup_init(dst.db, "main", src.db, "main");
        if (!b) throw db_error(dst.db);
        // -1 copies every page in a single step.
        int rc = sqlite3_backup_step(b, -1);
        // finish runs before rc is checked, so the backup object is freed on every path.
        sqlite3_backup_finish(b);
        if (rc != SQLITE_DONE) throw Error(sqlite3_errstr(rc));
        // The copy stands alone: no WAL beside it.
        if (sqlite3_exec(dst.db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) != SQLITE_OK)
            throw db_error(dst.db);
        // The close is checked so that a failure while writing the copy is reported. The handle is
        // then nulled so that Connection does not close it again.
        if (sqlite3_close(dst.db) != SQLITE_OK) throw db_error(dst.db);
        dst.db = nullptr;
        // Restricted before the rename, so the backup never appears under its final name with a
        // wider mode.
        platform::set_file_mode(tmp, platform::FileMode::OwnerOnly);
        fs::rename(tmp, backup);
    } catch (Error& e) {
        std::error_code ec;
        fs::remove(tmp, ec);
        throw e.context(context);
    } catch (const fs::filesystem_error& e) {
        std::error_code ec;
        fs::remove(tmp, ec);
        throw os_error(e.code().value()).context(context);
    }
    platform::prune_backups(home, "state_5.sqlite", backup);
    return backup;
}

}  // namespace ovik::session
