/*
 * Tests how the Codex home directory is resolved from an explicit path, the CODEX_HOME variable or
 * HOME, and which fixed file names sit inside a home. env_of supplies a fake environment from a
 * map, so no test depends on the real one.
 */
#include "store/paths.hpp"

#include "support/errors.hpp"

#include <gtest/gtest.h>

#include <map>

namespace fs = std::filesystem;
using ovik::codex_home;
using ovik::expand_home;

namespace {

// An environment with exactly these variables.
ovik::platform::EnvLookup env_of(std::map<std::string, std::string> vars)
{
    // The map is captured by value, so the lookup stays valid after env_of returns.
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace

TEST(Paths, CodexHomeFromTheEnvironmentIsTrimmedAndUnquoted)
{
    struct Case {
        const char* value;
        fs::path expected;
    };
    // CODEX_HOME is trimmed of white space, then of every double quote at both ends, then of every
    // single quote, then of white space again, and tilde-expanded; e.g. ' "/y" ' loses its single
    // quotes and spaces but keeps the inner double quotes.
    const Case cases[] = {
        {"  \"D:\\codex\"  ", "D:\\codex"},
        {"'~/work'", "/home/u/work"},
        {"\t/opt/codex\n", "/opt/codex"},
        {"\"\"'/x'\"", "/x"},  // every quote at both ends, double quotes first
        {"' \"/y\" '", "\"/y\""},  // double quotes go only before the single ones
        {"\u3000/z\u00a0", "/z"},  // Unicode white space
        {"/a b/", "/a b/"},
        {"'\"  \"'", "\"  \""},
        // Nothing left: the default home.
        {"\"\"", "/home/u/.codex"},
        {"   ", "/home/u/.codex"},
        {"", "/home/u/.codex"},
        // Not valid UTF-8: ignored like an unset variable.
        {"/bad\xff", "/home/u/.codex"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(codex_home(std::nullopt, env_of({{"HOME", "/home/u"}, {"CODEX_HOME", c.value}})), c.expected)
            << c.value;
    EXPECT_EQ(codex_home(std::nullopt, env_of({{"HOME", "/home/u"}})), "/home/u/.codex");
}

TEST(Paths, AnExplicitHomeIsOnlyTildeExpanded)
{
    auto env = env_of({{"HOME", "/home/u"}, {"CODEX_HOME", "/ignored"}});
    struct Case {
        fs::path given, expected;
    };
    const Case cases[] = {
        {"~", "/home/u"},     {"~/codex2", "/home/u/codex2"}, {"~\\codex2", "/home/u/codex2"}, {"x/~", "x/~"},
        {"~bob/x", "~bob/x"}, {"\"/quoted\"", "\"/quoted\""}, {" /spaced ", " /spaced "},      {"rel/dir", "rel/dir"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codex_home(c.given, env), c.expected) << c.given;
        EXPECT_EQ(expand_home(c.given, env), c.expected) << c.given;
    }
}

TEST(Paths, WithoutAHomeDirectory)
{
    auto no_home = env_of({});
    // With no HOME the default home cannot be formed, but an absolute CODEX_HOME still works, and
    // one that is empty after unquoting falls back to the default and so throws.
    EXPECT_EQ(ovik::test::error_chain([&] { codex_home(std::nullopt, no_home); }),
              std::vector<std::string>{"无法获取用户主目录"});
    EXPECT_EQ(codex_home(std::nullopt, env_of({{"CODEX_HOME", "/abs/codex"}})), "/abs/codex");
    EXPECT_THROW(codex_home(std::nullopt, env_of({{"CODEX_HOME", " '' "}})), ovik::Error);
    // An empty HOME is no home either; tilde paths then stay as they are.
    EXPECT_EQ(expand_home("~/x", env_of({{"HOME", ""}})), "~/x");
    EXPECT_EQ(codex_home(fs::path("~"), no_home), "~");
}

TEST(Paths, FixedNamesInAHome)
{
    EXPECT_EQ(ovik::config_path("/h"), "/h/ovik.toml");
    EXPECT_EQ(ovik::codex_config_path("/h"), "/h/config.toml");
    EXPECT_EQ(ovik::auth_path("/h"), "/h/auth.json");
    // Bytes that are not valid UTF-8 become the U+FFFD replacement character.
    EXPECT_EQ(ovik::path_to_string(fs::path("/a\xff")), "/a\xEF\xBF\xBD");
}
