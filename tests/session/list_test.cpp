/*
 * Drives the list and stats commands end to end over temporary homes with state databases, once
 * for each database schema. Each test seeds thread rows through add_thread and captures printed
 * output with output_of. It then checks JSON or exact text columns. Failures go through
 * error_chain, whose first entry is the top-level message. codex() is the default home, and
 * add_home registers extra homes in the stored configuration.
 */
#include "session/commands.hpp"
#include "session/session_fixture.hpp"

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using namespace ovik::session;
using namespace ovik::test;
using nlohmann::json;

namespace {

class ListingTest : public SessionTest, public ::testing::WithParamInterface<Schema> {
protected:
    // The database is created with the test's schema on the first row for a home. A home without
    // threads therefore has no database at all.
    void add_thread(const fs::path& home, std::map<std::string, SqlValue> row)
    {
        if (!fs::exists(home / "state_5.sqlite")) create_state_db(home, GetParam());
        TestDb(home / "state_5.sqlite").insert(row);
    }
};

TEST_P(ListingTest, ListsEveryHomeNewestFirst)
{
    fs::path work = add_home("work-with-long-name", "work");
    add_home("empty", "empty");  // no database: skipped
    add_home("same-as-work", "work");  // same folder: read once

    // codex_row sets updated_at to the milliseconds divided by 1000, so both time columns agree
    // unless a test edits them.
    auto row = [&](const std::string& id, int64_t ms) { return codex_row(id, "/r/" + id, GetParam(), ms); };
    add_thread(codex(), row("old", 1000));
    add_thread(codex(), row("tie-default", 5000));
    // Only updated_at remains, in seconds. A value of 3 must list as 3000 ms, between the 5000 and
    // 1000 rows.
    auto only_seconds = row("seconds", 0);
    only_seconds.erase("updated_at_ms");
    only_seconds["updated_at"] = int64_t{3};
    add_thread(codex(), only_seconds);
    add_thread(work, row("tie-work", 5000));
    auto no_time = row("a-very-long-session-identifier", 0);
    // Times and title are dropped only under the old schema, so the exact order is asserted only
    // there. Equal times keep the default home before work, and the row with no time sorts last.
    if (GetParam() == Schema::Old) {
        no_time.erase("updated_at_ms");
        no_time.erase("updated_at");
        no_time.erase("title");
    }
    add_thread(work, no_time);

    json list = json::parse(output_of([&] { list_sessions(context(), true, true); }));
    std::vector<std::string> ids;
    for (const auto& s : list) ids.push_back(s["id"]);
    if (GetParam() == Schema::Old) {
        EXPECT_EQ(ids, (std::vector<std::string>{"tie-default", "tie-work", "seconds", "old",
                                                 "a-very-long-session-identifier"}));
    }
    // Both sides are nlohmann::json objects, which keep their keys sorted. The dumps therefore
    // compare names and values, not the command's key order.
    json first = list[0];
    EXPECT_EQ(first.dump(), json({{"home_name", "default"},
                                  {"home_path", codex().string()},
                                  {"id", "tie-default"},
                                  {"title", "Title of tie-default"},
                                  {"cwd", "/work/project"},
                                  {"updated_at_ms", 5000},
                                  {"tokens_used", 1234},
                                  {"rollout_path", "/r/tie-default"},
                                  {"archived", false}})
                                .dump());
    for (const auto& s : list)
        if (s["id"] == "seconds") EXPECT_EQ(s["updated_at_ms"], 3000);

    std::string text = output_of([&] { list_sessions(context(), true, false); });
    // The ID column is 23 characters wide and the Home column 13. work-with-long-name shortens to
    // 9 characters plus dots, 12 in all. The long id shortens to 19 characters plus dots.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              "ID                     Home         Tokens     Updated              Title\n");
    EXPECT_NE(text.find("tie-work               work-with... 1234       1970-01-01 00:00:05  Title of tie-work\n"),
              std::string::npos)
        << text;
    if (GetParam() == Schema::Old) {
        // A missing time and a missing title both print as -.
        EXPECT_NE(text.find("a-very-long-session... work-with... 1234       -                    -\n"),
                  std::string::npos)
            << text;
    }

    // Without --all-homes only the default home is read.
    json defaults = json::parse(output_of([&] { list_sessions(context(), false, true); }));
    // The default home holds old, tie-default and seconds, hence 3.
    EXPECT_EQ(defaults.size(), 3u);
}

TEST_P(ListingTest, EmptyListings)
{
    // With no database anywhere, text mode prints a message and JSON mode prints an empty array.
    EXPECT_EQ(output_of([&] { list_sessions(context(), false, false); }), "没有找到 Codex 会话。\n");
    EXPECT_EQ(output_of([&] { list_sessions(context(), false, true); }), "[]\n");
}

TEST_P(ListingTest, StatsShowsTheRecordAndTheRolloutFigures)
{
    std::string rel = rollout_rel("s-1");
    add_thread(codex(), codex_row("s-1", rel, GetParam()));
    // With totals 100 then 400, the last token_count line counts: total 400, input 400-10=390,
    // output 10. sqlite_tokens_used stays the row's 1234. The two totals add two lines after the
    // fixed head.
    write_rollout(codex() / rel, {.id = "s-1", .totals = {100, 400}});

    const std::string expected_text =
        "id: s-1\n"
        "home: default (" +
        codex().string() +
        ")\n"
        "title: Title of s-1\n"
        "cwd: /work/project\n"
        "updated: 2025-03-01 08:05:09\n"
        "sqlite_tokens_used: 1234\n"
        "rollout_tokens: total=400, input=390, output=10\n"
        "rollout_file: " +
        rel + " (bytes=" + std::to_string(fs::file_size(codex() / rel)) +
        ", lines=" + std::to_string(rollout_head_lines + 2) + ")\n";
    EXPECT_EQ(output_of([&] { session_stats(context(), "s-1", false, false); }), expected_text);
    // Compressed by Codex (the row still names the ".jsonl"): the same figures.
    fs::path packed = compress_rollout(codex() / rel);
    // compress_rollout deleted the plain file, so this output can come only from the .zst sibling.
    EXPECT_EQ(output_of([&] { session_stats(context(), "s-1", false, false); }), expected_text);
    fs::rename(packed, codex() / "corrupt.zst");
    // The compressed file is moved aside, and only its first 40 bytes are written back under the
    // original name.
    write_text(packed, read_text(codex() / "corrupt.zst").substr(0, 40));
    auto chain = error_chain([&] { session_stats(context(), "s-1", false, false); });
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain[0], "读取 rollout 失败: " + packed.string()) << "a cut-short file is an unreadable rollout";
    fs::remove(packed);
    write_rollout(codex() / rel, {.id = "s-1", .totals = {100, 400}});

    std::string stats_text = output_of([&] { session_stats(context(), "s-1", false, true); });
    std::vector<size_t> at;
    for (const char* key : {"\"session\"", "\"rollout_bytes\"", "\"rollout_lines\"", "\"sqlite_tokens_used\"",
                            "\"rollout_total_tokens\"", "\"rollout_input_tokens\"", "\"rollout_output_tokens\""})
        at.push_back(stats_text.find(key));
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << stats_text;
    // Offset 4 is the opening brace, a newline and two spaces before the first key.
    EXPECT_EQ(at.front(), 4u) << "two-space indentation";
    json stats = json::parse(stats_text);
    EXPECT_EQ(stats["rollout_lines"], rollout_head_lines + 2);
    EXPECT_EQ(stats["rollout_total_tokens"], 400);
    EXPECT_EQ(stats["session"]["rollout_path"], rel);

    // Without a rollout file the record still prints. Every rollout figure is a dash in text and
    // null in JSON.
    fs::remove(codex() / rel);
    std::string missing = output_of([&] { session_stats(context(), "s-1", false, false); });
    EXPECT_NE(missing.find("rollout_tokens: total=-, input=-, output=-\n"), std::string::npos);
    EXPECT_NE(missing.find("rollout_file: " + rel + " (bytes=-, lines=-)\n"), std::string::npos);
    json missing_json = json::parse(output_of([&] { session_stats(context(), "s-1", false, true); }));
    EXPECT_TRUE(missing_json["rollout_bytes"].is_null());

    // Ids must match exactly, so s-, a prefix of s-1, is reported as a missing session.
    EXPECT_EQ(error_chain([&] { session_stats(context(), "s-", false, false); }),
              std::vector<std::string>{"会话不存在: s-"});
}

TEST_P(ListingTest, TitlesAndNamesReachTheTerminalEscaped)
{
    fs::path work = add_home("w\x1b[1m", "work");
    auto row = codex_row("evil", "/r/evil", GetParam(), 1000);
    row["title"] = std::string("\x1b[2J\x1b[31mPWNED\a\nnext");
    add_thread(work, row);

    std::string text = output_of([&] { list_sessions(context(), true, false); });
    // Control bytes print as \x and two hex digits. The name thus becomes 8 characters, padded to
    // the 13-character Home column.
    EXPECT_NE(text.find(" w\\x1b[1m     "), std::string::npos) << text;
    EXPECT_NE(text.find("  \\x1b[2J\\x1b[31mPWNED\\x07\\x0anext\n"), std::string::npos) << text;
    std::string stats = output_of([&] { session_stats(context(), "evil", true, false); });
    EXPECT_NE(stats.find("title: \\x1b[2J\\x1b[31mPWNED\\x07\\x0anext\n"), std::string::npos) << stats;
    for (const std::string& out : {text, stats}) {
        EXPECT_EQ(out.find('\x1b'), std::string::npos);
        EXPECT_EQ(out.find('\a'), std::string::npos);
    }
    // JSON keeps its own escapes.
    json list = json::parse(output_of([&] { list_sessions(context(), true, true); }));
    EXPECT_EQ(list[0]["title"], "\x1b[2J\x1b[31mPWNED\a\nnext");
}

TEST_P(ListingTest, StatsWithAllHomesReportsTheFirstHomeHoldingTheId)
{
    fs::path work = add_home("work", "work");
    add_thread(work, codex_row("dup", "/r/work", GetParam()));
    add_thread(codex(), codex_row("dup", "/r/default", GetParam()));
    // The default home's row is reported even though work's row was inserted first.
    json stats = json::parse(output_of([&] { session_stats(context(), "dup", true, true); }));
    EXPECT_EQ(stats["session"]["home_name"], "default");
    EXPECT_NO_THROW(output_of([&] { session_stats(context(), "dup", false, true); }));
    // Only in "work": found with --all-homes only.
    add_thread(work, codex_row("w", "/r/w", GetParam()));
    EXPECT_EQ(error_chain([&] { session_stats(context(), "w", false, true); }),
              std::vector<std::string>{"会话不存在: w"});
    EXPECT_EQ(json::parse(output_of([&] { session_stats(context(), "w", true, true); }))["session"]["home_name"],
              "work");
}

// Each test runs once per Schema value, and each instance is named by schema_name.
INSTANTIATE_TEST_SUITE_P(Schemas, ListingTest, ::testing::Values(Schema::Current, Schema::Old),
                         [](const auto& info) { return schema_name(info.param); });

}  // namespace
