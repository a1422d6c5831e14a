/*
 * Tests the visibility check and repair commands, which compare a Codex home's threads table, its
 * session index and its rollout files, report what keeps sessions from showing, and fix what they
 * can. Each test builds a home by hand with create_state_db, codex_row, write_rollout and
 * write_text, runs check or repair with JSON output, and compares the ordered [session_id, kind]
 * pairs, then the database values repair wrote. Findings come in a fixed order: per-row issues in
 * row insertion order, then index ids without a row, then rollouts without a row. A second check
 * after repair shows what repair left alone.
 */
#include "session/commands.hpp"
#include "session/session_fixture.hpp"

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using namespace ovik::session;
using namespace ovik::test;
using nlohmann::json;

namespace {

class VisibilityTest : public SessionTest {
protected:
    fs::path db_file() const { return codex() / "state_5.sqlite"; }
    fs::path index() const { return codex() / "session_index.jsonl"; }
    // Absolute form of a home-relative path, the form repair writes into rollout_path.
    std::string abs(const std::string& rel) const { return (codex() / rel).string(); }

    // [session_id, kind] of each finding, in order.
    std::vector<std::pair<std::string, std::string>> findings(const json& list, const char* kind_key)
    {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& item : list) out.emplace_back(item["session_id"], item[kind_key]);
        return out;
    }
    // Checks the default home only, with JSON output, and parses the result.
    json check()
    {
        return json::parse(output_of([&] { visibility_check(context(), false, true); }));
    }
    // Repairs the default home only, with JSON output, and parses the list of actions taken.
    json repair()
    {
        return json::parse(output_of([&] { visibility_repair(context(), false, true); }));
    }
};

using Findings = std::vector<std::pair<std::string, std::string>>;

TEST_F(VisibilityTest, OldSchemaCheckAndRepair)
{
    create_state_db(codex(), Schema::Old);
    {
        TestDb db(db_file());
        // All four rows store relative rollout paths, which draws no finding on the old schema.
        for (const char* id : {"ok", "moved", "noindex", "lost"})
            db.insert(codex_row(id, rollout_rel(id), Schema::Old));
    }
    write_rollout(codex() / rollout_rel("ok"), {.id = "ok"});
    // "moved" exists only under archived_sessions and "lost" nowhere; "stray" and "stray2" have
    // rollouts but no row, and stray has no timestamp or model provider.
    write_rollout(codex() / "archived_sessions/moved.jsonl", {.id = "moved"});
    write_rollout(codex() / rollout_rel("noindex"), {.id = "noindex"});
    write_rollout(codex() / "sessions/stray.jsonl",
                  {.id = "stray", .timestamp = std::nullopt, .model_provider = std::nullopt});
    write_rollout(codex() / "sessions/stray2.jsonl", {.id = "stray2"});
    // "orphan" has neither row nor rollout, and "stray2" has a rollout and an index line but no
    // row, so it is reported twice below.
    write_text(index(),
               "{\"id\":\"ok\"}\n{\"id\":\"moved\"}\n{\"id\":\"lost\"}\n{\"id\":\"orphan\"}\n{\"id\":\"stray2\"}\n");

    json issues = check();
    EXPECT_EQ(findings(issues, "issue"), (Findings{{"moved", "missing_rollout"},
                                                   {"noindex", "missing_index"},
                                                   {"lost", "missing_rollout"},
                                                   {"orphan", "orphan_index"},
                                                   {"stray2", "orphan_index"},
                                                   {"stray", "orphan_rollout"},
                                                   {"stray2", "orphan_rollout"}}));
    // Both sides are json objects, so this compares keys and values; the detail quotes the rollout
    // path as stored.
    EXPECT_EQ(issues[0].dump(), json({{"home_name", "default"},
                                      {"home_path", codex().string()},
                                      {"session_id", "moved"},
                                      {"issue", "missing_rollout"},
                                      {"detail", "rollout not found: " + rollout_rel("moved")}})
                                    .dump());

    // Repair finds moved's rollout under archived_sessions, appends an index line for noindex and
    // creates rows for both stray rollouts; "lost" and "orphan" get no action.
    json actions = repair();
    EXPECT_EQ(findings(actions, "action"), (Findings{{"moved", "repair_rollout_path"},
                                                     {"noindex", "append_index"},
                                                     {"stray", "insert_thread"},
                                                     {"stray2", "insert_thread"}}));
    EXPECT_EQ(actions[0]["detail"], "updated rollout_path to " + abs("archived_sessions/moved.jsonl"));
    EXPECT_EQ(actions[1]["detail"], "added session_index.jsonl entry");
    EXPECT_EQ(actions[2]["detail"], "created minimal SQLite thread from rollout metadata");
    // One copy of the state the run started from, however many changes follow.
    std::vector<std::string> backups;
    // Only the first 15 characters are compared, the part that names the copied file.
    for (const auto& e : fs::directory_iterator(codex() / "ovik-backups"))
        backups.push_back(e.path().filename().string().substr(0, 15));
    std::sort(backups.begin(), backups.end());
    EXPECT_EQ(backups, (std::vector<std::string>{"session_index.j", "state_5.sqlite-"}));

    TestDb db(db_file());
    EXPECT_EQ(db.value("moved", "rollout_path"), SqlValue{abs("archived_sessions/moved.jsonl")});
    // The minimal thread: the values of the rollout and the fixed ones, NULL for the rest.
    EXPECT_EQ(db.value("stray", "rollout_path"), SqlValue{abs("sessions/stray.jsonl")});
    EXPECT_EQ(db.value("stray", "title"), SqlValue{std::string("Please fix it")}) << "the first prompt";
    EXPECT_EQ(db.value("stray", "first_user_message"), SqlValue{std::string("Please fix it")});
    EXPECT_EQ(db.value("stray", "model_provider"), SqlValue{std::string("openai")});
    EXPECT_EQ(db.value("stray", "source"), SqlValue{std::string("cli")});
    EXPECT_EQ(db.value("stray", "sandbox_policy"), SqlValue{std::monostate{}});
    EXPECT_EQ(db.value("stray", "memory_mode"), SqlValue{std::string("enabled")});
    // stray has no timestamp; whatever created_at_ms repair chose, created_at must be it divided
    // by 1000, e.g. 1740816309123 gives 1740816309.
    auto mtime_ms = std::get<int64_t>(*db.value("stray", "created_at_ms"));
    EXPECT_EQ(db.value("stray", "created_at"), SqlValue{mtime_ms / 1000});
    // stray2's rollout carries a timestamp, so its creation time is fixed.
    EXPECT_EQ(db.value("stray2", "created_at_ms"), SqlValue{int64_t{1740816309123}});
    std::string index_text = read_text(index());
    // Appended index lines carry a thread_name: the row's title for noindex, the first prompt for
    // stray.
    EXPECT_NE(index_text.find("{\"id\":\"noindex\",\"thread_name\":\"Title of noindex\""), std::string::npos);
    EXPECT_NE(index_text.find("{\"id\":\"stray\",\"thread_name\":\"Please fix it\""), std::string::npos);
    // stray2 already had an index line, so creating its thread appended none.
    EXPECT_EQ(index_text.find("\"stray2\""), index_text.rfind("\"stray2\"")) << "no second line for stray2";

    // Repair has no action for these two findings, so they remain and the text output reports
    // nothing to repair.
    EXPECT_EQ(findings(check(), "issue"), (Findings{{"lost", "missing_rollout"}, {"orphan", "orphan_index"}}));
    EXPECT_EQ(output_of([&] { visibility_repair(context(), false, false); }), "没有需要修复的会话可见性问题。\n");
}

TEST_F(VisibilityTest, CurrentSchemaCheckAndRepair)
{
    create_state_db(codex(), Schema::Current);
    {
        TestDb db(db_file());
        db.insert(codex_row("ok", abs(rollout_rel("ok")), Schema::Current));
        db.insert(codex_row("relative", rollout_rel("relative"), Schema::Current));
        // Rows with an empty preview: "hidden" keeps its first message and title, "hidden-title"
        // keeps only its title, "archived" is archived, and "blank" has none of the three.
        auto hidden = codex_row("hidden", abs(rollout_rel("hidden")), Schema::Current);
        hidden["preview"] = "";
        db.insert(hidden);
        hidden = codex_row("hidden-title", abs(rollout_rel("hidden-title")), Schema::Current);
        hidden["preview"] = "";
        hidden["first_user_message"] = "";
        db.insert(hidden);
        hidden = codex_row("archived", abs(rollout_rel("archived")), Schema::Current);
        hidden["preview"] = "";
        hidden["archived"] = int64_t{1};
        db.insert(hidden);
        hidden = codex_row("blank", abs(rollout_rel("blank")), Schema::Current);
        hidden["preview"] = "";
        hidden["first_user_message"] = "";
        hidden["title"] = "";
        db.insert(hidden);
    }
    for (const char* id : {"ok", "relative", "hidden", "hidden-title", "archived"})
        write_rollout(codex() / rollout_rel(id), {.id = id});
    // blank's rollout supplies the prompt that repair must copy into all three empty columns.
    write_rollout(codex() / rollout_rel("blank"), {.id = "blank", .prompt = "Refactor the parser"});
    write_rollout(codex() / "sessions/stray.jsonl", {.id = "stray", .model_provider = std::nullopt});

    // No index at all: on this schema that hides nothing.
    // "blank" never got its first message (copied before Codex wrote it):
    // its rollout has one, so it is hidden too.
    EXPECT_EQ(findings(check(), "issue"), (Findings{{"relative", "relative_rollout_path"},
                                                    {"hidden", "hidden_preview"},
                                                    {"hidden-title", "hidden_preview"},
                                                    {"blank", "hidden_preview"},
                                                    {"stray", "orphan_rollout"}}));
    // The table pads Home to 13, Session to 23 and Issue to 19 characters; a longer issue name
    // such as relative_rollout_path is followed by a single space.
    std::string table = output_of([&] { visibility_check(context(), false, false); });
    EXPECT_NE(table.find("default      relative               relative_rollout_path rollout_path is relative: " +
                         rollout_rel("relative") + "\n"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find(
                  "default      hidden                 hidden_preview     preview is empty; Codex hides the session\n"),
              std::string::npos)
        << table;

    json actions = repair();
    EXPECT_EQ(findings(actions, "action"), (Findings{{"relative", "repair_rollout_path"},
                                                     {"hidden", "set_preview"},
                                                     {"hidden-title", "set_preview"},
                                                     {"blank", "set_preview"},
                                                     {"stray", "insert_thread"}}));
    EXPECT_EQ(actions[0]["detail"], "updated rollout_path to " + abs(rollout_rel("relative")));
    EXPECT_EQ(actions[1]["detail"], "set preview");
    EXPECT_FALSE(fs::exists(index())) << "the index is a rename log: nothing is appended";

    TestDb db(db_file());
    // The preview falls back from the first user message to the title: hidden-title, whose first
    // message is empty, gets its title.
    EXPECT_EQ(db.value("hidden", "preview"), SqlValue{std::string("Please fix hidden")});
    EXPECT_EQ(db.value("hidden-title", "preview"), SqlValue{std::string("Title of hidden-title")});
    // What Codex's resume picker needs: a non-empty preview, not archived,
    // the file at the stored (absolute) path.
    for (const char* column : {"first_user_message", "preview", "title"})
        EXPECT_EQ(db.value("blank", column), SqlValue{std::string("Refactor the parser")}) << column;
    EXPECT_EQ(db.value("stray", "preview"), SqlValue{std::string("Please fix it")});
    EXPECT_EQ(db.value("stray", "rollout_path"), SqlValue{abs("sessions/stray.jsonl")});
    // On this schema the minimal thread stores empty strings rather than NULL for sandbox_policy
    // and approval_mode, and model_provider is "openai" though the rollout names none.
    EXPECT_EQ(db.value("stray", "sandbox_policy"), SqlValue{std::string()});
    EXPECT_EQ(db.value("stray", "approval_mode"), SqlValue{std::string()});
    EXPECT_EQ(db.value("stray", "cwd"), SqlValue{std::string("/work/project")});
    EXPECT_EQ(db.value("stray", "model_provider"), SqlValue{std::string("openai")});
    EXPECT_EQ(db.value("stray", "archived"), SqlValue{int64_t{0}});

    EXPECT_EQ(output_of([&] { visibility_check(context(), false, false); }), "没有发现会话可见性问题。\n");
    EXPECT_EQ(repair(), json::array());
}

// A thread re-created from its rollout shows what Codex shows for one it
// re-creates itself: the first prompt, and the name the index gave it.
TEST_F(VisibilityTest, ReCreatedThreadsLookLikeCodexsOwn)
{
    create_state_db(codex(), Schema::Current);
    write_rollout(codex() / rollout_rel("named"), {.id = "named", .prompt = "修复登录页"});
    write_rollout(codex() / rollout_rel("plain"), {.id = "plain", .prompt = "Add tests"});
    // plain exists on disk only in compressed form, yet repair still finds it.
    fs::path packed = compress_rollout(codex() / rollout_rel("plain"));
    // Two index lines for named; the later one holds the name the new row must get.
    write_text(index(), R"({"id":"named","thread_name":"Old name","updated_at":"2025-03-01T08:05:09+00:00"})"
                        "\n"
                        R"({"id":"named","thread_name":"登录修复","updated_at":"2025-03-02T08:05:09+00:00"})"
                        "\n");

    EXPECT_EQ(findings(repair(), "action"), (Findings{{"named", "insert_thread"}, {"plain", "insert_thread"}}));
    TestDb db(db_file());
    for (const char* column : {"title", "preview", "first_user_message"}) {
        EXPECT_EQ(db.value("named", column), SqlValue{std::string("修复登录页")}) << column;
        EXPECT_EQ(db.value("plain", column), SqlValue{std::string("Add tests")}) << column;
    }
    EXPECT_EQ(db.value("named", "name"), SqlValue{std::string("登录修复")}) << "the last line for the id";
    // plain has no index line, so its name stays NULL.
    EXPECT_EQ(db.value("plain", "name"), SqlValue{std::monostate{}});
    // The row names the rollout as Codex does for a compressed one.
    EXPECT_EQ(db.value("plain", "rollout_path"), SqlValue{abs(rollout_rel("plain"))});
    EXPECT_EQ(output_of([&] { visibility_check(context(), false, false); }), "没有发现会话可见性问题。\n");
    // The compressed file is left in place and satisfies the check under the uncompressed path.
    EXPECT_TRUE(fs::exists(packed));
}

TEST_F(VisibilityTest, MinimalThreadFillsRequiredColumnsTheRolloutLacks)
{
    create_state_db(codex(), Schema::Current);
    // A rollout whose session_meta carries nothing but the id.
    write_text(codex() / "sessions/bare.jsonl", R"({"type":"session_meta","payload":{"id":"bare"}})"
                                                "\n");
    json actions = repair();
    ASSERT_EQ(actions.size(), 1u);
    TestDb db(db_file());
    // Required text columns the rollout cannot supply are filled with empty strings.
    EXPECT_EQ(db.value("bare", "source"), SqlValue{std::string()});
    EXPECT_EQ(db.value("bare", "cwd"), SqlValue{std::string()});
    EXPECT_EQ(db.value("bare", "cli_version"), SqlValue{std::string()});
}

TEST_F(VisibilityTest, HomeWithoutDatabaseIsCheckedButNotRepaired)
{
    // This home has no state database at all.
    write_rollout(codex() / "sessions/a.jsonl", {.id = "a"});
    write_text(index(), "{\"id\":\"b\"}\n");
    // Without a database every index id and every rollout is an orphan, and no row-based finding
    // can arise.
    EXPECT_EQ(findings(check(), "issue"), (Findings{{"b", "orphan_index"}, {"a", "orphan_rollout"}}));
    // Repair does nothing here and creates neither a database nor a backup directory.
    EXPECT_EQ(repair(), json::array());
    EXPECT_FALSE(fs::exists(db_file()));
    EXPECT_FALSE(fs::exists(codex() / "ovik-backups"));
}

TEST_F(VisibilityTest, ChecksEveryHomeAndCutsLongIds)
{
    fs::path work = add_home("work", "work");
    create_state_db(work, Schema::Old);
    // "work" gets one old-schema row whose rollout does not exist, and no index file.
    TestDb(work / "state_5.sqlite").insert(codex_row("0123456789abcdefghijklmnop", "/gone.jsonl", Schema::Old));
    // Only work's findings appear, since the default home has none; the 26-character id is cut to
    // its first 19 characters plus "...".
    std::string text = output_of([&] { visibility_check(context(), true, false); });
    EXPECT_EQ(text,
              "Home         Session                Issue              Detail\n"
              "work         0123456789abcdefghi... missing_rollout    rollout not found: /gone.jsonl\n"
              "work         0123456789abcdefghi... missing_index      session_index.jsonl missing entry\n");
}

}  // namespace
