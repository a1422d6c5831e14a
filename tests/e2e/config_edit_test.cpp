// Switching on a real-looking, hand-written Codex config.toml: `diff` against
// the user's file shows only ovik's own lines, through many switches.
#include "account/registry.hpp"
#include "store/store.hpp"
#include "support/e2e.hpp"
#include "support/jwt.hpp"
#include "support/mock_provider.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using namespace ovik;
using test::read_text;
using test::RunResult;
using test::Sandbox;
using test::write_text;

namespace {

// A config written the way people write them: inline and full-line comments, an inline table, an
// array, an unrelated provider table, and quoted project keys, one with non-ASCII characters. Any
// reformatting of these by ovik would show up in `diff`.
const char* kHandWritten = R"(# Codex settings, kept by hand
model = "gpt-5.4"   # the default model
approval_policy = "on-request"
sandbox_mode = "workspace-write"

# Tools
[mcp_servers.docs]
command = "npx"
args = ["-y", "docs-mcp"]   # keep this
env = { DOCS_TOKEN = "t-123" }

[mcp_servers.files]
command = "/usr/local/bin/files-mcp"
startup_timeout_sec = 20

[profiles.deep]
model = "gpt-5.4-pro"
model_reasoning_effort = "high"

[model_providers.local]
name = "Local llama"
base_url = "http://localhost:11434/v1"

[projects."/home/me/src/ovik"]
trust_level = "trusted"

[projects."/home/me/src/名前"]
trust_level = "untrusted"
)";

class ConfigEditE2e : public testing::Test {
protected:
    Sandbox sb;
    test::MockProvider mock;
    Account alice;
    // The file ovik edits; `original` is an untouched copy that `diff` compares it against.
    fs::path config = sb.codex_home() / "config.toml";
    fs::path original = sb.home() / "config.orig";

    void SetUp() override
    {
        // Token traffic goes to the mock, so no switch in this test can reach a real provider.
        sb.env["OVIK_AUTH_BASE_URL"] = mock.base_url();
        // Alice's id token carries an email and an account-id claim. Her access token expires an
        // hour from now, so switching to her needs no refresh.
        Tokens t{test::make_jwt(
                     {{"email", "alice@example.com"}, {"https://api.openai.com/auth", {{"account_id", "acc-alice"}}}}),
                 test::make_jwt({{"exp", clock::now_seconds() + 3600}}), "refresh-alice"};
        alice = account::oauth_account(t, std::nullopt);
        Store store = Store::with_default_home(sb.codex_home());
        store.accounts = {alice};
        store.save(sb.codex_home());
        write_text(config, kHandWritten);
        write_text(original, kHandWritten);
    }

    // Runs one command and stops the test at the first nonzero status. Each switch must also leave
    // stderr empty.
    void ovik(const std::vector<std::string>& args)
    {
        RunResult r = sb.run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }

    // The lines `diff` reports as removed from and added to the user's file.
    std::pair<std::vector<std::string>, std::vector<std::string>> diff() const
    {
        // diff exits 0 for equal files, 1 for different ones, and 2 for trouble, so anything above
        // 1 is a failure.
        RunResult r = sb.run_program("diff", {original.string(), config.string()});
        EXPECT_LE(r.status, 1) << r.err;
        std::vector<std::string> removed, added;
        std::istringstream lines(r.out);
        std::string line;
        while (std::getline(lines, line)) {
            // In diff's normal format, "< " marks a removed line and "> " an added one. A bare ">"
            // is an added empty line. Every other line must be a hunk header such as "3a4,10" or a
            // "---" separator; anything else fails the test.
            if (line.rfind("< ", 0) == 0) removed.push_back(line.substr(2));
            else if (line.rfind("> ", 0) == 0 || line == ">") added.push_back(line.size() > 2 ? line.substr(2) : "");
            else EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d+(,\d+)?[acd]\d+(,\d+)?|---)"))) << line;
        }
        return {removed, added};
    }
};

}  // namespace

TEST_F(ConfigEditE2e, OnlyOvikLinesChangeAcrossSwitches)
{
    const std::string url = "http://127.0.0.1:9/v1";
    ovik({"login", "api", "--key", "sk-first-0123456789", "--alias", "first", "--base-url", url, "--switch"});
    auto [removed, added] = diff();
    EXPECT_TRUE(removed.empty());
    // Exactly seven lines are added: the top-level model_provider line, a blank line, and a
    // provider table with four keys. Nothing is removed.
    ASSERT_EQ(added.size(), 7u);
    EXPECT_TRUE(std::regex_match(added[0], std::regex(R"(model_provider = "ovik_api_[0-9a-f]{12}")"))) << added[0];
    // The provider id starts after `model_provider = "` (18 characters) and is "ovik_api_" plus 12
    // hex digits, 21 characters in all.
    std::string id = added[0].substr(18, 21);
    EXPECT_EQ(added, (std::vector<std::string>{added[0], "", "[model_providers." + id + "]", "name = \"OpenAI\"",
                                               "base_url = \"" + url + "\"", "wire_api = \"responses\"",
                                               "requires_openai_auth = true"}));
    const std::string with_provider = read_text(config);

    // Another key on the same endpoint keeps the entry, so sessions stay resumable.
    ovik({"login", "api", "--key", "sk-second-0123456789", "--alias", "second", "--base-url", url + "/", "--switch"});
    EXPECT_EQ(read_text(config), with_provider);

    // Ten round trips check that nothing drifts. Switching to the OAuth account restores the
    // hand-written text exactly, and switching back restores the provider version exactly.
    for (int i = 0; i < 10; ++i) {
        ovik({"switch", "alice@example.com"});
        EXPECT_EQ(read_text(config), kHandWritten);
        ovik({"switch", "first"});
        EXPECT_EQ(read_text(config), with_provider);
    }

    // A model option changes the value where it stands, comment and all.
    ovik({"switch", "second", "--model", "gpt-5.5"});
    ovik({"switch", "alice@example.com"});
    std::tie(removed, added) = diff();
    EXPECT_EQ(removed, std::vector<std::string>{"model = \"gpt-5.4\"   # the default model"});
    EXPECT_EQ(added, std::vector<std::string>{"model = \"gpt-5.5\"   # the default model"});
}
