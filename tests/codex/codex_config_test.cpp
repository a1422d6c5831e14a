/*
 * Checks the config.toml layer. read_config parses a file into a toml::table, which is empty when
 * the file is missing or blank. write_config writes a table back with a backup.
 * apply_account_provider reads, changes and writes the file for an account. An API-key account on
 * a non-default endpoint gets a managed provider entry keyed by managed_provider_id, and
 * model_provider points at it. Switching accounts drops the earlier managed entry, while user
 * keys, tables and other providers survive.
 */
#include "codex/codex_config.hpp"

#include "codex/config_accounts.hpp"
#include "support/e2e.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace ovik;
using namespace ovik::codex;
using ovik::test::read_text;
using ovik::test::TempDir;
using ovik::test::write_text;

namespace {

// Builds an API-key account with a fixed key; a nullopt base_url means the default endpoint.
Account api_key(std::string id, std::optional<std::string> base_url = std::nullopt)
{
    Account a;
    a.id = std::move(id);
    a.auth_mode = AuthMode::ApiKey;
    a.openai_api_key = "sk-test";
    a.api_base_url = std::move(base_url);
    return a;
}

Account oauth(std::optional<std::string> model = std::nullopt, std::optional<std::string> effort = std::nullopt)
{
    return test::oauth_with_model(std::move(model), std::move(effort));
}

// Lists the key names in the table's iteration order; a null table gives an empty list.
std::vector<std::string> keys_of(const toml::table* t)
{
    std::vector<std::string> out;
    if (t)
        for (const auto& [k, v] : *t) out.emplace_back(k.str());
    return out;
}

// Covers comments, a user provider, a profile, arrays, an inline table with escaped and non-ASCII
// text, an array of tables, a datetime and a float, so every kind of value passes through round
// trips and switches.
const char* kUserConfig = R"(# my settings
model = "o3"
approval_policy = "never"

[model_providers.mine]
name = "Mine"
base_url = "http://localhost:1234/v1"

[profiles.fast]
model = "gpt-mini"
list = [1, 2, 3]
inline = { a = 1, b = "名字 \"quoted\"" }

[[hooks]]
name = "a"
when = 2024-01-02T03:04:05Z

[[hooks]]
name = "b"
ratio = 0.5
)";

}  // namespace

TEST(CodexConfig, ManagedProviderIdFollowsTheEffectiveBaseUrlOnly)
{
    // The id is ovik_api_ followed by the first 12 hex digits of the SHA-256 of the normalised
    // URL. Spaces and trailing slashes are stripped before hashing, so the padded URL maps to the
    // same id. The account id plays no part.
    std::string expected = "ovik_api_" + crypto::sha256_hex("https://x.example/v1").substr(0, 12);
    EXPECT_EQ(managed_provider_id(api_key("apikey_a", "https://x.example/v1")), expected);
    EXPECT_EQ(managed_provider_id(api_key("apikey_a", " https://x.example/v1/// ")), expected);
    EXPECT_EQ(managed_provider_id(api_key("apikey_b", "https://x.example/v1")), expected);
    EXPECT_NE(managed_provider_id(api_key("apikey_a", "https://y.example/v1")), expected);
    // A URL made only of slashes normalises to empty and falls back to the default endpoint. That
    // endpoint, with or without a trailing slash, counts as the built-in provider, and so does an
    // OAuth account.
    EXPECT_EQ(effective_base_url(api_key("apikey_a", "///")), "https://api.openai.com/v1");
    EXPECT_TRUE(uses_builtin_provider(api_key("apikey_a")));
    EXPECT_TRUE(uses_builtin_provider(api_key("apikey_a", "https://api.openai.com/v1/")));
    EXPECT_TRUE(uses_builtin_provider(oauth()));
    EXPECT_FALSE(uses_builtin_provider(api_key("apikey_a", "https://x.example/v1")));
}

TEST(CodexConfig, ReadMissingBlankAndInvalidFiles)
{
    TempDir dir;
    fs::path path = dir.path() / "config.toml";
    // A missing file and a whitespace-only file both read as an empty table. A syntax error throws
    // with the path in the outer message and the parser's cause beneath it.
    EXPECT_TRUE(read_config(path).empty());
    write_text(path, " \n\t\n");
    EXPECT_TRUE(read_config(path).empty());
    write_text(path, "model = \n");
    try {
        read_config(path);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "解析 Codex config.toml 失败: " + path.string());
        EXPECT_GE(e.chain().size(), 2u);
    }
}

TEST(CodexConfig, WriteThenReadRoundTrips)
{
    TempDir dir;
    fs::path path = dir.path() / "config.toml";
    write_text(path, kUserConfig);
    toml::table t = read_config(path);
    // Writing over an existing file backs it up first, which is why the backup folder now exists.
    write_config(path, dir.path(), t);
    EXPECT_EQ(read_config(path), t);
    EXPECT_TRUE(fs::exists(dir.path() / "ovik-backups"));
    toml::table back = read_config(path);
    EXPECT_EQ(back["profiles"]["fast"]["list"][2].value<int64_t>(), 3);
    EXPECT_EQ(back["profiles"]["fast"]["inline"]["b"].value<std::string>(), "名字 \"quoted\"");
    EXPECT_EQ(back["hooks"][1]["ratio"].value<double>(), 0.5);
    EXPECT_TRUE(back["hooks"][0]["when"].is_date_time());
}

TEST(CodexConfig, ModelSettingsAndManagedRemoval)
{
    // Every provider table starting with ovik_api_, including the bare prefix, is removed. A
    // model_provider using that prefix is removed too, even though it names no existing table. The
    // return value reports whether anything changed, so a second call gives false.
    toml::table t = toml::parse(R"(
model_provider = "ovik_api_0123"
[model_providers.ovik_api_]
name = "x"
[model_providers.ovik_api_abc]
name = "y"
[model_providers.mine]
name = "z"
)");
    EXPECT_TRUE(remove_previous_managed_provider(t));
    EXPECT_FALSE(t.contains("model_provider"));
    EXPECT_EQ(keys_of(t["model_providers"].as_table()), std::vector<std::string>{"mine"});
    EXPECT_FALSE(remove_previous_managed_provider(t));

    toml::table user = toml::parse(R"(model_provider = "mine")");
    EXPECT_FALSE(remove_previous_managed_provider(user));
    EXPECT_EQ(user["model_provider"].value<std::string>(), "mine");

    // A blank model writes nothing and reports false. A model is trimmed before it is stored. An
    // effort is written only when given, so a later account without one leaves the earlier effort
    // in place.
    toml::table m;
    EXPECT_FALSE(apply_common_model_settings(m, oauth(" ", std::nullopt)));
    EXPECT_TRUE(m.empty());
    EXPECT_TRUE(apply_common_model_settings(m, oauth(" gpt-5 ", "high")));
    EXPECT_EQ(m["model"].value<std::string>(), "gpt-5");
    EXPECT_EQ(m["model_reasoning_effort"].value<std::string>(), "high");
    EXPECT_TRUE(apply_common_model_settings(m, oauth("gpt-5", std::nullopt)));
    EXPECT_EQ(m["model_reasoning_effort"].value<std::string>(), "high");
}

TEST(CodexConfig, SwitchingBetweenApiKeyAccountsKeepsOneManagedEntryAndUserData)
{
    TempDir dir;
    fs::path path = dir.path() / "config.toml";
    write_text(path, kUserConfig);

    // The padded name comes out as Corp and the trailing slash is dropped, as the backup scan
    // below confirms.
    Account first = api_key("apikey_first", "https://one.example/v1/");
    first.api_provider_name = "  Corp  ";
    first.model = "gpt-x";
    apply_account_provider(dir.path(), first);
    Account second = api_key("apikey_second", "https://two.example/v1");
    apply_account_provider(dir.path(), second);

    toml::table t = read_config(path);
    std::string id = managed_provider_id(second);
    EXPECT_EQ(t["model_provider"].value<std::string>(), id);
    EXPECT_EQ(keys_of(t["model_providers"].as_table()), (std::vector<std::string>{"mine", id}));
    // The second account has no provider name, so the entry gets the fixed default name. The entry
    // holds exactly these four keys.
    toml::table expected_entry{{"base_url", "https://two.example/v1"},
                               {"name", "OpenAI"},
                               {"requires_openai_auth", true},
                               {"wire_api", "responses"}};
    EXPECT_EQ(*t["model_providers"][id].as_table(), expected_entry);
    EXPECT_EQ(t["model"].value<std::string>(), "gpt-x");  // the second account has no model of its own
    EXPECT_EQ(t["approval_policy"].value<std::string>(), "never");
    EXPECT_EQ(t["model_providers"]["mine"]["base_url"].value<std::string>(), "http://localhost:1234/v1");
    EXPECT_EQ(t["profiles"]["fast"]["model"].value<std::string>(), "gpt-mini");

    // The first account's entry carried its own name and base URL.
    fs::path backups = dir.path() / "ovik-backups";
    bool saw_first = false;
    // Each switch that changes the file backs up the text it replaces, so one backup holds the
    // first account's entry.
    for (const auto& e : fs::directory_iterator(backups)) {
        std::string text = read_text(e.path());
        if (text.find(managed_provider_id(first)) != std::string::npos) {
            saw_first = true;
            EXPECT_NE(text.find("Corp"), std::string::npos);
            EXPECT_NE(text.find("https://one.example/v1\""), std::string::npos);
        }
    }
    EXPECT_TRUE(saw_first);

    // An OAuth account takes the managed provider out and keeps the rest.
    apply_account_provider(dir.path(), oauth());
    toml::table after = read_config(path);
    EXPECT_FALSE(after.contains("model_provider"));
    EXPECT_EQ(keys_of(after["model_providers"].as_table()), std::vector<std::string>{"mine"});
    // An account without a model of its own leaves the model already in the file.
    EXPECT_EQ(after["model"].value<std::string>(), "gpt-x");
}

TEST(CodexConfig, OAuthAccountTouchesTheFileOnlyWhenNeeded)
{
    TempDir dir;
    fs::path path = dir.path() / "config.toml";
    // An OAuth account with no model has nothing to write, so no file is created.
    apply_account_provider(dir.path(), oauth());
    EXPECT_FALSE(fs::exists(path));

    apply_account_provider(dir.path(), oauth("gpt-5"));
    toml::table t = read_config(path);
    EXPECT_EQ(keys_of(&t), std::vector<std::string>{"model"});

    // Nothing to change: the file (and its comment) is left alone.
    write_text(path, "# keep me\napproval_policy = \"never\"\n");
    apply_account_provider(dir.path(), oauth());
    EXPECT_EQ(read_text(path), "# keep me\napproval_policy = \"never\"\n");
}

TEST(CodexConfig, InvalidFileStopsAndStaysUntouched)
{
    TempDir dir;
    fs::path path = dir.path() / "config.toml";
    write_text(path, "[broken\n");
    // Both kinds of account stop on unparseable TOML before writing, so neither the file nor any
    // backup appears.
    EXPECT_THROW(apply_account_provider(dir.path(), api_key("apikey_a")), Error);
    EXPECT_THROW(apply_account_provider(dir.path(), oauth("m")), Error);
    EXPECT_EQ(read_text(path), "[broken\n");
    EXPECT_FALSE(fs::exists(dir.path() / "ovik-backups"));
}
