/*
 * Builds the on-disk state the session tests read. That covers state databases in the old or
 * current schema, thread rows, rollout files and their zstd-compressed form, and extra homes in
 * the stored configuration. TestDb wraps one SQLite connection for setup and inspection, and
 * create_state_db must run before rows are inserted. codex_row supplies a full row that tests then
 * edit, and write_rollout writes rollout_text output to a file. SessionTest makes the default
 * home, and add_home registers further folders under the test's home directory.
 */
#include "session/session_fixture.hpp"

#include "store/store.hpp"
#include "util/json.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <zstd.h>

#include <chrono>

#include <stdexcept>

namespace fs = std::filesystem;
using ovik::session::Blob;
using ovik::session::SqlValue;

namespace ovik::test {

namespace {

// This is the column set of the older schema. It lacks every column codex_row adds only for
// Schema::Current and has no constraint beyond the primary key.
const char* old_schema = R"(CREATE TABLE threads (
    id TEXT PRIMARY KEY, rollout_path TEXT, created_at INTEGER, updated_at INTEGER, source TEXT,
    model_provider TEXT, cwd TEXT, title TEXT, sandbox_policy TEXT, approval_mode TEXT,
    tokens_used INTEGER, has_user_event INTEGER, archived INTEGER, archived_at INTEGER, git_sha TEXT,
    git_branch TEXT, git_origin_url TEXT, cli_version TEXT, first_user_message TEXT, agent_nickname TEXT,
    agent_role TEXT, memory_mode TEXT, model TEXT, reasoning_effort TEXT, agent_path TEXT,
    created_at_ms INTEGER, updated_at_ms INTEGER);)";

// Throws with the connection's last error text for any code other than OK, DONE or ROW. A step
// that yields a row or finishes therefore counts as success.
void check(int rc, sqlite3* db)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
}

// Renders one column of the current row for dump. NULL prints as NULL, numbers as digits, blobs by
// byte count only, and text in single quotes.
std::string value_text(sqlite3_stmt* s, int i)
{
    switch (sqlite3_column_type(s, i)) {
    case SQLITE_NULL:
        return "NULL";
    case SQLITE_INTEGER:
        return fmt::format("{}", sqlite3_column_int64(s, i));
    case SQLITE_FLOAT:
        return fmt::format("{}", sqlite3_column_double(s, i));
    case SQLITE_BLOB:
        return fmt::format("blob({})", sqlite3_column_bytes(s, i));
    default:
        return fmt::format("'{}'", reinterpret_cast<const char*>(sqlite3_column_text(s, i)));
    }
}

// Binds according to the variant's held type, and any other alternative, such as std::monostate,
// binds NULL. SQLITE_TRANSIENT makes SQLite copy the text and blob bytes during the call.
void bind(sqlite3_stmt* s, int i, const SqlValue& v)
{
    if (auto p = std::get_if<int64_t>(&v)) sqlite3_bind_int64(s, i, *p);
    else if (auto d = std::get_if<double>(&v)) sqlite3_bind_double(s, i, *d);
    else if (auto t = std::get_if<std::string>(&v)) sqlite3_bind_text(s, i, t->c_str(), -1, SQLITE_TRANSIENT);
    else if (auto b = std::get_if<Blob>(&v))
        sqlite3_bind_blob(s, i, b->bytes.data(), static_cast<int>(b->bytes.size()), SQLITE_TRANSIENT);
    else sqlite3_bind_null(s, i);
}

}  // namespace

fs::path schema_file()
{
    // OVIK_SOURCE_DIR is a build-time macro, and the file is the schema dump that create_state_db
    // runs.
    return fs::path(OVIK_SOURCE_DIR) / "tests/session/data/state_5_schema_codex-0.169.0.sql";
}

TestDb::TestDb(const fs::path& file)
{
    check(sqlite3_open(file.c_str(), &db_), db_);
    // Checkpoint-on-close is off, the journal is WAL and auto-checkpoint is 0. Committed rows
    // therefore stay in the -wal file after the connection closes instead of being copied into the
    // database file.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; PRAGMA synchronous=OFF;");
}

TestDb::~TestDb()
{
    sqlite3_close(db_);
}

void TestDb::exec(const std::string& sql)
{
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        // err can be null when SQLite supplies no message.
        std::string msg = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error("sqlite: " + msg);
    }
}

void TestDb::insert(const std::map<std::string, SqlValue>& row)
{
    std::string names, params;
    for (const auto& [name, value] : row) {
        // Column names are double-quoted. Names and binds iterate the same std::map, so
        // placeholder i always receives the value of the i-th name.
        names += (names.empty() ? "\"" : ", \"") + name + "\"";
        params += params.empty() ? "?" : ", ?";
    }
    std::string sql = fmt::format("INSERT INTO threads ({}) VALUES ({})", names, params);
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), db_);
    int i = 1;
    for (const auto& [name, value] : row) bind(s, i++, value);
    // The step result is kept across finalize and checked afterwards, so the statement is
    // finalized even when the insert fails.
    int rc = sqlite3_step(s);
    sqlite3_finalize(s);
    check(rc, db_);
}

std::vector<std::string> TestDb::dump(const std::string& table)
{
    // ORDER BY 1 sorts on the first column for a stable order. Each row becomes name=value pairs
    // joined by |.
    std::string sql = fmt::format("SELECT * FROM \"{}\" ORDER BY 1", table);
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), db_);
    std::vector<std::string> out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        std::string line;
        for (int i = 0; i < sqlite3_column_count(s); ++i)
            line += fmt::format("{}{}={}", i ? "|" : "", sqlite3_column_name(s, i), value_text(s, i));
        out.push_back(line);
    }
    sqlite3_finalize(s);
    // The loop ends on DONE or an error, and check throws only for the error.
    check(rc, db_);
    return out;
}

std::optional<SqlValue> TestDb::value(const std::string& id, const std::string& column)
{
    std::string sql = fmt::format("SELECT \"{}\" FROM threads WHERE id = ?1", column);
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), db_);
    sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    // No matching row gives nullopt, while a NULL or blob cell gives std::monostate. Callers can
    // thus tell a missing row from an empty column.
    std::optional<SqlValue> out;
    if (sqlite3_step(s) == SQLITE_ROW) {
        switch (sqlite3_column_type(s, 0)) {
        case SQLITE_INTEGER:
            out = static_cast<int64_t>(sqlite3_column_int64(s, 0));
            break;
        case SQLITE_TEXT:
            out = std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
            break;
        case SQLITE_FLOAT:
            out = sqlite3_column_double(s, 0);
            break;
        default:
            out = std::monostate{};
            break;
        }
    }
    sqlite3_finalize(s);
    return out;
}

int64_t TestDb::count(const std::string& sql)
{
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), db_);
    // Returns -1 when the query yields no row; otherwise it returns the first column read as an
    // integer.
    int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    return n;
}

void create_state_db(const fs::path& home, Schema schema)
{
    fs::create_directories(home);
    TestDb db(home / "state_5.sqlite");
    // The old schema comes from the inline statement, the current one from the schema dump.
    if (schema == Schema::Old) {
        db.exec(old_schema);
        return;
    }
    // SQLite makes sqlite_sequence itself; the dump's statement for it cannot run.
    std::string sql = read_text(schema_file());
    const std::string internal = "CREATE TABLE sqlite_sequence(name,seq);";
    // Only an exact match of that text is removed.
    if (auto at = sql.find(internal); at != std::string::npos) sql.erase(at, internal.size());
    db.exec(sql);
}

std::map<std::string, SqlValue> codex_row(const std::string& id, const std::string& rollout_path, Schema schema,
                                          int64_t updated_at_ms)
{
    // These are the columns both schemas share. updated_at is whole seconds, so 5000 ms gives 5
    // and 999 gives 0.
    std::map<std::string, SqlValue> row{
        {"id", id},
        {"rollout_path", rollout_path},
        {"created_at", int64_t{1740816000}},
        {"updated_at", updated_at_ms / 1000},
        {"source", "cli"},
        {"model_provider", "openai"},
        {"cwd", "/work/project"},
        {"title", "Title of " + id},
        {"sandbox_policy", R"({"type":"workspace-write"})"},
        {"approval_mode", "on-request"},
        {"tokens_used", int64_t{1234}},
        {"has_user_event", int64_t{1}},
        {"archived", int64_t{0}},
        {"git_sha", "abc123"},
        {"git_branch", "main"},
        {"cli_version", "0.169.0"},
        {"first_user_message", "Please fix " + id},
        {"memory_mode", "enabled"},
        {"model", "gpt-5.4"},
        {"reasoning_effort", "medium"},
        {"created_at_ms", int64_t{1740816000123}},
        {"updated_at_ms", updated_at_ms},
    };
    // These columns exist only in the current schema, so inserting them into an old-schema table
    // would make check throw.
    if (schema == Schema::Current) {
        row["thread_source"] = "user";
        row["preview"] = "Please fix " + id;
        row["history_mode"] = "full";
        row["name"] = "Renamed " + id;
        row["is_pinned"] = int64_t{1};
        row["originator"] = "codex_cli_rs";
        row["daybreak_enabled"] = int64_t{0};
        row["creator_account_id"] = "acct-1";
    }
    return row;
}

std::string rollout_rel(const std::string& id)
{
    // The path follows the sessions/year/month/day layout, with the id at the end of the file
    // name.
    return fmt::format("sessions/2025/03/01/rollout-2025-03-01T08-05-09-{}.jsonl", id);
}

std::string rollout_text(const RolloutContent& content)
{
    std::string out;
    // The metadata line is written only when content.meta is set. Its payload puts id first and
    // carries a long base_instructions text with a newline and quotes.
    if (content.meta) {
        ojson payload = ojson::object();
        payload["id"] = content.id;
        if (content.timestamp) payload["timestamp"] = *content.timestamp;
        payload["cwd"] = content.cwd;
        payload["originator"] = "codex_cli_rs";
        payload["cli_version"] = "0.169.0";
        payload["source"] = "cli";
        if (content.model_provider) payload["model_provider"] = *content.model_provider;
        payload["base_instructions"] = {{"text", std::string(3000, 'x') + "\n\"quoted\" instructions"}};
        ojson line = {{"timestamp", "2025-03-01T08:05:09.200Z"}, {"type", "session_meta"}, {"payload", payload}};
        out += line.dump() + "\n";
    }
    auto add = [&](const char* time, const char* type, ojson payload) {
        out += ojson({{"timestamp", time}, {"type", type}, {"payload", std::move(payload)}}).dump() + "\n";
    };
    auto provenance = [](const char* who) {
        // Tags a message's origin: harness for the added context, user for the prompt, as the
        // first-user-message tests expect.
        return ojson{{"content_item_metadata", ojson::array({{{"provenance", {{"type", who}}}}})}};
    };
    // The fixed head follows: task start, the harness context message, the prompt as a response
    // item, the same prompt as a completed-item event, and the assistant reply.
    add("2025-03-01T08:05:09.300Z", "event_msg", {{"type", "task_started"}, {"turn_id", "turn-1"}});
    add("2025-03-01T08:05:09.400Z", "response_item",
        {{"type", "message"},
         {"role", "user"},
         {"content", ojson::array({{{"type", "input_text"},
                                    {"text", "<environment_context>\n  <cwd>" + content.cwd +
                                                 "</cwd>\n</environment_context>"}}})},
         {"internal_chat_message_metadata_passthrough", provenance("harness")}});
    add("2025-03-01T08:05:10.000Z", "response_item",
        {{"type", "message"},
         {"role", "user"},
         {"content", ojson::array({{{"type", "input_text"}, {"text", content.prompt}}})},
         {"internal_chat_message_metadata_passthrough", provenance("user")}});
    add("2025-03-01T08:05:10.010Z", "event_msg",
        {{"type", "item_completed"},
         {"thread_id", content.id},
         {"item",
          {{"type", "UserMessage"},
           {"content",
            ojson::array({{{"type", "text"}, {"text", content.prompt}, {"text_elements", ojson::array()}}})}}}});
    add("2025-03-01T08:05:10.500Z", "response_item",
        {{"type", "message"},
         {"role", "assistant"},
         {"content", ojson::array({{{"type", "output_text"}, {"text", "Done: " + content.prompt}}})}});
    // Writes one token_count line per entry in totals, each with input total - 10 and output 10.
    // Totals {100, 400} give a last line of 400, 390 and 10.
    for (int64_t total : content.totals) {
        ojson info = {{"total_token_usage",
                       {{"input_tokens", total - 10},
                        {"cached_input_tokens", 0},
                        {"output_tokens", 10},
                        {"reasoning_output_tokens", 0},
                        {"total_tokens", total}}}};
        add("2025-03-01T08:05:11.000Z", "event_msg", {{"type", "token_count"}, {"info", info}});
    }
    return out;
}

void make_quiet(const fs::path& file)
{
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

void write_rollout(const fs::path& file, const RolloutContent& content)
{
    fs::create_directories(file.parent_path());
    write_text(file, rollout_text(content));
    make_quiet(file);
}

fs::path compress_rollout(const fs::path& file)
{
    std::string plain = read_text(file);
    // The buffer is sized by ZSTD_compressBound so that one call fits, then trimmed to the
    // compressed length.
    std::string packed(ZSTD_compressBound(plain.size()), '\0');
    size_t n = ZSTD_compress(packed.data(), packed.size(), plain.data(), plain.size(), 3);
    if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
    packed.resize(n);
    fs::path out = file;
    out += ".zst";
    write_text(out, packed);
    // The .zst copy keeps the original's modification time, read before the original is removed.
    fs::last_write_time(out, fs::last_write_time(file));
    fs::remove(file);
    return out;
}

SessionTest::SessionTest()
{
    fs::create_directories(codex());
}

fs::path SessionTest::add_home(const std::string& name, const std::string& folder)
{
    // Reads the stored configuration from the default home, appends the new home after the stored
    // ones with no third field, and writes it back.
    Store store = Store::load(codex());
    fs::path path = home() / folder;
    fs::create_directories(path);
    store.homes.push_back({name, path.string(), std::nullopt});
    store.save(codex());
    return path;
}

}  // namespace ovik::test
