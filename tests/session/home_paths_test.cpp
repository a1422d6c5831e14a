/*
 * Runs the same path and segment cases through the home_paths header.
 */
#include "session/home_paths.hpp"

#include <gtest/gtest.h>

using namespace ovik::session;

TEST(HomePaths, RelativePath)
{
    struct Case {
        const char* base;
        const char* path;
        const char* expected;
    };
    // These are identical to the session helpers cases, so both must resolve relative_path the
    // same way.
    const Case cases[] = {
        {"/h/.codex", "/h/.codex/sessions/2025/01/02/a.jsonl", "sessions/2025/01/02/a.jsonl"},
        {"/h/.codex/", "/h/.codex/sessions/a.jsonl", "sessions/a.jsonl"},
        {"/h/.codex", "/h/.codex2/sessions/a.jsonl", "/h/.codex2/sessions/a.jsonl"},
        {"/other", "/h/x\\y.jsonl", "/h/x/y.jsonl"},
        {"home", "home/sessions/a.jsonl", "sessions/a.jsonl"},
    };
    for (const auto& c : cases) EXPECT_EQ(relative_path(c.base, c.path), c.expected) << c.path;
}

TEST(HomePaths, SanitizeSegment)
{
    EXPECT_EQ(sanitize_segment("my home-1"), "my_home-1");
    EXPECT_EQ(sanitize_segment("工作.x/y"), "___x_y");
}
