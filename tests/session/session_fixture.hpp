// Test helpers for the session commands: a private HOME with Codex homes
// whose databases use Codex's current schema (rows left in the WAL) or the
// old 27-column one, and rollout files.
#pragma once

#include "session/thread_row.hpp"
#include "support/capture.hpp"
#include "support/e2e.hpp"
#include "support/errors.hpp"
#include "support/private_home.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace ovik::test {

enum class Schema { Current, Old };

inline const char* schema_name(Schema s)
{
    return s == Schema::Current ? "Current" : "Old";
}

// A test-side connection that writes the way Codex does: WAL journal, no
// checkpoint on close, so the rows stay in "state_5.sqlite-wal".
class TestDb {
public:
    explicit TestDb(const std::filesystem::path& file);
    ~TestDb();
    TestDb(const TestDb&) = delete;
    TestDb& operator=(const TestDb&) = delete;

    void exec(const std::string& sql);
    // INSERT of the given columns, values bound.
    void insert(const std::map<std::string, session::SqlValue>& row);
    // Every column of every row, "SELECT * ... ORDER BY id", as text lines
    // "name=value|..." (so two snapshots compare with ==).
    std::vector<std::string> dump(const std::string& table = "threads");
    std::optional<session::SqlValue> value(const std::string& id, const std::string& column);
    int64_t count(const std::string& sql);

private:
    sqlite3* db_ = nullptr;
};

// Creates the database of `home` with the schema (and WAL mode).
void create_state_db(const std::filesystem::path& home, Schema schema);

// A complete row as Codex writes it, for either schema.
std::map<std::string, session::SqlValue> codex_row(const std::string& id, const std::string& rollout_path,
                                                   Schema schema, int64_t updated_at_ms = 1740816309000);

// A rollout file shaped as Codex 0.169 writes one: the metadata line (unless
// `meta` is false), the turn's start, the context Codex adds, the user's
// prompt (as model input and as event), the reply, and a token-count event
// per entry of `totals`.
struct RolloutContent {
    std::string id;
    bool meta = true;
    std::optional<std::string> timestamp = "2025-03-01T08:05:09.123Z";
    std::optional<std::string> model_provider = "openai";
    std::string cwd = "/work/project";
    std::vector<int64_t> totals;
    std::string prompt = "Please fix it";
};
// Lines before the token-count events.
constexpr size_t rollout_head_lines = 6;
std::string rollout_text(const RolloutContent& content);
// Writes the rollout and dates it an hour back: a session quiet for that
// long is not one Codex is writing.
void write_rollout(const std::filesystem::path& file, const RolloutContent& content);
// Sets a file's modification time to an hour ago.
void make_quiet(const std::filesystem::path& file);
// Compresses `file` with zstd into "<file>.zst" (dated like the original),
// removes `file` and returns the new path.
std::filesystem::path compress_rollout(const std::filesystem::path& file);

// The conventional place of a rollout inside a home.
std::string rollout_rel(const std::string& id);

// A private HOME for in-process handler tests, with the default Codex home
// "<HOME>/.codex" already created.
class SessionTest : public PrivateHome {
protected:
    SessionTest();
    // Records a managed home (in addition to "default") in the store and
    // returns its folder "<HOME>/<folder>".
    std::filesystem::path add_home(const std::string& name, const std::string& folder);
};

// Codex 0.169's schema of `state_5.sqlite`, as Codex creates it.
std::filesystem::path schema_file();

}  // namespace ovik::test
