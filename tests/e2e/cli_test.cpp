// The command line as users meet it: exit statuses, which stream gets what,
// and that parsing alone never touches a file.
#include "support/e2e.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using ovik::test::Sandbox;

// Both version spellings must print exactly the version line with nothing on stderr. Help goes to
// stdout, not stderr.
TEST(CliBinary, VersionAndHelpExitZeroOnStdout)
{
    Sandbox sb;
    for (const char* flag : {"--version", "-V"}) {
        auto r = sb.run({flag});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "ovik 0.1.6\n");
        EXPECT_EQ(r.err, "");
    }
    auto r = sb.run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Ovik CLI"), std::string::npos);
    EXPECT_NE(r.out.find("Usage: ovik"), std::string::npos);
    EXPECT_EQ(r.err, "");
    // A `-h` three subcommands deep prints that subcommand's own usage line, not the top-level
    // one.
    r = sb.run({"session", "visibility", "check", "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: ovik session visibility check"), std::string::npos);
    // After four runs the sandbox home is still empty: printing help or a version never creates a
    // store, lock or backup.
    EXPECT_TRUE(fs::is_empty(sb.home()));
}

TEST(CliBinary, UsageErrorsExitTwoAndTouchNothing)
{
    Sandbox sb;
    // Each case must fail at parsing. They cover an unknown command, numbers out of range (port
    // 70000, interval 59, threshold 101 and -1), an interval written with a unit, and flag
    // combinations the parser rejects. They also cover command groups given without a subcommand
    // and an unknown policy name.
    const std::vector<std::vector<std::string>> cases = {
        {"bogus"},
        {"login", "--port", "70000"},
        {"switch", "me", "--auto"},
        {"run", "--account", "me"},
        {"run", "--account", "a", "--home", "b", "codex"},
        {"login", "api", "--key", "--switch"},
        {"account"},
        {"session", "visibility"},
        {"watch", "--interval", "59"},
        {"watch", "--interval", "5m"},
        {"watch", "--threshold", "101"},
        {"watch", "--threshold", "-1"},
        {"switch", "--auto", "--policy", "fastest"},
    };
    for (const auto& args : cases) {
        auto r = sb.run(args);
        // Several cases share a first word, so a failure message shows stderr as well as that word
        // to tell them apart.
        EXPECT_EQ(r.status, 2) << args[0] << "\n" << r.err;
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_NE(r.err.find("Usage: ovik"), std::string::npos) << args[0] << "\n" << r.err;
    }
    // Rejected usage must leave the home untouched: no store file and no lock file.
    EXPECT_TRUE(fs::is_empty(sb.home()));
}

TEST(CliBinary, AMalformedStoreStopsTheCommandWithTheErrorChain)
{
    Sandbox sb;
    fs::path store = sb.codex_home() / "ovik.toml";
    // An unclosed table header, so the TOML parser fails on the first line.
    const std::string text = "[meta\n";
    ovik::test::write_text(store, text);
    auto r = sb.run({"show"});
    EXPECT_EQ(r.status, 1);
    // The message starts with the top-level error naming the store path, then a blank line, then
    // an indented "Caused by:" chain that holds the parser's own text.
    const std::string head = "Error: 解析配置失败: " + store.string() + "\n\nCaused by:\n    ";
    EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
    EXPECT_NE(r.err.find("line 1"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    // A store that fails to load is left byte for byte as it was, and no backup folder is made for
    // it.
    EXPECT_EQ(ovik::test::read_text(store), text);
    EXPECT_FALSE(fs::exists(sb.codex_home() / "ovik-backups"));
}

TEST(CliBinary, AFailingHandlerExitsOneWithErrorOnStderr)
{
    Sandbox sb;
    // CODEX_HOME names a regular file, so no command can keep a store there.
    ovik::test::write_text(sb.home() / "not-a-folder", "x");
    sb.env["CODEX_HOME"] = (sb.home() / "not-a-folder").string();
    // This command parses fine and only fails when it reaches the store, so the status is 1
    // (handler failure) rather than 2 (usage error).
    auto r = sb.run({"home", "create", "w", "--path", (sb.home() / "w").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
}

TEST(CliBinary, NoCommandIsTheAccountList)
{
    Sandbox sb;
    // With an empty store, no arguments gives exactly the output of `list`.
    auto empty = sb.run({});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, sb.run({"list"}).out);

    // An API-key account has no quota to refresh, so this stays offline.
    ovik::test::write_text(sb.codex_home() / "ovik.toml", R"([[accounts]]
id = "apikey_0123456789abcdef"
email = "https://api.openai.com/v1"
auth_mode = "api_key"
openai_api_key = "sk-test"
created_at = 1
updated_at = 1
last_used_at = 1
)");
    // With one account stored, the bare command must still list it and still match `list` byte for
    // byte.
    auto r = sb.run({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("apikey_"), std::string::npos) << r.out;
    EXPECT_EQ(r.out, sb.run({"list"}).out);
}
