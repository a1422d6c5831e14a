// The session commands as users run them: the built binary, a private HOME,
// Codex homes on today's schema with their rows still in the WAL.
#include "session/session_fixture.hpp"
#include "store/store.hpp"
#include "support/e2e.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace ovik::test;
using nlohmann::json;

namespace {

class SessionE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The database and its tables have to exist before TestDb opens the file and rows are
        // inserted into it.
        create_state_db(sb.codex_home(), Schema::Current);
        TestDb db(sb.codex_home() / "state_5.sqlite");
        for (const char* id : {"s-1", "s-2"}) {
            // The row's rollout_path is the absolute path of the file written on the next line, so
            // the row and its rollout agree from the start and the visibility check has nothing to
            // report until a test changes one of them.
            db.insert(codex_row(id, (sb.codex_home() / rollout_rel(id)).string(), Schema::Current));
            write_rollout(sb.codex_home() / rollout_rel(id), {.id = id, .totals = {42}});
        }
    }
    // Registers a home named `name` under the sandbox HOME in the store kept in the default Codex
    // home, and returns its path. Nothing is created on disk, so callers run create_state_db on
    // the returned path themselves.
    fs::path add_home(const std::string& name)
    {
        ovik::Store store = ovik::Store::load(sb.codex_home());
        fs::path path = sb.home() / name;
        store.homes.push_back({name, path.string(), std::nullopt});
        // The store is saved back into the default Codex home, which is where later runs of the
        // binary find the list of homes.
        store.save(sb.codex_home());
        return path;
    }
    Sandbox sb;
};

TEST_F(SessionE2E, ListAndStats)
{
    // Only the default home is registered here, so --all-homes lists just the two threads, and the
    // first of them comes from "default".
    auto r = sb.run({"session", "list", "--all-homes", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    json list = json::parse(r.out);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["home_name"], "default");

    r = sb.run({"session", "stats", "s-1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // find rather than equality, because stats prints further lines around the rollout token line.
    EXPECT_NE(r.out.find("rollout_tokens: total=42, input=32, output=10\n"), std::string::npos) << r.out;

    // An unknown id gives status 1 and exactly one error line on stderr, with nothing on stdout.
    r = sb.run({"session", "stats", "nope"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: 会话不存在: nope\n");
    EXPECT_EQ(r.out, "");
}

// SQLite is opened when first needed: without a loadable library the session
// commands fail with the reason, the database untouched, and completion offers nothing.
TEST_F(SessionE2E, WithoutALoadableSqliteTheCommandsSayWhy)
{
    // The rows are dumped before the library is broken and compared at the end, to show that the
    // failing commands wrote nothing.
    const auto before = TestDb(sb.codex_home() / "state_5.sqlite").dump();
    // A file that is not a shared object is placed under the library's soname in a folder listed
    // in LD_LIBRARY_PATH. The dynamic loader finds it first, and loading it fails.
    write_text(sb.home() / "lib/libsqlite3.so.0", "not a library");
    sb.env["LD_LIBRARY_PATH"] = (sb.home() / "lib").string();

    auto r = sb.run({"session", "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Caused by:\n    libsqlite3.so.0 could not be loaded\n"), std::string::npos) << r.err;
    // A command that changes the database fails for the same reason before it moves anything.
    r = sb.run({"session", "trash", "s-1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("libsqlite3.so.0 could not be loaded"), std::string::npos) << r.err;
    // Completion of session ids still exits 0 and simply prints no candidates.
    r = sb.run({"__complete", "session", "stats", ""});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // Commands without a database do not need it.
    EXPECT_EQ(sb.run({"account", "current"}).status, 0);

    sb.env.erase("LD_LIBRARY_PATH");
    EXPECT_EQ(TestDb(sb.codex_home() / "state_5.sqlite").dump(), before);
    // The rollout of the session that was to be trashed is still in its place.
    EXPECT_TRUE(fs::exists(sb.codex_home() / rollout_rel("s-1")));
}

// A FIFO or device under the database's name is refused, not waited on: by the
// commands with the reason, by completion (which a TAB waits for) with nothing.
TEST(SessionSpecialFiles, AreRefusedWithoutWaiting)
{
    // Each kind of file gets its own Sandbox. Opening a FIFO blocks until a writer appears, and
    // reads from /dev/zero never end, so a command that opened either file would hang instead of
    // failing.
    for (const char* kind : {"fifo", "link to /dev/zero"}) {
        Sandbox sb;
        fs::create_directories(sb.codex_home());
        const fs::path db = sb.codex_home() / "state_5.sqlite";
        // ASSERT ends the test if the FIFO cannot be created, since the rest of the loop would
        // then test nothing.
        if (std::string(kind) == "fifo") ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0);
        else fs::create_symlink("/dev/zero", db);
        for (const std::vector<std::string>& args : {std::vector<std::string>{"session", "list"},
                                                     {"session", "trash", "s-1"},
                                                     {"session", "visibility", "repair"}}) {
            RunResult r = sb.run(args, "", 20);
            EXPECT_EQ(r.status, 1) << kind << " " << args[1];
            // The refusal names the full database path.
            EXPECT_NE(r.err.find("不是普通文件: " + db.string()), std::string::npos) << kind << ": " << r.err;
        }
        RunResult r = sb.run({"__complete", "session", "stats", ""}, "", 20);
        EXPECT_EQ(r.status, 0) << kind;
        EXPECT_EQ(r.out, "") << kind;
    }
}

TEST_F(SessionE2E, TrashAndRestore)
{
    // The rows are dumped before trashing; after both sessions are restored the dump has to match,
    // so the round trip leaves the database as it found it.
    const auto before = TestDb(sb.codex_home() / "state_5.sqlite").dump();
    auto r = sb.run({"session", "trash", "s-1", "s-2"});
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind(text, 0) == 0 is a prefix test: the output starts with s-1's line, so sessions are
    // reported in the order they were given.
    EXPECT_EQ(r.out.rfind("已移入垃圾箱: s-1 (", 0), 0u) << r.out;

    r = sb.run({"session", "trash-list"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Another prefix test, this time on the fixed-width header of the table.
    EXPECT_EQ(r.out.rfind("ID                     Home         Deleted At               Title\n", 0), 0u) << r.out;

    r = sb.run({"session", "restore", "s-2", "s-1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Restore reports the sessions in argument order, s-2 first, the reverse of the order in which
    // they were trashed.
    EXPECT_EQ(r.out, "已恢复会话: s-2\n已恢复会话: s-1\n");
    EXPECT_EQ(TestDb(sb.codex_home() / "state_5.sqlite").dump(), before);

    // Without any id, restore fails with status 1 and a single error line.
    r = sb.run({"session", "restore"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: 至少需要提供一个 session id\n");
}

TEST_F(SessionE2E, VisibilityAndThreadSync)
{
    // Emptying s-2's preview is the only change, so check reports exactly one issue. repair then
    // fills the preview, and the next check finds nothing.
    TestDb(sb.codex_home() / "state_5.sqlite").exec("UPDATE threads SET preview = '' WHERE id = 's-2'");
    auto r = sb.run({"session", "visibility", "check", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out).size(), 1u);
    r = sb.run({"session", "visibility", "repair"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "default s-2: set preview\n");
    r = sb.run({"session", "visibility", "check"});
    EXPECT_EQ(r.out, "没有发现会话可见性问题。\n");

    // The second home gets its own empty database, so sync-threads has both threads of "default"
    // to copy into it.
    fs::path other = add_home("other");
    create_state_db(other, Schema::Current);
    r = sb.run({"session", "sync-threads", "--all-homes", "--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The dry run only prints would_sync for each thread and writes nothing, so the real run that
    // follows still copies both threads.
    EXPECT_EQ(r.out, "default -> other s-1: would_sync\ndefault -> other s-2: would_sync\n");
    r = sb.run({"session", "sync-threads", "--all-homes", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The detail of the first result is the rollout path inside the other home, which is where the
    // copy was written.
    EXPECT_EQ(json::parse(r.out)[0]["detail"], (other / rollout_rel("s-1")).string());
    r = sb.run({"session", "list", "--all-homes"});
    // After the sync, s-1 is also listed under "other". The id column is padded to 22 characters
    // and followed by a space.
    EXPECT_NE(r.out.find("s-1                    other "), std::string::npos) << r.out;
}

// Codex's optional compression turns rollouts into "*.jsonl.zst" while the
// rows keep naming the ".jsonl": every command sees the same sessions.
TEST_F(SessionE2E, ACompressedHomeBehavesLikeAPlainOne)
{
    // These read-only commands are captured once on plain rollouts and once after compression, and
    // the two outputs must match byte for byte.
    const std::vector<std::vector<std::string>> views{{"session", "list", "--json"},
                                                      {"session", "stats", "s-1", "--json"},
                                                      {"session", "stats", "s-2"},
                                                      {"session", "visibility", "check", "--json"}};
    std::vector<std::string> plain;
    for (const auto& args : views) {
        auto r = sb.run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        plain.push_back(r.out);
    }
    // The path of the compressed file is kept for the trash, restore and copy checks below.
    fs::path packed = compress_rollout(sb.codex_home() / rollout_rel("s-1"));
    compress_rollout(sb.codex_home() / rollout_rel("s-2"));
    // The compressed bytes are the reference for the restored file and for the copied file.
    const std::string packed_bytes = read_text(packed);
    for (size_t i = 0; i < views.size(); ++i) {
        auto r = sb.run(views[i]);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, plain[i]) << views[i][1];
    }

    // Trashed as the file it is (Codex must not resume it), restored byte-identical.
    auto r = sb.run({"session", "trash", "s-1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // trash moves the .zst file itself, so nothing is left under the compressed name.
    EXPECT_FALSE(fs::exists(packed));
    r = sb.run({"session", "restore", "s-1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_text(packed), packed_bytes);
    // restore brings back only the .zst file; no uncompressed .jsonl appears.
    EXPECT_FALSE(fs::exists(sb.codex_home() / rollout_rel("s-1")));

    // Copied as is; the copy's row names it the way Codex does.
    fs::path other = add_home("other");
    create_state_db(other, Schema::Current);
    r = sb.run({"session", "sync-threads", "--all-homes", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out).size(), 2u) << r.out;
    // The copy in the other home has the same compressed bytes under the .zst name.
    EXPECT_EQ(read_text(other / (rollout_rel("s-1") + ".zst")), packed_bytes);
    // The copy's row still names the .jsonl path, not the .zst file.
    EXPECT_EQ(TestDb(other / "state_5.sqlite").value("s-1", "rollout_path"),
              ovik::session::SqlValue{(other / rollout_rel("s-1")).string()});
    r = sb.run({"session", "visibility", "check", "--all-homes"});
    EXPECT_EQ(r.out, "没有发现会话可见性问题。\n");
}

// Another process holding a rollout open (Codex in the middle of a session)
// keeps its thread from being copied, however long ago it was last written.
TEST_F(SessionE2E, SyncLeavesARolloutOpenElsewhere)
{
    fs::path other = add_home("other");
    create_state_db(other, Schema::Current);
    // The ifstream keeps s-1's rollout open in this test process while the sync runs.
    std::ifstream held(sb.codex_home() / rollout_rel("s-1"));
    ASSERT_TRUE(held.is_open());
    auto r = sb.run({"session", "sync-threads", "--all-homes"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The sync runs before this test for /proc, so it is exercised on every system; only the
    // skip/synced outcome depends on /proc.
    if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc on this system";
    // s-1 is skipped because its file is open, while s-2 is copied.
    EXPECT_EQ(r.out, "default -> other s-1: skip\ndefault -> other s-2: synced\n");
    EXPECT_FALSE(fs::exists(other / rollout_rel("s-1")));
}

}  // namespace
