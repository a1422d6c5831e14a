/*
 * Tests how the runner reads a command line: whether argv runs Codex, which thread it names, and
 * the `resume` command rebuilt from it with the options resume accepts. The carry-on delay read
 * from OVIK_CARRY_ON_DELAY is also checked against its bounds and its fallback.
 */
#include "runner/carry_on.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace ovik;
using namespace ovik::runner;

TEST(CarryOn, ReadsTheThreadAndTheOptionsResumeAccepts)
{
    using Args = std::vector<std::string>;
    struct Case {
        Args argv;
        bool is_codex;
        std::optional<std::string> thread;
        Args resume;  // resume_command(argv, "T")
    };
    // argv[0] counts as Codex only when its last path part is exactly codex, so /opt/bin/codex
    // does and codex-wrapper or a shell running codex does not. Options with values keep them in
    // split or joined form (--model=o3, -sread-only). Options resume does not take, such as -i,
    // -o, --json and --no-alt-screen, are dropped with their values, as are exec and prompts. In
    // "-m resume x", resume is the model, so no thread is named.
    const std::vector<Case> cases = {
        {{"codex"}, true, std::nullopt, {"codex", "resume", "T"}},
        // Options resume takes are kept with their values; prompts and the rest are not.
        {{"/opt/bin/codex", "-m", "o3", "-c", "model_reasoning_effort=\"high\"", "--search", "fix it"},
         true,
         std::nullopt,
         {"/opt/bin/codex", "resume", "-m", "o3", "-c", "model_reasoning_effort=\"high\"", "--search", "T"}},
        {{"codex", "--model=o3", "-sread-only", "--cd", "/w", "-i", "a.png", "--no-alt-screen=x", "prompt"},
         true,
         std::nullopt,
         {"codex", "resume", "--model=o3", "-sread-only", "--cd", "/w", "T"}},
        {{"codex", "exec", "--json", "-o", "out.txt", "--skip-git-repo-check", "-a", "never", "do it"},
         true,
         std::nullopt,
         {"codex", "resume", "-a", "never", "T"}},
        // A named thread is the conversation; --last names none.
        {{"codex", "resume", "--add-dir", "/x", "0199-abc", "go on"},
         true,
         "0199-abc",
         {"codex", "resume", "--add-dir", "/x", "T"}},
        {{"codex", "exec", "resume", "0199-abc", "more"}, true, "0199-abc", {"codex", "resume", "T"}},
        {{"codex", "resume", "--last"}, true, std::nullopt, {"codex", "resume", "T"}},
        {{"codex", "-m", "resume", "x"}, true, std::nullopt, {"codex", "resume", "-m", "resume", "T"}},
        {{"codex", "--", "resume", "x"}, true, "x", {"codex", "resume", "T"}},
        // Not Codex: plain `codex resume`.
        {{"sh", "-c", "codex -m o3"}, false, std::nullopt, {"codex", "resume", "T"}},
        {{"codex-wrapper", "-m", "x"}, false, std::nullopt, {"codex", "resume", "T"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv));
        // read_codex_command and resume_command both take the raw argv, so each case checks that
        // they parse it the same way.
        CodexCommand read = read_codex_command(c.argv);
        EXPECT_EQ(read.is_codex, c.is_codex);
        EXPECT_EQ(read.thread, c.thread);
        EXPECT_EQ(resume_command(c.argv, "T"), c.resume);
    }
}

TEST(CarryOn, DelayComesFromTheEnvironmentWithinBounds)
{
    // Only whole decimal numbers from 0 through 3600 are taken; anything else falls back to 5
    // seconds, for example an unset variable, "3601", "-1", "2s" or " 3" with its leading space.
    const std::map<std::string, int64_t> cases = {{"", 5},     {"0", 0},  {"12", 12}, {"3600", 3600},
                                                  {"3601", 5}, {"-1", 5}, {"2s", 5},  {" 3", 5}};
    for (const auto& [text, seconds] : cases) {
        // The lookup answers only for OVIK_CARRY_ON_DELAY, and an empty case text stands for the
        // variable being unset.
        platform::EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
            if (name != "OVIK_CARRY_ON_DELAY" || text.empty()) return std::nullopt;
            return text;
        };
        EXPECT_EQ(carry_on_delay(env).count(), seconds) << text;
    }
}
