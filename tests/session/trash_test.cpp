/*
 * Tests moving Codex sessions into a per-home ovik-trash directory and restoring them, once for
 * each database schema. SetUp gives the default home two threads, s-1 with an absolute rollout
 * path and s-2 with a relative one, their rollouts, and a session index where s-1 has two lines,
 * the first ending in CRLF. Each test drives trash_sessions, list_trash and restore_sessions
 * through context(), captures their printed output or error chain, and then inspects the database,
 * the rollout files, the index and the manifest.json inside each trash entry. For trash and
 * restore the trailing bool chooses whether every home is searched; list_trash's last bool picks
 * JSON over a table.
 */
#include "session/commands.hpp"
#include "session/session_fixture.hpp"

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using namespace ovik::session;
using namespace ovik::test;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

class TrashTest : public SessionTest, public ::testing::WithParamInterface<Schema> {
protected:
    void SetUp() override
    {
        create_state_db(codex(), GetParam());
        TestDb db(db_file());
        // s-1 stores an absolute rollout path and s-2 a relative one, so both path forms go
        // through trash and restore.
        db.insert(codex_row("s-1", codex().string() + "/" + rollout_rel("s-1"), GetParam()));
        db.insert(codex_row("s-2", rollout_rel("s-2"), GetParam()));
        write_rollout(codex() / rollout_rel("s-1"), {.id = "s-1", .totals = {10}});
        write_rollout(codex() / rollout_rel("s-2"), {.id = "s-2"});
        // The CRLF ending and the second s-1 line check that trashing collects every index line
        // for the id and stores each one without its line ending.
        write_text(index(),
                   "{\"id\":\"s-1\",\"thread_name\":\"one\"}\r\n"
                   "{\"id\":\"s-2\",\"thread_name\":\"two\"}\n"
                   "{\"id\":\"s-1\",\"thread_name\":\"renamed\"}\n");
    }
    fs::path db_file() const { return codex() / "state_5.sqlite"; }
    fs::path index() const { return codex() / "session_index.jsonl"; }
    // Lists the trash entries of the default home; a missing trash directory yields an empty list.
    std::vector<fs::path> entries() const
    {
        std::vector<fs::path> out;
        if (fs::exists(codex() / "ovik-trash"))
            for (const auto& e : fs::directory_iterator(codex() / "ovik-trash")) out.push_back(e.path());
        return out;
    }
};

TEST_P(TrashTest, TrashAndRestoreRoundTripChangesNothing)
{
    const std::vector<std::string> rows_before = TestDb(db_file()).dump();
    const std::string rollout_before = read_text(codex() / rollout_rel("s-1"));

    // Trashing removes the row, the rollout and every index line for the id, and prints the
    // entry's full path.
    std::string out = output_of([&] { trash_sessions(context(), {"s-1"}, false); });
    auto trashed = entries();
    ASSERT_EQ(trashed.size(), 1u);
    EXPECT_EQ(out, "已移入垃圾箱: s-1 (" + trashed[0].string() + ")\n");
    EXPECT_TRUE(trashed[0].filename().string().ends_with("-s-1-default"));
    EXPECT_FALSE(fs::exists(codex() / rollout_rel("s-1")));
    EXPECT_EQ(read_text(index()), "{\"id\":\"s-2\",\"thread_name\":\"two\"}\n");
    EXPECT_FALSE(TestDb(db_file()).value("s-1", "id"));

    std::string manifest_text = read_text(trashed[0] / "manifest.json");
    // The manifest is written without a trailing newline, and ordered_json keeps the key order as
    // written, so the exact sequence can be compared.
    EXPECT_NE(manifest_text.back(), '\n');
    ojson manifest = ojson::parse(manifest_text);
    std::vector<std::string> keys;
    for (auto it = manifest.begin(); it != manifest.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "deleted_at", "home_name", "home_path", "session_id",
                                              "original_rollout_path", "rollout_backup_file", "session_index_entries",
                                              "thread"}));
    EXPECT_EQ(manifest["rollout_backup_file"], fs::path(rollout_rel("s-1")).filename().string());
    EXPECT_EQ(manifest["session_index_entries"],
              ojson({"{\"id\":\"s-1\",\"thread_name\":\"one\"}", "{\"id\":\"s-1\",\"thread_name\":\"renamed\"}"}));
    const ojson& thread = manifest["thread"];
    // The thread object holds the row's columns: 43 on the current schema, 27 on the old one, with
    // id first and updated_at_ms as the 27th key on both.
    EXPECT_EQ(thread.size(), GetParam() == Schema::Current ? 43u : 27u);
    EXPECT_EQ(thread.begin().key(), "id");
    EXPECT_EQ(std::next(thread.begin(), 26).key(), "updated_at_ms");
    // The backup keeps the rollout's file name and its exact bytes.
    EXPECT_EQ(read_text(trashed[0] / manifest["rollout_backup_file"].get<std::string>()), rollout_before);

    json listed = json::parse(output_of([&] { list_trash(context(), false, true); }));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["session_id"], "s-1");
    // The listed title comes from the saved thread, not from either index name.
    EXPECT_EQ(listed[0]["title"], "Title of s-1");
    EXPECT_EQ(listed[0]["trash_dir"], trashed[0].string());
    std::string table = output_of([&] { list_trash(context(), false, false); });
    EXPECT_EQ(table.substr(0, table.find('\n') + 1),
              "ID                     Home         Deleted At               Title\n");

    // Rows and rollout come back byte for byte, but the saved index lines are appended after s-2's
    // with plain LF endings, so the index order and the CRLF are not restored.
    EXPECT_EQ(output_of([&] { restore_sessions(context(), {"s-1"}, false); }), "已恢复会话: s-1\n");
    EXPECT_EQ(TestDb(db_file()).dump(), rows_before);
    EXPECT_EQ(read_text(codex() / rollout_rel("s-1")), rollout_before);
    EXPECT_EQ(read_text(index()),
              "{\"id\":\"s-2\",\"thread_name\":\"two\"}\n"
              "{\"id\":\"s-1\",\"thread_name\":\"one\"}\n"
              "{\"id\":\"s-1\",\"thread_name\":\"renamed\"}\n");
    // Restoring consumes the entry, so the list then reports an empty trash.
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(output_of([&] { list_trash(context(), false, false); }), "垃圾箱为空。\n");
}

TEST_P(TrashTest, MissingRolloutAndRelativePaths)
{
    // Without a rollout on disk the manifest records a null backup file and keeps the stored
    // relative path as it was.
    fs::remove(codex() / rollout_rel("s-2"));
    output_of([&] { trash_sessions(context(), {"s-2"}, false); });
    ojson manifest = ojson::parse(read_text(entries()[0] / "manifest.json"));
    EXPECT_TRUE(manifest["rollout_backup_file"].is_null());
    EXPECT_EQ(manifest["original_rollout_path"], rollout_rel("s-2"));

    // The row was re-created meanwhile and the index holds a line again:
    // the saved row wins, no second index line is added.
    TestDb(db_file()).insert(codex_row("s-2", "elsewhere", GetParam()));
    // On restore the saved row replaces the re-created one, the missing rollout is not created,
    // and exactly s-2's saved line is appended to the index.
    const std::string index_before = read_text(index());
    output_of([&] { restore_sessions(context(), {"s-2"}, false); });
    EXPECT_EQ(TestDb(db_file()).value("s-2", "rollout_path"), SqlValue{rollout_rel("s-2")});
    EXPECT_FALSE(fs::exists(codex() / rollout_rel("s-2")));
    EXPECT_EQ(read_text(index()), index_before + "{\"id\":\"s-2\",\"thread_name\":\"two\"}\n");
}

TEST_P(TrashTest, EntriesAreNamedAfterTheIdAndTheHome)
{
    // The home name holds a space and the id a slash and a non-ASCII character; each becomes one
    // underscore in the entry name, so "id/ü" gives "id__" and "my work" gives "my_work".
    fs::path work = add_home("my work", "work");
    create_state_db(work, GetParam());
    TestDb(work / "state_5.sqlite").insert(codex_row("id/ü", "/nowhere", GetParam()));
    output_of([&] { trash_sessions(context(), {"id/ü"}, true); });
    ASSERT_TRUE(fs::exists(work / "ovik-trash"));
    auto entry = fs::directory_iterator(work / "ovik-trash")->path().filename().string();
    EXPECT_TRUE(entry.ends_with("-id__-my_work")) << entry;
    // The part before the id has the fixed length of a timestamp like the one shown, so only the
    // length is compared.
    EXPECT_EQ(entry.size(), std::string("20250301-080509.123-id__-my_work").size());

    // Restoring without --all-homes only looks into the default home's trash.
    EXPECT_EQ(error_chain([&] { restore_sessions(context(), {"id/ü"}, false); }),
              std::vector<std::string>{"垃圾箱中没有找到会话: id/ü"});
    output_of([&] { restore_sessions(context(), {"id/ü"}, true); });
    EXPECT_TRUE(TestDb(work / "state_5.sqlite").value("id/ü", "id"));
}

TEST_P(TrashTest, ArgumentAndLookupErrors)
{
    EXPECT_EQ(error_chain([&] { trash_sessions(context(), {}, false); }),
              std::vector<std::string>{"至少需要提供一个 session id"});
    EXPECT_EQ(error_chain([&] { restore_sessions(context(), {}, false); }),
              std::vector<std::string>{"至少需要提供一个 session id"});
    // The first failure stops the command; earlier sessions stay trashed.
    std::string out;
    // Ids are handled in order and the first unknown one aborts the run: s-2 is already trashed
    // when "nope" fails, and s-1 is never reached.
    auto chain = error_chain([&] {
        out = output_of([&] { trash_sessions(context(), {"s-2", "nope", "s-1"}, false); });
    });
    EXPECT_EQ(chain, std::vector<std::string>{"会话不存在: nope"});
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_TRUE(TestDb(db_file()).value("s-1", "id"));

    // Restoring the same id twice: the second finds the entry already gone.
    auto twice = error_chain([&] { output_of([&] { restore_sessions(context(), {"s-2", "s-2"}, false); }); });
    ASSERT_FALSE(twice.empty());
    // The second restore fails while moving the backup rollout back; only the start of the message
    // is fixed because it goes on to name the source path.
    EXPECT_EQ(twice[0].rfind("恢复 rollout 失败: source=", 0), 0u) << twice[0];
}

TEST_P(TrashTest, BadManifestFailsBeforeAnythingIsRestored)
{
    output_of([&] { trash_sessions(context(), {"s-1", "s-2"}, false); });
    auto trashed = entries();
    ASSERT_EQ(trashed.size(), 2u);
    const std::vector<std::string> rows_before = TestDb(db_file()).dump();

    struct Case {
        const char* name;
        std::string text;
        std::string cause;
    };
    // For each bad manifest both restore and list must fail with a parse error followed by its
    // cause; the syntax error has no fixed cause text, so only the first link is checked for it.
    const std::vector<Case> cases{
        {"not JSON", "{", ""},
        {"duplicate key", R"({"version":1,"version":1})", "duplicate field `version`"},
        {"missing key", R"({"version":1})", "missing field `deleted_at`"},
    };
    // Only one of the two manifests is corrupted, and directory order decides whose it is; either
    // way neither session may be restored.
    fs::path victim = trashed[1] / "manifest.json";
    const std::string good = read_text(victim);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(victim, c.text);
        const std::function<void()> runs[] = {[&] {
                                                  restore_sessions(context(), {"s-1", "s-2"}, false);
                                              },
                                              [&] { list_trash(context(), false, true); }};
        for (const auto& run : runs) {
            auto chain = error_chain([&] { output_of(run); });
            ASSERT_GE(chain.size(), 2u);
            EXPECT_EQ(chain[0], "解析 manifest 失败");
            if (!c.cause.empty()) EXPECT_EQ(chain[1], c.cause);
        }
        // Database and trash stay unchanged, so every manifest is parsed before any session is put
        // back.
        EXPECT_EQ(TestDb(db_file()).dump(), rows_before);
        EXPECT_EQ(entries().size(), 2u);
    }
    // Unknown keys are ignored and a missing rollout_backup_file is null.
    ojson fine = ojson::parse(good);
    fine.erase("rollout_backup_file");
    fine["extra"] = 1;
    write_text(victim, fine.dump());
    EXPECT_EQ(json::parse(output_of([&] { list_trash(context(), false, true); })).size(), 2u);
}

TEST_P(TrashTest, AFailedDeleteLeavesACompleteEntry)
{
    // The trigger makes deleting the thread row fail, after the trash entry has been written.
    TestDb(db_file()).exec("CREATE TRIGGER keep BEFORE DELETE ON threads BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    auto chain = error_chain([&] { output_of([&] { trash_sessions(context(), {"s-1"}, false); }); });
    // The error chain is just the SQLite message raised by the trigger.
    EXPECT_EQ(chain, std::vector<std::string>{"kept"});
    // Nothing of Codex's is deleted yet, and the entry holds everything.
    EXPECT_TRUE(TestDb(db_file()).value("s-1", "id"));
    // The rollout is still in place and the entry holds a copy plus both index lines, so the entry
    // is complete before anything in the home is deleted.
    EXPECT_TRUE(fs::exists(codex() / rollout_rel("s-1")));
    auto trashed = entries();
    ASSERT_EQ(trashed.size(), 1u);
    ojson manifest = ojson::parse(read_text(trashed[0] / "manifest.json"));
    EXPECT_EQ(manifest["session_index_entries"].size(), 2u);
    EXPECT_TRUE(fs::exists(trashed[0] / manifest["rollout_backup_file"].get<std::string>()));
}

// Runs each test once per schema, named by schema_name of the parameter.
INSTANTIATE_TEST_SUITE_P(Schemas, TrashTest, ::testing::Values(Schema::Current, Schema::Old),
                         [](const auto& info) { return schema_name(info.param); });

}  // namespace
