/*
 * Keeps a history of quota samples in an SQLite table keyed by account id and time, through two
 * small wrappers: Db, a connection that creates the table on open, and Statement, a prepared
 * statement that turns each failing result code into a DbError. with_history creates the file
 * owner-only, opens it and runs a callback. If the first attempt fails with a corruption code, it
 * sets the file aside and tries once more on a new file; any other failure becomes an Error.
 * record_quota_samples inserts and prunes in one transaction and reduces any failure to a notice,
 * while read_quota_samples selects rows from a given time onward and rethrows failures with the
 * path as context.
 */
#include "account/quota_samples.hpp"

#include "platform/files.hpp"
#include "store/paths.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace fs = std::filesystem;

namespace ovik::account {

namespace {

// When another connection holds the lock, SQLite retries for up to this many milliseconds before
// it fails with a busy error.
constexpr int kBusyTimeoutMs = 2000;

// Runs on every open because of IF NOT EXISTS; the (account_id, taken_at) key means a second
// sample for the same account in the same second replaces the first under INSERT OR REPLACE.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS samples ("
    " account_id TEXT NOT NULL, taken_at INTEGER NOT NULL,"
    " five_hour_used INTEGER, five_hour_seconds INTEGER, five_hour_reset INTEGER,"
    " week_used INTEGER, week_seconds INTEGER, week_reset INTEGER,"
    " PRIMARY KEY (account_id, taken_at)) WITHOUT ROWID";

// SQLite's result codes for a file that is not (or no longer) a database.
bool is_corrupt(int rc)
{
    // Masking the low byte reduces an extended result code to its primary code, so every variant
    // of these two matches.
    int primary = rc & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Keeps the raw code so with_history can tell a corrupt file from other failures.
struct DbError {
    int rc;
    std::string message;
};

class Db {
public:
    explicit Db(const fs::path& path)
    {
        int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        // The message comes from the handle when SQLite allocated one, otherwise from the code
        // alone.
        if (rc != SQLITE_OK) throw DbError{rc, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)};
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        exec(kSchema);
    }
    ~Db() { sqlite3_close(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    void exec(const char* sql)
    {
        int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) fail_with(rc);
    }
    // Reads the connection's latest message, so it must be called straight after the call that
    // failed.
    [[noreturn]] void fail_with(int rc) { throw DbError{rc, sqlite3_errmsg(db_)}; }
    sqlite3* get() { return db_; }

private:
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement(Db& db, const char* sql) : db_(db)
    {
        int rc = sqlite3_prepare_v2(db.get(), sql, -1, &stmt_, nullptr);
        if (rc != SQLITE_OK) db.fail_with(rc);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int index, const std::optional<int64_t>& value)
    {
        int rc = value ? sqlite3_bind_int64(stmt_, index, *value) : sqlite3_bind_null(stmt_, index);
        if (rc != SQLITE_OK) db_.fail_with(rc);
    }
    void bind(int index, const std::string& text)
    {
        // SQLITE_TRANSIENT makes SQLite copy the text, so `text` may be destroyed right after
        // binding.
        int rc = sqlite3_bind_text(stmt_, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        if (rc != SQLITE_OK) db_.fail_with(rc);
    }
    // Whether a row came; throws on an error.
    bool step()
    {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        db_.fail_with(rc);
    }
    // Lets the statement run again; record_quota_samples rebinds all eight parameters before each
    // step.
    void reset() { sqlite3_reset(stmt_); }
    std::optional<int64_t> integer(int column) const
    {
        // A NULL column becomes nullopt rather than 0, so an absent window stays absent.
        if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
        return sqlite3_column_int64(stmt_, column);
    }
    std::string text(int column) const
    {
        auto data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        // A NULL value yields a null pointer and zero bytes, which gives an empty string.
        return std::string(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
    }

private:
    Db& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// The file, created owner-only before SQLite first opens it (its journal takes the same mode).
void create_private_file(const fs::path& path)
{
    std::error_code ec;
    // An error while checking counts as "not there", and the create is attempted.
    if (!fs::exists(path, ec)) {
        try {
            platform::write_new_file_synced(path, "", platform::FileMode::OwnerOnly);
        } catch (const Error&) {
            // Another process created it meanwhile; its mode is set below.
        }
    }
    // Runs in every case, so a file that already existed is made owner-only too.
    platform::set_file_mode(path, platform::FileMode::OwnerOnly);
}

// Renames a corrupt history to "<name>.corrupt-<stamp>" and says so on `err`.
void set_aside(const fs::path& path, FILE* err)
{
    fs::path aside = path;
    aside += ".corrupt-" + clock::backup_stamp(clock::now());
    std::error_code ec;
    fs::rename(path, aside, ec);
    // Leftover side files of the old database are removed, so the new database at the same path
    // does not find them; rename and remove errors are ignored.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        fs::path extra = path;
        extra += suffix;
        fs::remove(extra, ec);
    }
    fmt::print(err, "提示: 配额历史文件已损坏，已移到 {}，重新开始记录。\n", path_to_string(aside));
}

// Runs `work` on the open history; a corrupt file is set aside and `work` run once more on a new one.
template <typename Work>
void with_history(const fs::path& path, FILE* err, Work work)
{
    // The Db lives inside the try block, so it is closed before set_aside renames the file. The
    // second attempt rethrows every error, so `work` runs at most twice.
    for (int attempt = 0;; ++attempt) {
        try {
            create_private_file(path);
            Db db(path);
            work(db);
            return;
        } catch (const DbError& e) {
            if (attempt > 0 || !is_corrupt(e.rc)) throw Error(e.message);
            set_aside(path, err);
        }
    }
}

WindowSample window_of(int32_t remaining, int64_t seconds, const std::optional<int64_t>& reset)
{
    // The reply gives remaining percent; for example, 35 remaining is stored as 65 used.
    return {100 - remaining, seconds, reset};
}

std::optional<WindowSample> read_window(const Statement& s, int first)
{
    auto used = s.integer(first), seconds = s.integer(first + 1);
    // A window needs both its used and seconds columns; the reset time may be NULL. Columns 2–4
    // hold the five-hour window and 5–7 the week.
    if (!used || !seconds) return std::nullopt;
    return WindowSample{static_cast<int32_t>(*used), *seconds, s.integer(first + 2)};
}

}  // namespace

fs::path history_path(const fs::path& store_home)
{
    return store_home / "ovik-quota-history.sqlite";
}

QuotaSample sample_of(const std::string& account_id, const Quota& quota, int64_t taken_at)
{
    // A window is filled only when the quota carries that window's length.
    QuotaSample s{account_id, taken_at, std::nullopt, std::nullopt};
    if (quota.primary_window_seconds)
        s.five_hour = window_of(quota.primary_remaining_percent, *quota.primary_window_seconds,
                                quota.primary_reset_time);
    if (quota.secondary_window_seconds)
        s.week = window_of(quota.secondary_remaining_percent, *quota.secondary_window_seconds,
                           quota.secondary_reset_time);
    return s;
}

void record_quota_samples(const fs::path& store_home, const std::vector<QuotaSample>& samples, int64_t now, FILE* err)
{
    // With nothing to add, no file is created or opened.
    if (samples.empty()) return;
    try {
        with_history(history_path(store_home), err, [&](Db& db) {
            // IMMEDIATE takes the write lock at the start, so waiting for the busy timeout happens
            // before any row is written.
            db.exec("BEGIN IMMEDIATE");
            Statement insert(db, "INSERT OR REPLACE INTO samples VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
            for (const QuotaSample& s : samples) {
                insert.bind(1, s.account_id);
                insert.bind(2, s.taken_at);
                int column = 3;
                // Fills parameters 3–5 from the five-hour window and 6–8 from the week, with NULLs
                // for a missing window.
                for (const auto& w : {s.five_hour, s.week}) {
                    insert.bind(column++, w ? std::optional<int64_t>(w->used_percent) : std::nullopt);
                    insert.bind(column++, w ? std::optional<int64_t>(w->window_seconds) : std::nullopt);
                    insert.bind(column++, w ? w->reset_at : std::nullopt);
                }
                insert.step();
                insert.reset();
            }
            Statement prune(db, "DELETE FROM samples WHERE taken_at < ?1");
            // With a keep period of 7,776,000 seconds, every row taken more than that long before
            // `now` is deleted.
            prune.bind(1, now - kHistoryKeepSeconds);
            prune.step();
            db.exec("COMMIT");
        });
    } catch (const std::exception& e) {
        fmt::print(err, "提示: 配额历史未能写入 ({}): {}\n", path_to_string(history_path(store_home)), e.what());
    }
}

std::vector<QuotaSample> read_quota_samples(const fs::path& store_home, int64_t since, FILE* err)
{
    fs::path path = history_path(store_home);
    std::error_code ec;
    // Without a history file, reading returns nothing and does not create one.
    if (!fs::exists(path, ec)) return {};
    std::vector<QuotaSample> samples;
    try {
        with_history(path, err, [&](Db& db) {
            // `work` may run a second time after a corrupt file is set aside, so rows from the
            // first attempt are discarded.
            samples.clear();
            Statement select(db,
                             "SELECT account_id, taken_at, five_hour_used, five_hour_seconds, five_hour_reset,"
                             " week_used, week_seconds, week_reset FROM samples WHERE taken_at >= ?1"
                             " ORDER BY account_id, taken_at");
            select.bind(1, since);
            while (select.step())
                samples.push_back(
                    {select.text(0), select.integer(1).value_or(0), read_window(select, 2), read_window(select, 5)});
        });
    } catch (Error& e) {
        throw e.context(fmt::format("读取配额历史失败: {}", path_to_string(path)));
    }
    return samples;
}

}  // namespace ovik::account
