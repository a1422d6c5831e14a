/*
 * Tests reading rollout files: splitting lines, scanning a home for session metadata, whole-file
 * figures, the first user message, and the same reads on zstd-compressed rollouts. Each
 * RolloutTest gets a fresh temporary directory used as the home. Files come from the session
 * fixture, so expected line counts and token totals follow rollout_text.
 */
#include "session/rollout.hpp"
#include "session/rollout_reader.hpp"
#include "session/session_fixture.hpp"

namespace fs = std::filesystem;
using namespace ovik::session;
using namespace ovik::test;
using nlohmann::json;

namespace {

class RolloutTest : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path home() const { return tmp.path(); }
    fs::path file(const std::string& rel) const { return home() / rel; }
};

// Collects every line a LineReader yields until next() returns empty.
std::vector<std::string> all_lines(const fs::path& f)
{
    LineReader reader(f);
    std::vector<std::string> out;
    while (auto line = reader.next()) out.emplace_back(*line);
    return out;
}

TEST_F(RolloutTest, LineReaderSplitsLikeTheIndexAndRolloutRules)
{
    std::string long_line(200 * 1024, 'x');  // longer than one read chunk
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    // A final newline ends the last line without adding an empty one. \r\n counts as one break, a
    // lone \r stays in the line, and an empty file has no lines.
    const std::vector<Case> cases{
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\nb\r\n\n", {"a", "b", ""}},
        {"a\r\r\nb\r", {"a\r", "b\r"}},
        {long_line + "\n" + long_line, {long_line, long_line}},
    };
    for (const auto& c : cases) {
        write_text(file("f"), c.text);
        EXPECT_EQ(all_lines(file("f")), c.lines) << c.text.substr(0, 20);
    }
}

TEST_F(RolloutTest, ScanFindsTheMetadataLineWithinTwentyFiveLines)
{
    write_rollout(file("sessions/2025/03/01/a.jsonl"), {.id = "a"});
    // Corrupt and foreign lines before the metadata line are skipped.
    write_text(file("sessions/b.jsonl"), "garbage\n{\"type\":\"event_msg\"}\n\n" + rollout_text({.id = "b"}));
    // Line 26 is too late; an id that is not text is no metadata.
    write_text(file("sessions/late.jsonl"), std::string(25, '\n') + rollout_text({.id = "late"}));
    write_text(file("sessions/numeric.jsonl"), R"({"type":"session_meta","payload":{"id":5}})"
                                               "\n");
    // A .json file is not a rollout, so it is not scanned.
    write_rollout(file("sessions/not-a-rollout.json"), {.id = "json"});
    write_rollout(file("archived_sessions/x/old.jsonl"),
                  {.id = "archived", .timestamp = std::nullopt, .model_provider = std::nullopt});

    // Results are keyed by id in sorted order. b is found after its three leading lines are
    // skipped, while json, late and numeric are absent.
    auto found = scan_rollouts(home());
    std::vector<std::string> ids;
    for (const auto& [id, meta] : found) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "archived", "b"}));

    const RolloutMeta& a = found.at("a");
    // rollout_path is relative to the home, while file is the full path.
    EXPECT_EQ(a.rollout_path, "sessions/2025/03/01/a.jsonl");
    EXPECT_EQ(a.file, file("sessions/2025/03/01/a.jsonl"));
    EXPECT_EQ(a.timestamp_ms, 1740816309123);
    EXPECT_EQ(a.cwd, "/work/project");
    EXPECT_EQ(a.source, "cli");
    EXPECT_EQ(a.model_provider, "openai");
    EXPECT_EQ(a.cli_version, "0.169.0");
    EXPECT_TRUE(a.modified_ms.has_value());
    // Fields left out of the metadata payload stay empty instead of failing the scan.
    EXPECT_EQ(found.at("archived").timestamp_ms, std::nullopt);
    EXPECT_EQ(found.at("archived").model_provider, std::nullopt);
}

TEST_F(RolloutTest, SessionsWinsOverArchivedForTheSameId)
{
    write_rollout(file("archived_sessions/a.jsonl"), {.id = "same"});
    write_rollout(file("sessions/deep/er/a.jsonl"), {.id = "same"});
    // The copy under sessions wins, whatever its depth.
    EXPECT_EQ(scan_rollouts(home()).at("same").rollout_path, "sessions/deep/er/a.jsonl");
}

TEST_F(RolloutTest, ScanReadsNoFurtherThanTheMetadataLine)
{
    // Bytes after the metadata line are never read, so even invalid text
    // there does not matter; before it, invalid UTF-8 stops the scan.
    write_text(file("sessions/a.jsonl"), rollout_text({.id = "a"}) + "\xff\xfe broken\n");
    EXPECT_EQ(scan_rollouts(home()).size(), 1u);

    write_text(file("sessions/b.jsonl"), "\xff\n" + rollout_text({.id = "b"}));
    auto chain = error_chain([&] { scan_rollouts(home()); });
    // There are two entries: the scan's message naming the file, then the cause.
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "读取 rollout 失败: " + file("sessions/b.jsonl").string());
}

TEST_F(RolloutTest, FiguresComeFromTheWholeFile)
{
    // The last token_count line counts: 400 gives input 390 and output 10. The line count is the
    // fixed head plus the three token lines.
    write_rollout(file("r.jsonl"), {.id = "a", .totals = {100, 250, 400}});
    auto figures = read_rollout_figures(file("r.jsonl"));
    EXPECT_EQ(figures.bytes, fs::file_size(file("r.jsonl")));
    EXPECT_EQ(figures.lines, rollout_head_lines + 3);
    EXPECT_EQ(figures.tokens, (TokenUsage{400, 390, 10}));

    // An escaped key still counts.
    write_text(file("e.jsonl"), R"({"total\u005ftoken_usage":{"total_tokens":9}})");
    EXPECT_EQ(read_rollout_figures(file("e.jsonl")).tokens, (TokenUsage{9, std::nullopt, std::nullopt}));

    write_rollout(file("none.jsonl"), {.id = "a"});
    // A rollout with no token_count line has no token figures.
    EXPECT_EQ(read_rollout_figures(file("none.jsonl")).tokens, std::nullopt);

    write_text(file("bad.jsonl"), rollout_text({.id = "a"}) + "\xff\n");
    auto chain = error_chain([&] { read_rollout_figures(file("bad.jsonl")); });
    ASSERT_FALSE(chain.empty());
    // Invalid UTF-8 anywhere fails the whole-file read, unlike the scan.
    EXPECT_EQ(chain[0], "读取 rollout 失败: " + file("bad.jsonl").string());
}

TEST_F(RolloutTest, CompressedRolloutsReadLikePlainOnes)
{
    // Several zstd blocks, so a cut at the end leaves a readable head.
    RolloutContent content{.id = "z", .totals = {100, 250}};
    std::string text = rollout_text(content);
    // 2000 repetitive lines of over 200 bytes each make the text large and easy to compress.
    for (int i = 0; i < 2000; ++i)
        text += R"({"type":"event_msg","payload":{"type":"agent_reasoning","text":")" + std::to_string(i * 7919) +
                std::string(200, 'r') + "\"}}\n";
    fs::create_directories(file("sessions/2025"));
    write_text(file("sessions/2025/z.jsonl"), text);
    const auto plain_lines = all_lines(file("sessions/2025/z.jsonl"));
    const auto plain_figures = read_rollout_figures(file("sessions/2025/z.jsonl"));
    fs::path packed = compress_rollout(file("sessions/2025/z.jsonl"));
    ASSERT_LT(fs::file_size(packed), text.size() / 4);

    EXPECT_EQ(all_lines(packed), plain_lines);
    auto figures = read_rollout_figures(packed);
    // Sizes and line counts are those of the decompressed text, not of the .zst file.
    EXPECT_EQ(figures.bytes, text.size());
    EXPECT_EQ(figures.lines, plain_figures.lines);
    EXPECT_EQ(figures.tokens, plain_figures.tokens);
    EXPECT_EQ(rollout_content_size(packed), text.size());
    auto found = scan_rollouts(home());
    ASSERT_EQ(found.count("z"), 1u);
    // The stored rollout path keeps the .zst suffix.
    EXPECT_EQ(found.at("z").rollout_path, "sessions/2025/z.jsonl.zst");
    EXPECT_EQ(read_first_user_message(packed), "Please fix it");

    // Cut short: the head is still found (it is all the scan reads), the
    // whole-file figures report an unreadable rollout.
    std::string bytes = read_text(packed);
    write_text(packed, bytes.substr(0, bytes.size() - 100));
    EXPECT_EQ(scan_rollouts(home()).count("z"), 1u);
    auto chain = error_chain([&] { read_rollout_figures(packed); });
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "读取 rollout 失败: " + packed.string());
    // The second entry is the cause reported by the decompressor.
    EXPECT_EQ(chain[1], "truncated zstd data");

    // Not zstd at all, or empty: unreadable, at the first read.
    for (const std::string& junk : {std::string("this is not zstd\n"), std::string()}) {
        // Both contents fail at the very first read, so even the scan, which needs only the head,
        // reports the file.
        write_text(packed, junk);
        auto junk_chain = error_chain([&] { scan_rollouts(home()); });
        ASSERT_FALSE(junk_chain.empty());
        EXPECT_EQ(junk_chain[0], "读取 rollout 失败: " + packed.string()) << junk;
    }
}

TEST_F(RolloutTest, FirstUserMessageIsThePromptNotTheAddedContext)
{
    // The prompt line with user provenance is chosen over the earlier harness line holding the
    // environment context. Newlines in the prompt are kept.
    write_rollout(file("r.jsonl"), {.id = "a", .totals = {5}, .prompt = "修复登录\nsecond line"});
    EXPECT_EQ(read_first_user_message(file("r.jsonl")), "修复登录\nsecond line");

    // Older Codex versions record the prompt as a "user_message" event.
    write_text(
        file("old.jsonl"),
        R"({"type":"session_meta","payload":{"id":"o"}})"
        "\n"
        R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<user_instructions>x</user_instructions>"}]}})"
        "\n"
        R"({"type":"event_msg","payload":{"type":"user_message","message":"old prompt","images":[]}})"
        "\n");
    // The response_item holding user_instructions is not taken; the user_message event supplies
    // the prompt.
    EXPECT_EQ(read_first_user_message(file("old.jsonl")), "old prompt");

    // A session cut before its first prompt has none.
    write_rollout(file("cut.jsonl"), {.id = "c"});
    std::string text = read_text(file("cut.jsonl"));
    // The text is cut at the first occurrence of the prompt, inside the first prompt line, leaving
    // that line unfinished.
    write_text(file("cut.jsonl"), text.substr(0, text.find("Please fix it")));
    EXPECT_EQ(read_first_user_message(file("cut.jsonl")), std::nullopt);
}

TEST(Rollout, FindTokenUsage)
{
    // A total_token_usage key on the object itself is taken before nested ones, and nested "a"
    // before "b". A key whose value is not an object, or whose fields are not plain integers (1.0,
    // 1e2, a 20-digit number), gives an empty TokenUsage. No key at all gives nullopt.
    auto usage = [](const char* text) { return find_token_usage(json::parse(text)); };
    EXPECT_EQ(usage(R"({"b":{"total_token_usage":{"total_tokens":2}},
                        "total_token_usage":{"total_tokens":1,"input_tokens":3,"output_tokens":4}})"),
              (TokenUsage{1, 3, 4}));
    EXPECT_EQ(usage(R"({"b":{"total_token_usage":{"total_tokens":2}},"a":[{"total_token_usage":{"total_tokens":1}}]})"),
              (TokenUsage{1, std::nullopt, std::nullopt}));
    EXPECT_EQ(
        usage(R"({"total_token_usage":{"total_tokens":1.0,"input_tokens":1e2,"output_tokens":99999999999999999999}})"),
        TokenUsage{});
    EXPECT_EQ(usage(R"({"total_token_usage":7})"), TokenUsage{});
    EXPECT_EQ(usage(R"({"info":{"usage":{}}})"), std::nullopt);
    EXPECT_EQ(usage(R"("total_token_usage")"), std::nullopt);
}

}  // namespace
