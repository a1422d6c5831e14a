// The completion scripts in the shells themselves: bash with the script sourced
// and COMP_WORDS/COMP_CWORD set as bash sets them, against a private HOME with
// three accounts and a home whose sessions sit in Codex's database; zsh and
// fish parse their scripts.
#include "account/registry.hpp"
#include "session/session_fixture.hpp"
#include "store/store.hpp"
#include "support/e2e.hpp"
#include "support/jwt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace fs = std::filesystem;
using namespace ovik;
using test::Sandbox;

namespace {

// Asks the shell's `command -v` through std::system. Any nonzero status, including the shell
// itself failing to start, counts as not installed.
bool have(const std::string& program)
{
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Splits text at newlines without keeping a trailing empty piece. For example, "a\nb\n" and "a\nb"
// both give {a, b}, "" gives {}, and "\n" gives {""}.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

class CompletionE2e : public testing::Test {
protected:
    Sandbox sb;

    void SetUp() override
    {
        // `ovik` is found on PATH, as it is once installed.
        sb.env["PATH"] = fs::path(OVIK_BINARY).parent_path().string() + ":" + std::getenv("PATH");
        // Two OAuth accounts known by their emails and one API-key account named work, which
        // `switch` completion must all offer.
        Store store = Store::with_default_home(sb.codex_home());
        for (const char* email : {"alice@example.com", "bob@example.com"}) {
            // The id token carries the email claim; the access token carries only an exp.
            Tokens t{test::make_jwt({{"email", email}}), test::make_jwt({{"exp", 4102444800}}), "rt"};
            store.accounts.push_back(account::oauth_account(t, std::nullopt));
        }
        store.accounts.push_back(account::api_key_account("sk-test-key", std::nullopt, {"work", {}, {}}));
        store.save(sb.codex_home());

        // Two session rows in Codex's state database with the current schema; these are the ids
        // `session trash` completion must offer.
        test::create_state_db(sb.codex_home(), test::Schema::Current);
        test::TestDb db(sb.codex_home() / "state_5.sqlite");
        for (const char* id : {"019a0000-0000-7000-8000-000000000001", "019a0000-0000-7000-8000-000000000002"})
            db.insert(test::codex_row(id, test::rollout_rel(id), test::Schema::Current));
    }

    // What bash offers for the command line `words`, the cursor in the last word.
    std::vector<std::string> bash_complete(const std::vector<std::string>& words)
    {
        // Each word is single-quoted so bash keeps it literal, empty words included.
        std::string array;
        for (const std::string& w : words) array += " '" + w + "'";
        // Sources the script (exit 9 makes a failed source visible through the status check), sets
        // COMP_WORDS and points COMP_CWORD at the last word, as bash does for a cursor there. It
        // then calls the `_ovik` function and prints one reply per line.
        std::string script =
            "source <(ovik completion bash) || exit 9\n"
            "COMP_WORDS=(" +
            array +
            ")\n"
            "COMP_CWORD=" +
            std::to_string(words.size() - 1) +
            "\n"
            "_ovik\n"
            "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
        test::RunResult r = sb.run_program("bash", {"--norc", "--noprofile", "-c", script});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> out = lines(r.out);
        // With an empty COMPREPLY, printf still prints one newline, which `lines` turns into {""}.
        // That is cleared so "no candidates" compares equal to an empty list.
        if (out.size() == 1 && out[0].empty()) out.clear();
        // Sorted so the test does not depend on the order the script produces.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(CompletionE2e, BashOffersCommandsAccountsAndSessions)
{
    using Words = std::vector<std::string>;
    EXPECT_EQ(bash_complete({"ovik", "sw"}), Words{"switch"});
    // An empty word after `switch` offers every account: both emails and the API-key account's
    // name.
    EXPECT_EQ(bash_complete({"ovik", "switch", ""}), (Words{"alice@example.com", "bob@example.com", "work"}));
    EXPECT_EQ(bash_complete({"ovik", "switch", "b"}), Words{"bob@example.com"});
    EXPECT_EQ(bash_complete({"ovik", "session", "trash", ""}),
              (Words{"019a0000-0000-7000-8000-000000000001", "019a0000-0000-7000-8000-000000000002"}));
    // Only the default home is offered, since the fixture creates no other.
    EXPECT_EQ(bash_complete({"ovik", "run", "--home", ""}), Words{"default"});
    EXPECT_EQ(bash_complete({"ovik", "doctor", "--j"}), Words{"--json"});
    // File names where a path is expected.
    test::write_text(sb.home() / "notes-file.json", "{}");
    // After `--file`, completion falls back to file names and returns the full path bash would
    // insert.
    EXPECT_EQ(bash_complete({"ovik", "import", "--file", sb.home().string() + "/notes-f"}),
              Words{sb.home().string() + "/notes-file.json"});
}

// The hidden completion command must stay quiet and succeed even when the store cannot be parsed,
// so a broken store never spills errors into the user's prompt.
TEST_F(CompletionE2e, ValueCommandIsSilentWhenTheStoreIsBroken)
{
    test::write_text(sb.codex_home() / "ovik.toml", "[[accounts]\nbroken");
    test::RunResult r = sb.run({"__complete", "switch", ""});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // Completion wrote nothing: the broken store is as it was.
    EXPECT_EQ(test::read_text(sb.codex_home() / "ovik.toml"), "[[accounts]\nbroken");
}

TEST_F(CompletionE2e, UnknownShellIsAUsageError)
{
    // Only known shells are accepted; any other name is rejected as a usage error with nothing on
    // stdout.
    test::RunResult r = sb.run({"completion", "tcsh"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
}

TEST_F(CompletionE2e, ZshAndFishParseTheirScripts)
{
    for (const char* shell : {"zsh", "fish"}) {
        // An absent shell is reported and skipped rather than failed, so the test still passes on
        // machines without zsh or fish.
        if (!have(shell)) {
            std::cout << shell << " is not installed; its script is not checked\n";
            continue;
        }
        test::RunResult script = sb.run({"completion", shell});
        ASSERT_EQ(script.status, 0) << script.err;
        fs::path file = sb.home() / (std::string("ovik.") + shell);
        test::write_text(file, script.out);
        // `-n` makes each shell parse the script without running it, so only syntax is checked.
        test::RunResult r = sb.run_program(shell, {"-n", file.string()});
        EXPECT_EQ(r.status, 0) << shell << ": " << r.err;
    }
}

}  // namespace
