/*
 * Tests sync_threads, which makes Codex threads match across every registered home. A thread
 * missing from a home gets its rollout file and its whole state row copied there; a copy that lags
 * is replaced by the longer one. Each test uses the default home as A and a managed home "b home"
 * as B, both in the parameterised schema. `sync` runs the command with JSON output and parses the
 * list of actions it prints. Cases cover where the copied rollout is placed, index lines for
 * old-schema targets, homes without a database, sessions still being written, diverged
 * conversations, dry runs that change nothing, and failures that stop the command.
 */
#include "session/commands.hpp"
#include "session/session_fixture.hpp"
#include "platform/open_files.hpp"
#include "support/capture.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using namespace ovik::session;
using namespace ovik::test;
using nlohmann::json;

namespace {

// The file is opened in append mode, so existing lines stay and new events follow them, the way
// Codex extends a live rollout.
void append_text(const fs::path& file, const std::string& text)
{
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << text;
}

class ThreadSyncTest : public SessionTest, public ::testing::WithParamInterface<Schema> {
protected:
    void SetUp() override
    {
        a = codex();
        b = add_home("b home", "b");
        for (const auto& h : {a, b}) create_state_db(h, GetParam());
    }
    void add(const fs::path& home, const std::string& id, const std::string& rollout_path)
    {
        TestDb(home / "state_5.sqlite").insert(codex_row(id, rollout_path, GetParam()));
    }
    // Every column of the thread's row but rollout_path.
    static std::string row_without_path(const fs::path& home, const std::string& id)
    {
        for (auto line : TestDb(home / "state_5.sqlite").dump()) {
            if (line.rfind("id='" + id + "'|", 0) != 0) continue;
            auto start = line.find("|rollout_path=");
            auto end = line.find('|', start + 1);
            return line.erase(start, end - start);
        }
        return "";
    }
    json sync(bool dry_run)
    {
        // Runs with the all-homes flag and JSON output; dry_run decides whether anything is
        // written.
        return json::parse(output_of([&] { sync_threads(context(), true, dry_run, true); }));
    }
    fs::path a, b;
};

TEST_P(ThreadSyncTest, CopiesMissingThreadsWhole)
{
    std::string rel = rollout_rel("t");
    // The row's path is relative to A. The copy goes to the same relative place in B, and B's row
    // stores the absolute path there.
    add(a, "t", rel);  // relative to A
    write_rollout(a / rel, {.id = "t", .totals = {5}});
    // B's index ends without a newline, to check how an appended line is joined.
    write_text(b / "session_index.jsonl", "{\"id\":\"other\"}");

    json actions = sync(false);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].dump(), json({{"session_id", "t"},
                                       {"source_home", "default"},
                                       {"target_home", "b home"},
                                       {"action", "synced"},
                                       {"detail", (b / rel).string()}})
                                     .dump());
    EXPECT_EQ(read_text(b / rel), read_text(a / rel));
    EXPECT_EQ(TestDb(b / "state_5.sqlite").value("t", "rollout_path"), SqlValue{(b / rel).string()});
    EXPECT_EQ(row_without_path(b, "t"), row_without_path(a, "t"));
    // A backup folder in B shows that B's database was backed up before the write.
    EXPECT_TRUE(fs::exists(b / "ovik-backups"));
    std::string index = read_text(b / "session_index.jsonl");
    if (GetParam() == Schema::Current) {
        // Today's index only logs renames: a line would rename the copy to its
        // title, over the `name` its row already carries.
        EXPECT_EQ(index, "{\"id\":\"other\"}") << "nothing is appended";
        EXPECT_EQ(TestDb(b / "state_5.sqlite").value("t", "name"), SqlValue{std::string("Renamed t")});
    } else {
        // For the old schema, one line is appended after terminating the existing line, and it
        // uses the row's title as thread_name.
        EXPECT_EQ(index.rfind("{\"id\":\"other\"}\n{\"id\":\"t\",\"thread_name\":\"Title of t\"", 0), 0u) << index;
    }

    // A second run has nothing to do and prints the all-consistent message in text form.
    EXPECT_EQ(output_of([&] { sync_threads(context(), true, false, false); }), "所有 home 的会话线程已经一致。\n");
}

TEST_P(ThreadSyncTest, AHomeWithoutDatabaseIsSkippedUntouched)
{
    std::string rel = rollout_rel("t");
    add(a, "t", (a / rel).string());
    write_rollout(a / rel, {.id = "t"});
    // The "fresh" home's folder exists but contains no state_5.sqlite.
    fs::path c = add_home("fresh", "c");

    auto run = capture_output([&] { sync_threads(context(), true, false, true); });
    // rethrow raises any error from the captured run, so a failure cannot hide behind the captured
    // output.
    run.rethrow();
    json actions = json::parse(run.out);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0]["target_home"], "b home");
    EXPECT_NE(run.err.find("提示: home fresh 没有 state_5.sqlite，已跳过。"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::is_empty(c)) << "no database, rollout or backup is created there";
}

TEST_P(ThreadSyncTest, OccupiedPlaceGoesToTheSyncFolder)
{
    std::string rel = rollout_rel("t");
    add(a, "t", (a / rel).string());
    write_rollout(a / rel, {.id = "t"});
    // B already has an unrelated file at the conventional place. The copy therefore goes to
    // sessions/ovik-sync/<source home name>/ with the same file name, and the existing file is
    // left untouched.
    write_text(b / rel, "someone else's file\n");
    write_text(b / "session_index.jsonl", "{\"id\":\"t\"}\n");

    json actions = sync(false);
    fs::path expected = b / "sessions/ovik-sync/default" / fs::path(rel).filename();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0]["detail"], expected.string());
    EXPECT_EQ(read_text(b / rel), "someone else's file\n");
    EXPECT_EQ(read_text(expected), read_text(a / rel));
    // B's index already lists t, so no line is added.
    EXPECT_EQ(read_text(b / "session_index.jsonl"), "{\"id\":\"t\"}\n") << "the index already had the thread";
}

TEST_P(ThreadSyncTest, OutsideRolloutsAndTheFirstHomeAsSource)
{
    fs::path c = add_home("c", "c");
    create_state_db(c, GetParam());
    // This rollout lies outside A's sessions folder, so in B it goes under the sync folder named
    // after the source home.
    fs::path outside = home() / "elsewhere" / "x.jsonl";
    write_rollout(outside, {.id = "t"});
    add(a, "t", outside.string());
    // C also holds t, so t is neither copied to C nor offered from C to B; only A's copy travels.
    // "lost" has no rollout and is skipped for each target with "source rollout missing".
    add(c, "t", "/does/not/matter.jsonl");
    add(c, "lost", "/missing.jsonl");

    json dry = sync(true);
    std::vector<std::string> seen;
    for (const auto& act : dry)
        seen.push_back(act["source_home"].get<std::string>() + ">" + act["target_home"].get<std::string>() + " " +
                       act["session_id"].get<std::string>() + " " + act["action"].get<std::string>());
    EXPECT_EQ(seen,
              (std::vector<std::string>{"c>default lost skip", "default>b home t would_sync", "c>b home lost skip"}));
    EXPECT_EQ(dry[0]["detail"], "source rollout missing");
    EXPECT_EQ(dry[1]["detail"], (b / "sessions/ovik-sync/default/x.jsonl").string());
    // The dry run reports would_sync with its destination but creates no folder, backup or row in
    // B.
    EXPECT_FALSE(fs::exists(b / "sessions"));
    EXPECT_FALSE(fs::exists(b / "ovik-backups"));
    EXPECT_FALSE(TestDb(b / "state_5.sqlite").value("t", "id"));

    EXPECT_EQ(output_of([&] { sync_threads(context(), true, false, false); }),
              "c -> default lost: skip\ndefault -> b home t: synced\nc -> b home lost: skip\n");
    EXPECT_EQ(read_text(b / "sessions/ovik-sync/default/x.jsonl"), read_text(outside));
}

TEST_P(ThreadSyncTest, ASessionBeingWrittenWaitsUntilQuiet)
{
    std::string rel = rollout_rel("t");
    add(a, "t", (a / rel).string());
    write_rollout(a / rel, {.id = "t"});
    std::atomic<bool> stop{false};
    // A writer thread appends a delta event every 5 ms, keeping the rollout's modification time
    // current for as long as the command runs.
    std::thread writer([&] {
        // Codex appending the turn's events while the command runs.
        for (int i = 0; !stop; ++i) {
            append_text(a / rel, R"({"type":"event_msg","payload":{"type":"agent_message_delta","delta":"x"}})"
                                 "\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // Because the file keeps changing, the thread is skipped as "session in use", and neither the
    // rollout nor the row reaches B.
    json actions = sync(false);
    stop = true;
    writer.join();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0]["action"], "skip");
    EXPECT_EQ(actions[0]["detail"], "session in use");
    EXPECT_FALSE(fs::exists(b / rel));
    EXPECT_FALSE(TestDb(b / "state_5.sqlite").value("t", "id"));

    // Quiet for a minute, but still held open by a process of the user.
    make_quiet(a / rel);
    // Only where the platform can list the files held by the user's own processes does an open
    // ifstream alone keep the session in use; elsewhere this check is skipped.
    if (ovik::platform::files_open_by_own_processes()) {
        std::ifstream held(a / rel);
        actions = sync(true);
        ASSERT_EQ(actions.size(), 1u);
        EXPECT_EQ(actions[0]["detail"], "session in use");
    }

    // With the writer stopped and the file quiet and closed, the thread is copied, including every
    // line the writer appended.
    actions = sync(false);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0]["action"], "synced");
    EXPECT_EQ(read_text(b / rel), read_text(a / rel)) << "copied whole";
}

// A copy made earlier and continued in its source since is brought up to
// date, whichever home holds the longer rollout; a conversation that went
// on in both homes is left alone.
TEST_P(ThreadSyncTest, CopiesFollowTheConversation)
{
    struct Case {
        const char* name;
        std::vector<int64_t> a_totals, b_totals;
        bool b_compressed;
        const char* expect;  // "a" / "b": that home is updated; "diverged"; "" nothing
    };
    // Each total adds a token-count line to the rollout. In "b lags", B's {5} is the start of A's
    // {5,9}, so B is brought up to A. In "diverged", {5,9} and {5,7,8} part after the first entry.
    // "same size" shows that equal length with different content still counts as diverged.
    const Case cases[] = {
        {"b lags", {5, 9}, {5}, false, "b"},
        {"a lags", {5}, {5, 9, 12}, false, "a"},
        {"compressed copy lags", {5, 9}, {5}, true, "b"},
        {"compressed copy leads", {5}, {5, 9}, true, "a"},
        {"diverged", {5, 9}, {5, 7, 8}, false, "diverged"},
        {"diverged, same size", {5, 9}, {5, 7}, false, "diverged"},
        {"same", {5, 9}, {5, 9}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string rel = rollout_rel("t");
        for (const auto& h : {a, b}) {
            // Each case clears both homes' rows and sessions folders, so nothing carries over from
            // the previous case.
            TestDb(h / "state_5.sqlite").exec("DELETE FROM threads");
            fs::remove_all(h / "sessions");
        }
        write_rollout(a / rel, {.id = "t", .totals = c.a_totals});
        write_rollout(b / rel, {.id = "t", .totals = c.b_totals});
        // With b_compressed set, B's rollout exists only as "<rel>.zst".
        fs::path b_file = c.b_compressed ? compress_rollout(b / rel) : b / rel;
        auto row_a = codex_row("t", (a / rel).string(), GetParam());
        // tokens_used is set to the last total, so each row agrees with its rollout's final count.
        row_a["tokens_used"] = c.a_totals.back();
        // B's row has its own title, so an update must carry the whole leading row across, not
        // only the path.
        auto row_b = codex_row("t", rel, GetParam());  // relative, as older versions wrote
        row_b["tokens_used"] = c.b_totals.back();
        row_b["title"] = "b's title";
        TestDb(a / "state_5.sqlite").insert(row_a);
        TestDb(b / "state_5.sqlite").insert(row_b);
        const std::string a_text = read_text(a / rel);
        const std::string b_bytes = read_text(b_file);
        const auto a_rows = TestDb(a / "state_5.sqlite").dump(), b_rows = TestDb(b / "state_5.sqlite").dump();

        // The dry run must leave both databases and B's rollout bytes exactly as they were.
        json dry = sync(true);
        EXPECT_EQ(TestDb(a / "state_5.sqlite").dump(), a_rows);
        EXPECT_EQ(TestDb(b / "state_5.sqlite").dump(), b_rows);
        EXPECT_EQ(read_text(b_file), b_bytes);
        json actions = sync(false);

        std::string expect = c.expect;
        if (expect.empty()) {
            // Identical rollouts produce no action at all, not even a skip.
            EXPECT_EQ(actions, json::array());
            continue;
        }
        ASSERT_EQ(actions.size(), 1u) << actions.dump();
        ASSERT_EQ(dry.size(), 1u) << dry.dump();
        // A diverged thread is reported once, as a skip targeting b home, and neither rollout nor
        // row changes.
        if (expect == "diverged") {
            EXPECT_EQ(actions[0]["action"], "skip");
            EXPECT_EQ(actions[0]["detail"], "diverged");
            EXPECT_EQ(actions[0]["target_home"], "b home");
            EXPECT_EQ(read_text(a / rel), a_text);
            EXPECT_EQ(read_text(b_file), b_bytes);
            EXPECT_EQ(TestDb(b / "state_5.sqlite").dump(), b_rows);
            continue;
        }
        const fs::path& lagging = expect == "b" ? b : a;
        const fs::path& leading = expect == "b" ? a : b;
        fs::path leading_file = expect == "b" ? a / rel : b_file;
        // The longer rollout arrives in its own form, in place of the shorter.
        fs::path new_file = lagging / fs::path(rel);
        // A compressed leader arrives as "<rel>.zst" in the lagging home.
        if (leading_file.extension() == ".zst") new_file += ".zst";
        EXPECT_EQ(dry[0]["action"], "would_update");
        EXPECT_EQ(actions[0]["action"], "updated");
        EXPECT_EQ(actions[0]["target_home"], expect == "b" ? "b home" : "default");
        // detail gives the uncompressed path even when the stored file ends in .zst.
        EXPECT_EQ(actions[0]["detail"], (lagging / rel).string());
        EXPECT_EQ(read_text(new_file), read_text(leading_file));
        // Exactly one of the plain and the .zst files remains in the lagging home.
        EXPECT_EQ(fs::exists(lagging / rel) + fs::exists(fs::path((lagging / rel).string() + ".zst")), 1)
            << "the shorter copy is gone";
        EXPECT_EQ(row_without_path(lagging, "t"), row_without_path(leading, "t")) << "the whole row";
        // The lagging row's rollout_path becomes the absolute uncompressed path in that home.
        EXPECT_EQ(TestDb(lagging / "state_5.sqlite").value("t", "rollout_path"), SqlValue{(lagging / rel).string()});
        EXPECT_EQ(sync(false), json::array()) << "now the same";
    }
}

TEST_P(ThreadSyncTest, Failures)
{
    fs::path lone = home() / "lone";
    {
        // A context with a single home fails first, with the message asking for at least two
        // homes.
        ovik::platform::Context only_lone{lone};
        EXPECT_EQ(error_chain([&] { sync_threads(only_lone, true, false, false); }),
                  std::vector<std::string>{"sync-threads 至少需要两个 home，请先用 `ovik home create` 添加实例"});
    }
    // Several homes exist: the flag is what is missing, not homes.
    EXPECT_EQ(error_chain([&] { sync_threads(context(), false, false, false); }),
              std::vector<std::string>{"sync-threads 在多个 home 之间同步会话，需要 --all-homes：它会处理 ovik.toml "
                                       "里登记的每个 home（`ovik home list` 列出它们）"});

    // A database that is not Codex's (no `threads` table) stops the command.
    write_text(add_home("bare", "bare") / "state_5.sqlite", "");
    write_rollout(a / rollout_rel("t"), {.id = "t"});
    add(a, "t", rollout_rel("t"));
    // output_of keeps the run's printed output out of the test log while error_chain still
    // collects the thrown error.
    auto chain = error_chain([&] { output_of([&] { sync_threads(context(), true, false, false); }); });
    EXPECT_EQ(chain, std::vector<std::string>{"no such table: threads"});
}

// A row from a home Codex has not migrated yet has no preview; in a current
// home it must still be shown, so it gets the one Codex would show.
TEST_F(SessionTest, RowsFromAnOldSchemaHomeArriveVisible)
{
    // The default home uses the old schema and "new" uses the current one, so the row crosses a
    // schema change.
    fs::path old_home = codex(), new_home = add_home("new", "new");
    create_state_db(old_home, Schema::Old);
    create_state_db(new_home, Schema::Current);
    std::string rel = rollout_rel("t");
    TestDb(old_home / "state_5.sqlite").insert(codex_row("t", rel, Schema::Old));
    write_rollout(old_home / rel, {.id = "t"});

    output_of([&] { sync_threads(context(), true, false, true); });
    // The row arriving in the current-schema home has a preview value, although the source schema
    // has no preview column.
    EXPECT_EQ(TestDb(new_home / "state_5.sqlite").value("t", "preview"), SqlValue{std::string("Please fix t")});
}

INSTANTIATE_TEST_SUITE_P(Schemas, ThreadSyncTest, ::testing::Values(Schema::Current, Schema::Old),
                         [](const auto& info) { return schema_name(info.param); });

}  // namespace
