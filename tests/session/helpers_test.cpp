/*
 * Unit tests for the pure session helpers: relativizing paths, sanitizing segments, shortening
 * text, formatting millisecond times, building an index line from a thread row, finding token
 * totals in a JSON tree and reading the id from an index line. Each test feeds fixed inputs and
 * compares exact output strings.
 */
#include "session/helpers.hpp"
#include "session/rollout.hpp"
#include "session/session_index.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

using namespace ovik::session;
using nlohmann::json;

TEST(SessionHelpers, RelativePath)
{
    struct Case {
        const char* base;
        const char* path;
        const char* expected;
    };
    // A path under the base loses the base and one separator, whether or not the base ends in a
    // slash. A mere name prefix such as .codex2 does not count as under .codex. Backslashes become
    // slashes even when the path stays absolute.
    const Case cases[] = {
        {"/h/.codex", "/h/.codex/sessions/2025/01/02/a.jsonl", "sessions/2025/01/02/a.jsonl"},
        {"/h/.codex/", "/h/.codex/sessions/a.jsonl", "sessions/a.jsonl"},
        {"/h/.codex", "/h/.codex2/sessions/a.jsonl", "/h/.codex2/sessions/a.jsonl"},
        {"/other", "/h/x\\y.jsonl", "/h/x/y.jsonl"},
        {"home", "home/sessions/a.jsonl", "sessions/a.jsonl"},
    };
    for (const auto& c : cases) EXPECT_EQ(relative_path(c.base, c.path), c.expected) << c.path;
}

TEST(SessionHelpers, SanitizeAndShorten)
{
    EXPECT_EQ(sanitize_segment("my home-1"), "my_home-1");
    EXPECT_EQ(sanitize_segment("工作.x/y"), "___x_y");
    // The limit includes the dots, so 12 keeps 9 characters plus "...". The Chinese case also
    // keeps 9, so the count is in characters, not bytes.
    EXPECT_EQ(shorten("abcdefghijklmnop", 12), "abcdefghi...");
    EXPECT_EQ(shorten("abcdefghijkl", 12), "abcdefghijkl");
    EXPECT_EQ(shorten("一二三四五六七八九十一二三", 12), "一二三四五六七八九...");
}

TEST(SessionHelpers, FormatTime)
{
    EXPECT_EQ(format_time(std::nullopt), "-");
    // Input is milliseconds since the epoch, shown in UTC. The fraction is dropped, and -1 rounds
    // down into the previous second. A value beyond the representable range comes back as its
    // decimal digits.
    EXPECT_EQ(format_time(1740816309999), "2025-03-01 08:05:09");
    EXPECT_EQ(format_time(-1), "1969-12-31 23:59:59");
    EXPECT_EQ(format_time(9000000000000000000), "9000000000000000000");
}

TEST(SessionHelpers, IndexEntryFromThread)
{
    ThreadRowData t;
    t.id = "t-1";
    t.rollout_path = "x";
    t.updated_at_ms = 1740816309120;
    t.updated_at = 1;
    t.first_user_message = "first";
    // With no title set, the first user message names the thread, and updated_at_ms keeps its
    // milliseconds in the stamp.
    EXPECT_EQ(index_entry_from_thread(t),
              R"({"id":"t-1","thread_name":"first","updated_at":"2025-03-01T08:05:09.120+00:00"})");
    // An empty title still beats the first message, and a seconds-only time gives a stamp with no
    // fraction.
    t.title = "";
    t.updated_at_ms.reset();
    t.updated_at = 1740816309;
    EXPECT_EQ(index_entry_from_thread(t), R"({"id":"t-1","thread_name":"","updated_at":"2025-03-01T08:05:09+00:00"})");

    t.title.reset();
    t.first_user_message.reset();
    t.updated_at.reset();
    // With nothing set, the id becomes the name and the stamp comes from the clock. That is why it
    // is checked against the time taken just before.
    auto before = ovik::clock::now_millis();
    json line = json::parse(index_entry_from_thread(t));
    EXPECT_EQ(line["thread_name"], "t-1");
    auto stamped = ovik::clock::parse_rfc3339_ms(line["updated_at"].get<std::string>());
    ASSERT_TRUE(stamped);
    EXPECT_GE(*stamped, before - 1);
    EXPECT_EQ(line["updated_at"].get<std::string>().substr(line["updated_at"].get<std::string>().size() - 6),
              "+00:00");
}

TEST(SessionHelpers, FindTokenUsage)
{
    auto usage = [](const char* text) { return find_token_usage(json::parse(text)); };
    EXPECT_EQ(usage(R"({"b":{"total_token_usage":{"total_tokens":2}},
                        "total_token_usage":{"total_tokens":1,"input_tokens":3,"output_tokens":4}})"),
              (TokenUsage{1, 3, 4}));
    EXPECT_EQ(usage(R"({"b":{"total_token_usage":{"total_tokens":2}},"a":[{"total_token_usage":{"total_tokens":1}}]})"),
              (TokenUsage{1, std::nullopt, std::nullopt}));
    EXPECT_EQ(usage(R"({"total_token_usage":{"total_tokens":1.0,"input_tokens":1e2,"output_tokens":99999999999999999999}})"),
              TokenUsage{});
    EXPECT_EQ(usage(R"({"total_token_usage":7})"), TokenUsage{});
    EXPECT_EQ(usage(R"({"info":{"usage":{}}})"), std::nullopt);
    EXPECT_EQ(usage(R"("total_token_usage")"), std::nullopt);
}

TEST(SessionHelpers, LineSessionId)
{
    EXPECT_EQ(line_session_id(R"({"id":"a","thread_name":"x"})"), "a");
    EXPECT_EQ(line_session_id(R"({"id":5})"), std::nullopt);
    EXPECT_EQ(line_session_id("not json"), std::nullopt);
    EXPECT_EQ(line_session_id(R"(["a"])"), std::nullopt);
}
