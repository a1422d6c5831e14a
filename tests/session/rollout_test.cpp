#include "session/rollout.hpp"
#include "session/session_fixture.hpp"

namespace fs = std::filesystem;
using namespace ovik::session;
using namespace ovik::test;

namespace {

class RolloutTest : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path home() const { return tmp.path(); }
    fs::path file(const std::string& rel) const { return home() / rel; }
};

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
    write_text(file("sessions/numeric.jsonl"),
               R"({"type":"session_meta","payload":{"id":5}})"
               "\n");
    write_rollout(file("sessions/not-a-rollout.json"), {.id = "json"});
    write_rollout(file("archived_sessions/x/old.jsonl"),
                  {.id = "archived", .timestamp = std::nullopt, .model_provider = std::nullopt});

    auto found = scan_rollouts(home());
    std::vector<std::string> ids;
    for (const auto& [id, meta] : found) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "archived", "b"}));

    const RolloutMeta& a = found.at("a");
    EXPECT_EQ(a.rollout_path, "sessions/2025/03/01/a.jsonl");
    EXPECT_EQ(a.file, file("sessions/2025/03/01/a.jsonl"));
    EXPECT_EQ(a.timestamp_ms, 1740816309123);
    EXPECT_EQ(a.cwd, "/work/project");
    EXPECT_EQ(a.source, "cli");
    EXPECT_EQ(a.model_provider, "openai");
    EXPECT_EQ(a.cli_version, "0.169.0");
    EXPECT_TRUE(a.modified_ms.has_value());
    EXPECT_EQ(found.at("archived").timestamp_ms, std::nullopt);
    EXPECT_EQ(found.at("archived").model_provider, std::nullopt);
}

TEST_F(RolloutTest, SessionsWinsOverArchivedForTheSameId)
{
    write_rollout(file("archived_sessions/a.jsonl"), {.id = "same"});
    write_rollout(file("sessions/deep/er/a.jsonl"), {.id = "same"});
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
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "读取 rollout 失败: " + file("sessions/b.jsonl").string());
}

TEST_F(RolloutTest, FiguresComeFromTheWholeFile)
{
    write_rollout(file("r.jsonl"), {.id = "a", .totals = {100, 250, 400}});
    auto figures = read_rollout_figures(file("r.jsonl"));
    EXPECT_EQ(figures.bytes, fs::file_size(file("r.jsonl")));
    EXPECT_EQ(figures.lines, 5u);
    EXPECT_EQ(figures.tokens, (TokenUsage{400, 390, 10}));

    // An escaped key still counts.
    write_text(file("e.jsonl"), R"({"total\u005ftoken_usage":{"total_tokens":9}})");
    EXPECT_EQ(read_rollout_figures(file("e.jsonl")).tokens, (TokenUsage{9, std::nullopt, std::nullopt}));

    write_rollout(file("none.jsonl"), {.id = "a"});
    EXPECT_EQ(read_rollout_figures(file("none.jsonl")).tokens, std::nullopt);

    write_text(file("bad.jsonl"), rollout_text({.id = "a"}) + "\xff\n");
    auto chain = error_chain([&] { read_rollout_figures(file("bad.jsonl")); });
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain[0], "读取 rollout 失败: " + file("bad.jsonl").string());
}

}  // namespace
