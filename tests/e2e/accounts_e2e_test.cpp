// The account, import and home commands as users type them, from a private HOME.
#include "support/e2e.hpp"
#include "support/jwt.hpp"

#include "store/store.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace ovik;
using ovik::test::read_text;
using ovik::test::Sandbox;
using ovik::test::write_text;

// Adds one key with login --api and a second with account add-api-key --switch. Only the switched
// key must land in auth.json and config.toml, and every listing must mask both keys.
TEST(AccountsE2e, ApiKeyAccountsShowAndSwitchOnAdd)
{
    Sandbox sb;
    auto added = sb.run({"login", "--api", "sk-first-key-123", "--alias", "first"});
    ASSERT_EQ(added.status, 0) << added.err;
    // rfind at position 0 checks that the output starts with this prefix; the id after apikey_
    // varies.
    EXPECT_EQ(added.out.rfind("已保存 API Key 账号: https://api.openai.com/v1 (apikey_", 0), 0u) << added.out;

    auto second = sb.run({"account", "add-api-key", "--key", "sk-second-key-456", "--base-url",
                          "https://proxy.example/v1/", "--name", "Proxy", "--switch"});
    ASSERT_EQ(second.status, 0) << second.err;
    // auth.json holds just the key in API-key mode, with owner-only mode 0600.
    EXPECT_EQ(read_text(sb.codex_home() / "auth.json"),
              "{\n  \"OPENAI_API_KEY\": \"sk-second-key-456\",\n  \"auth_mode\": \"apikey\"\n}");
    EXPECT_EQ(ovik::test::file_mode(sb.codex_home() / "auth.json"), 0600u);
    std::string config = read_text(sb.codex_home() / "config.toml");
    // A non-default base URL makes the switch add a managed provider to config.toml and select it.
    EXPECT_NE(config.find("model_provider = \"ovik_api_"), std::string::npos) << config;
    EXPECT_NE(config.find("https://proxy.example/v1"), std::string::npos) << config;

    auto table = sb.run({"show"});
    ASSERT_EQ(table.status, 0) << table.err;
    // The current account leads; the Email column shows its base URL.
    EXPECT_NE(table.out.find("| * | apikey_"), std::string::npos) << table.out;
    // The switched account's base URL appears before the first account's alias in the table.
    EXPECT_LT(table.out.find("https://proxy.example/v1"), table.out.find("first"));

    auto current = sb.run({"account", "current"});
    ASSERT_EQ(current.status, 0) << current.err;
    // account current masks the key down to its prefix and its last three characters.
    EXPECT_NE(current.out.find("openai_api_key: sk-...-456\n"), std::string::npos) << current.out;
    EXPECT_NE(current.out.find("api_provider_name: Proxy\n"), std::string::npos);

    // No JSON form shows a key unless asked to; each shows it masked.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"list", "--json"},
                                               {"show", "--json"},
                                               {"account", "list", "--json"},
                                               {"account", "show", "first", "--json"},
                                               {"account", "current", "--json"}}) {
        // Every JSON listing must leave out both raw keys, set openai_api_key to null, carry the
        // masked form, and end with a newline.
        auto json = sb.run(args);
        ASSERT_EQ(json.status, 0) << json.err;
        EXPECT_EQ(json.out.find("sk-first-key-123"), std::string::npos) << json.out;
        EXPECT_EQ(json.out.find("sk-second-key-456"), std::string::npos) << json.out;
        EXPECT_NE(json.out.find("\"openai_api_key\": null"), std::string::npos) << json.out;
        EXPECT_NE(json.out.find("\"openai_api_key_masked\": \"sk-...-"), std::string::npos) << json.out;
        EXPECT_EQ(json.out.back(), '\n');
    }
    // --show-secrets puts the raw key back and drops the masked field.
    auto json = sb.run({"account", "show", "first", "--json", "--show-secrets"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"openai_api_key\": \"sk-first-key-123\""), std::string::npos);
    EXPECT_EQ(json.out.find("openai_api_key_masked"), std::string::npos);
}

// Any account can get an alias, an OAuth one too, and be named by it.
TEST(AccountsE2e, AliasForAnyAccount)
{
    Sandbox sb;
    // The OAuth account is written straight into the store, so no login flow is needed. It comes
    // first in the list, which the accounts[0] checks rely on; the API key added next comes
    // second.
    Store store = Store::with_default_home(sb.codex_home());
    Account oauth;
    oauth.id = "oauth_0123456789abcdef";
    oauth.email = "me@example.com";
    oauth.tokens = Tokens{"i", "a", "r"};
    store.accounts.push_back(oauth);
    store.save(sb.codex_home());
    ASSERT_EQ(sb.run({"login", "api", "--key", "sk-alias-key-0001"}).status, 0);

    // The account is named by its email. The spaces around the alias are trimmed before it is
    // stored.
    auto set = sb.run({"account", "alias", "me@example.com", "  工作  "});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "已设置账号别名: oauth_0123456789abcdef -> 工作\n");
    EXPECT_NE(sb.run({"account", "show", "工作"}).out.find("alias: 工作\n"), std::string::npos);
    // Setting an alias stamps updated_at on the account.
    EXPECT_GT(Store::load(sb.codex_home()).accounts[0].updated_at, 0);

    // A leading part of the id is enough to select the API-key account.
    auto key = sb.run({"account", "alias", "apikey_", "key"});
    ASSERT_EQ(key.status, 0) << key.err;
    EXPECT_NE(sb.run({"account", "show", "key"}).out.find("auth_mode: api_key\n"), std::string::npos);

    // An alias of only spaces clears it, leaving alias unset rather than empty.
    auto cleared = sb.run({"account", "alias", "工作", " "});
    EXPECT_EQ(cleared.out, "已清除账号别名: oauth_0123456789abcdef\n");
    EXPECT_EQ(Store::load(sb.codex_home()).accounts[0].alias, std::nullopt);
    // An unknown name fails with the same not-found error that account show gives.
    EXPECT_EQ(sb.run({"account", "alias", "nobody", "x"}).err, "Error: 账号不存在: nobody\n");
}

TEST(AccountsE2e, EmptyStoreAndUnknownAccount)
{
    Sandbox sb;
    // With no store file, show prints a hint and its JSON form prints an empty array.
    EXPECT_EQ(sb.run({"show"}).out, "没有保存的账号。可使用 `ovik import auth` 导入。\n");
    EXPECT_EQ(sb.run({"show", "--json"}).out, "[]\n");
    EXPECT_EQ(sb.run({"account", "current"}).out, "当前未设置账号。\n");
    auto missing = sb.run({"account", "show", "nobody"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error: 账号不存在: nobody\n");
    // These lookups, including the failed one, never create ovik.toml.
    EXPECT_FALSE(fs::exists(sb.codex_home() / "ovik.toml"));
}

TEST(AccountsE2e, ImportOAuthAndRemove)
{
    Sandbox sb;
    fs::create_directories(sb.codex_home());
    // auth.json mimics a ChatGPT login: a null API key and a tokens object whose id token carries
    // the email and plan claims.
    std::string id_token = ovik::test::make_jwt_text(
        R"({"email":"dev@example.com","https://api.openai.com/auth":{"chatgpt_plan_type":"plus"}})");
    write_text(sb.codex_home() / "auth.json",
               R"({"OPENAI_API_KEY":null,"tokens":{"id_token":")" + id_token +
                   R"(","access_token":"at","refresh_token":"rt","account_id":"acc-1"}})");
    auto imported = sb.run({"import"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.out.rfind("已导入账号: dev@example.com (oauth_", 0), 0u) << imported.out;

    auto table = sb.run({"show"});
    // The table row takes the plan from the id token's claim and marks empty columns with "-".
    EXPECT_NE(table.out.find("| dev@example.com              | oauth    | plus   | -            | -            |"),
              std::string::npos)
        << table.out;

    // A leading part of the email is enough to name the account to remove.
    auto removed = sb.run({"remove", "dev@"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out.rfind("已删除账号: oauth_", 0), 0u);
    EXPECT_EQ(sb.run({"show", "--json"}).out, "[]\n");
}

TEST(AccountsE2e, MalformedAuthFileStopsTheImport)
{
    Sandbox sb;
    fs::create_directories(sb.codex_home());
    fs::path auth = sb.codex_home() / "auth.json";
    // Holds an API key plus both api_base_url and base_url. The parse error's cause must mention
    // base_url, the import must write no store, and auth.json must stay byte for byte as it was.
    write_text(auth, R"({"OPENAI_API_KEY":"k","api_base_url":"a","base_url":"b"})");
    auto r = sb.run({"import", "auth"});
    EXPECT_EQ(r.status, 1);
    // The error shows a context line with the path, a blank line, then "Caused by:" followed by
    // the indented cause.
    EXPECT_EQ(r.err.rfind("Error: 解析 auth.json 失败: " + auth.string() + "\n\nCaused by:\n    ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("base_url"), std::string::npos);
    EXPECT_FALSE(fs::exists(sb.codex_home() / "ovik.toml"));
    EXPECT_EQ(read_text(auth), R"({"OPENAI_API_KEY":"k","api_base_url":"a","base_url":"b"})");
}

TEST(AccountsE2e, ManagedHomes)
{
    Sandbox sb;
    ASSERT_EQ(sb.run({"login", "api", "--key", "sk-home-key-789", "--alias", "h"}).status, 0);
    // "~" in --path expands to the sandbox HOME, so the home lands under it.
    auto created = sb.run({"home", "create", "work", "--path", "~/homes/work", "--account", "h"});
    ASSERT_EQ(created.status, 0) << created.err;
    fs::path dir = sb.home() / "homes" / "work";
    EXPECT_EQ(created.out, "已创建 home: work -> " + dir.string() + "\n");
    EXPECT_TRUE(fs::exists(dir / "auth.json"));
    EXPECT_FALSE(fs::exists(dir / "config.toml"));  // the default endpoint needs no provider entry

    EXPECT_EQ(sb.run({"home", "path", "work"}).out, dir.string() + "\n");
    auto list = sb.run({"home", "list"});
    // The default home is listed with a leading asterisk; work follows, padded to a fixed column
    // and showing its path.
    EXPECT_NE(list.out.find("* default"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("  work               " + dir.string()), std::string::npos) << list.out;

    auto refused = sb.run({"home", "remove", "default"});
    EXPECT_EQ(refused.status, 1);
    // The default home can never be removed, and a missing home name is refused by bind.
    EXPECT_EQ(refused.err, "Error: 不能删除 default home\n");
    EXPECT_EQ(sb.run({"home", "bind", "nope", "h"}).err, "Error: home 不存在: nope\n");
    EXPECT_EQ(sb.run({"home", "remove", "work"}).out, "已删除 home: work\n");
    // Removing a home drops it from ovik's list but leaves its folder and auth.json on disk.
    EXPECT_TRUE(fs::exists(dir / "auth.json"));
}
