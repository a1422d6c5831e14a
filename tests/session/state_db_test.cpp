/*
 * Tests StateDb and read_thread_rows_for_home on databases built by the fixture in both Codex
 * schemas. Rows are inserted through TestDb, so they remain in the WAL; reading must still see
 * them. Reading, removing and upserting rows must reproduce every column exactly, including the
 * columns the typed row does not name, which travel in `extra`. Further tests check: which
 * malformed values fail with the database's own message, that a failed open names the file, that
 * odd column names are quoted, and that a backup is a standalone copy that includes the WAL's
 * content.
 */
#include "session/session_fixture.hpp"
#include "session/state_db.hpp"

namespace fs = std::filesystem;
using namespace ovik::session;
using namespace ovik::test;

namespace {

// Each instance creates the database in the default Codex home. It inserts t-1, with an absolute
// rollout path, and t-2, with a relative path and a later updated_at_ms.
class StateDbTest : public SessionTest, public ::testing::WithParamInterface<Schema> {
protected:
    void SetUp() override
    {
        create_state_db(codex(), GetParam());
        TestDb db(codex() / "state_5.sqlite");
        db.insert(codex_row("t-1", "/abs/one.jsonl", GetParam()));
        db.insert(codex_row("t-2", "sessions/two.jsonl", GetParam(), 1740816400000));
    }
    fs::path db_file() const { return codex() / "state_5.sqlite"; }
};

TEST_P(StateDbTest, ReadsWholeRowsThatStillSitInTheWal)
{
    // A non-empty WAL confirms the rows were never checkpointed into the main file, so reading has
    // to go through SQLite's WAL handling.
    ASSERT_GT(fs::file_size(codex() / "state_5.sqlite-wal"), 0u);
    auto rows = StateDb::open(codex()).read_all();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "t-1");
    EXPECT_EQ(rows[0].rollout_path, "/abs/one.jsonl");
    EXPECT_EQ(rows[1].updated_at_ms, 1740816400000);
    EXPECT_EQ(rows[0].title, "Title of t-1");
    EXPECT_EQ(rows[0].agent_path, std::nullopt);
    // The old 27-column schema has no columns beyond the typed fields, so extra stays empty.
    if (GetParam() == Schema::Old) {
        EXPECT_TRUE(rows[0].extra.empty());
        return;
    }
    std::vector<std::string> names;
    for (const auto& c : rows[0].extra) names.push_back(c.name);
    // In the current schema, every column the typed row does not hold is kept in extra, in this
    // order.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "thread_source", "preview", "recency_at", "recency_at_ms", "history_mode", "name", "is_pinned",
                         "thread_section_id", "section_position", "section_entered_at_ms", "project_id", "originator",
                         "daybreak_enabled", "creator_user_id", "creator_account_id", "attached_thread_parent_id"}));
    // The name column differs from the title ("Renamed t-1" against "Title of t-1"), showing that
    // extra values come from their own columns.
    EXPECT_EQ(*rows[0].extra_value("name"), SqlValue{std::string("Renamed t-1")});
    EXPECT_EQ(*rows[0].extra_value("recency_at_ms"), SqlValue{int64_t{1740816309000}});
}

TEST_P(StateDbTest, UpsertWritesBackEveryColumnUnchanged)
{
    std::vector<std::string> before = TestDb(db_file()).dump();
    auto rows = StateDb::open(codex()).read_all();
    {
        StateDb db = StateDb::open(codex());
        // After removal leaves the table empty, upserting the rows back must give an identical
        // dump. The inner scope ends this StateDb before the final dump reads the file.
        for (const auto& r : rows) db.remove(r.id);
        EXPECT_EQ(db.read_all().size(), 0u);
        for (const auto& r : rows) db.upsert(r);
    }
    EXPECT_EQ(TestDb(db_file()).dump(), before);
}

TEST_P(StateDbTest, UpsertOverAnExistingRowKeepsColumnsTheRowDoesNotCarry)
{
    StateDb db = StateDb::open(codex());
    // Upserting over an existing row writes only the columns the row carries. With extra cleared,
    // the current schema's name and history_mode keep their stored values.
    ThreadRowData row = *db.read_one("t-1");
    row.extra.clear();  // a row taken from an old home
    row.title = "New title";
    row.tokens_used.reset();  // NULL for a NOT NULL column with a default
    db.upsert(row);

    TestDb check(db_file());
    EXPECT_EQ(check.value("t-1", "title"), SqlValue{std::string("New title")});
    if (GetParam() == Schema::Current) {
        EXPECT_EQ(check.value("t-1", "name"), SqlValue{std::string("Renamed t-1")});
        EXPECT_EQ(check.value("t-1", "history_mode"), SqlValue{std::string("full")});
        // In the current schema, an unset tokens_used leaves the stored 1234 in place; in the old
        // schema, it is written as NULL.
        EXPECT_EQ(check.value("t-1", "tokens_used"), SqlValue{int64_t{1234}});
    } else {
        EXPECT_EQ(check.value("t-1", "tokens_used"), SqlValue{std::monostate{}});
    }
}

TEST_P(StateDbTest, ReadOneMatchesTheExactIdOnly)
{
    StateDb db = StateDb::open(codex());
    EXPECT_TRUE(db.read_one("t-1"));
    // "t-" is a prefix of "t-1" yet finds nothing, so lookup is by exact id.
    EXPECT_FALSE(db.read_one("t-"));
}

INSTANTIATE_TEST_SUITE_P(Schemas, StateDbTest, ::testing::Values(Schema::Current, Schema::Old),
                         [](const auto& info) { return schema_name(info.param); });

class StateDbErrors : public SessionTest {};

TEST_F(StateDbErrors, BadRowsAndMissingTableFailWithTheDatabaseMessage)
{
    struct Case {
        const char* name;
        const char* sql;
        std::string message;
    };
    // Each expected message gives the kind of the bad value and the index and name of its column
    // in the old schema: rollout_path 1, cwd 6, title 7, tokens_used 10.
    const std::vector<Case> cases{
        {"null rollout_path", "INSERT INTO threads (id) VALUES ('a')",
         "Invalid column type Null at index: 1, name: rollout_path"},
        {"text in an integer column", "INSERT INTO threads (id, rollout_path, tokens_used) VALUES ('a', 'p', 'x')",
         "Invalid column type Text at index: 10, name: tokens_used"},
        {"blob in a text column", "INSERT INTO threads (id, rollout_path, title) VALUES ('a', 'p', x'00')",
         "Invalid column type Blob at index: 7, name: title"},
        {"invalid UTF-8", "INSERT INTO threads (id, rollout_path, cwd) VALUES ('a', 'p', CAST(x'ff' AS TEXT))",
         "Invalid UTF-8 text at index: 6, name: cwd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh old-schema database, so a bad row from one case cannot
        // affect the next.
        fs::remove_all(codex());
        create_state_db(codex(), Schema::Old);
        TestDb(codex() / "state_5.sqlite").exec(c.sql);
        // The chain has a single entry, the database message, with no outer context added.
        EXPECT_EQ(error_chain([&] { read_thread_rows_for_home(codex()); }), std::vector<std::string>{c.message});
    }

    fs::remove_all(codex());
    fs::create_directories(codex());
    // A home folder without state_5.sqlite reads as no rows.
    EXPECT_TRUE(read_thread_rows_for_home(codex()).empty());
    EXPECT_FALSE(fs::exists(codex() / "state_5.sqlite")) << "reading must not create the database";
    // StateDb::open, by contrast, creates the file, so read_all then fails on the missing threads
    // table.
    EXPECT_EQ(error_chain([&] { StateDb::open(codex()).read_all(); }),
              std::vector<std::string>{"no such table: threads"});
    EXPECT_TRUE(fs::exists(codex() / "state_5.sqlite"));
}

TEST_F(StateDbErrors, OpenFailureNamesTheDatabase)
{
    // The parent folders do not exist, so the open fails. Its two-entry chain starts with a
    // message naming the database path.
    fs::path missing = home() / "no" / "such" / "home";
    auto chain = error_chain([&] { StateDb::open(missing); });
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "打开 Codex 状态库失败: " + (missing / "state_5.sqlite").string());
}

TEST_F(StateDbErrors, ColumnNamesFromTheSchemaAreQuoted)
{
    // Both homes gain a column named we"ird col, with the quote doubled in SQL. Reading and
    // upserting it only work if names taken from the schema are quoted the same way.
    create_state_db(codex(), Schema::Old);
    fs::path other = home() / "other";
    create_state_db(other, Schema::Old);
    for (const auto& home : {codex(), other})
        TestDb(home / "state_5.sqlite").exec(R"(ALTER TABLE threads ADD COLUMN "we""ird col" TEXT)");
    TestDb(codex() / "state_5.sqlite")
        .exec(R"(INSERT INTO threads (id, rollout_path, "we""ird col") VALUES ('a', 'p', 'v'))");

    auto rows = read_thread_rows_for_home(codex());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*rows[0].extra_value("we\"ird col"), SqlValue{std::string("v")});
    StateDb::open(other).upsert(rows[0]);
    // After upserting the row into the other home, both dumps match, so the odd column's value
    // went across too.
    EXPECT_EQ(TestDb(other / "state_5.sqlite").dump(), TestDb(codex() / "state_5.sqlite").dump());
}

TEST_F(StateDbErrors, BackupHoldsWhatIsStillInTheWal)
{
    create_state_db(codex(), Schema::Current);
    // TestDb never checkpoints, so this row stays in the WAL.
    TestDb(codex() / "state_5.sqlite").insert(codex_row("t-1", "/abs/one.jsonl", Schema::Current));

    // The main file alone does not hold the row: copying it would lose it.
    fs::path plain = home() / "plain.sqlite";
    // Only the main file is copied, without its -wal companion.
    fs::copy_file(codex() / "state_5.sqlite", plain);
    EXPECT_NE(TestDb(plain).count("SELECT count(*) FROM sqlite_master WHERE name = 'threads'"), 1);

    auto backup = backup_state_db(codex());
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->parent_path(), codex() / "ovik-backups");
    EXPECT_EQ(backup->filename().string().rfind("state_5.sqlite-", 0), 0u);
    EXPECT_EQ(backup->extension(), ".bak");
    // The backup is readable by its owner only, and no journal or temporary file is left beside
    // it.
    EXPECT_EQ(file_mode(*backup), 0600u);
    for (const auto& e : fs::directory_iterator(codex() / "ovik-backups"))
        EXPECT_EQ(e.path().extension(), ".bak") << "stray file " << e.path();
    std::string header = read_text(*backup).substr(0, 20);
    // Byte 18 of an SQLite header is the write version, which SQLite sets to 2 in WAL mode and 1
    // in rollback-journal mode.
    EXPECT_EQ(header[18], 1) << "the copy is a self-contained rollback-journal database";
    EXPECT_EQ(TestDb(*backup).count("SELECT count(*) FROM threads"), 1);

    // A home without a database yields an empty optional rather than an error.
    EXPECT_FALSE(backup_state_db(home() / "nowhere"));
}

}  // namespace
