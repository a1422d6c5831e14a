/*
 * Tests account identity and lookup, then the add, import, remove and OAuth login commands.
 * stable_id hashes a kind and up to three parts, while api_key_account and oauth_account build
 * accounts from normalised input. find_unique_account_id and resolve_account turn a user's
 * reference into an account. The command tests run in a private HOME, so the store (ovik.toml) and
 * the Codex files (auth.json, config.toml) live under .codex in a fresh folder and are read back
 * after each command.
 */
#include "account/add_api_key.hpp"
#include "account/import.hpp"
#include "account/registry.hpp"
#include "account/remove.hpp"

#include "codex/auth_file.hpp"
#include "codex/codex_config.hpp"
#include "support/capture.hpp"
#include "support/jwt.hpp"
#include "support/private_home.hpp"
#include "util/crypto.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace ovik;
using namespace ovik::account;
using ovik::test::error_of;
using ovik::test::output_of;
using ovik::test::read_text;
using ovik::test::write_text;

namespace {

// The id format: the prefix, an underscore and the first 16 hex digits of the SHA-256 of the
// material.
std::string expected_id(const std::string& prefix, const std::string& material)
{
    return prefix + "_" + crypto::sha256_hex(material).substr(0, 16);
}

// Joins parts with NUL bytes and no trailing one. Empty parts still get their separators, so {"a",
// "", ""} gives "a\0\0".
std::string nul(std::initializer_list<std::string> parts)
{
    std::string out;
    bool first = true;
    for (const auto& p : parts) {
        if (!first) out += '\0';
        out += p;
        first = false;
    }
    return out;
}

Tokens tokens_for(const std::string& claims)
{
    // The same claims always give equal Tokens, so an account's tokens can be compared with a
    // freshly built copy.
    return Tokens{ovik::test::make_jwt_text(claims), "access-" + claims.substr(0, 4), "refresh"};
}

const char* kTeamClaims =
    R"({"email":"dev@example.com","https://api.openai.com/auth":{"chatgpt_plan_type":"team","account_id":"acc-claim"}})";

}  // namespace

TEST(Registry, StableIdIsTheSha256Definition)
{
    // Absent parts hash as empty strings, so every id hashes four parts with three separators.
    EXPECT_EQ(stable_id("apikey", "sk-1"), expected_id("apikey", nul({"apikey", "sk-1", "", ""})));
    EXPECT_EQ(stable_id("oauth", "a@b", "acc", "org"), expected_id("oauth", nul({"oauth", "a@b", "acc", "org"})));
    EXPECT_EQ(stable_id("apikey", "sk-1", std::string()), stable_id("apikey", "sk-1"));
    // "x" as third part and "x" as fourth part hash differently because the separators keep the
    // positions apart.
    EXPECT_NE(stable_id("apikey", "sk-1", std::string("x")), stable_id("apikey", "sk-1", std::nullopt, "x"));
}

TEST(Registry, ApiKeyAccountNormalisesItsInputs)
{
    // The key and alias are trimmed, a blank model becomes absent and the provider name is kept as
    // given.
    Account a = api_key_account("  sk-abc  ", std::nullopt, ApiKeyOptions{" me ", "  ", "Corp"});
    EXPECT_EQ(a.id, stable_id("apikey", "sk-abc"));
    EXPECT_EQ(a.email, "https://api.openai.com/v1");
    EXPECT_EQ(a.openai_api_key, "sk-abc");
    EXPECT_EQ(a.alias, "me");
    EXPECT_EQ(a.model, std::nullopt);
    EXPECT_EQ(a.api_provider_name, "Corp");
    EXPECT_EQ(a.api_base_url, std::nullopt);
    EXPECT_EQ(a.auth_mode, AuthMode::ApiKey);
    EXPECT_EQ(a.created_at, a.last_used_at);

    // The base URL is trimmed and stripped of trailing slashes before it enters the id and the
    // e-mail shown for the account.
    Account with_base = api_key_account("sk-abc", " https://x.example/v1// ", {});
    EXPECT_EQ(with_base.id, stable_id("apikey", "sk-abc", std::string("https://x.example/v1")));
    EXPECT_EQ(with_base.email, "https://x.example/v1");
    EXPECT_EQ(with_base.api_base_url, "https://x.example/v1");

    // Stripping "///" leaves nothing, so it counts as no base URL. The result is the same id as
    // the plain key, with the default endpoint as e-mail.
    Account slashes = api_key_account("sk-abc", "///", {});
    EXPECT_EQ(slashes.id, a.id);
    EXPECT_EQ(slashes.email, "https://api.openai.com/v1");
    EXPECT_NE(api_key_account("sk-abc", "https://y.example/v1", {}).id, with_base.id);

    try {
        // A key that is blank after trimming is refused.
        api_key_account(" \t ", std::nullopt, {});
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "API Key 不能为空");
    }
}

TEST(Registry, OAuthAccountFromClaims)
{
    Account team = oauth_account(tokens_for(kTeamClaims), std::nullopt);
    EXPECT_EQ(team.email, "dev@example.com");
    EXPECT_EQ(team.plan_type, "team");
    EXPECT_EQ(team.account_id, "acc-claim");
    EXPECT_EQ(team.id, stable_id("oauth", "dev@example.com", std::string("acc-claim")));
    EXPECT_EQ(team.tokens, tokens_for(kTeamClaims));

    // A given account id overrides the one in the claims, and the id changes with it.
    Account hinted = oauth_account(tokens_for(kTeamClaims), "acc-hint");
    EXPECT_EQ(hinted.account_id, "acc-hint");
    EXPECT_EQ(hinted.id, stable_id("oauth", "dev@example.com", std::string("acc-hint")));

    // No account id and no organization: the plan stands in as the third part.
    Account plan_only = oauth_account(
        tokens_for(R"({"email":"Dev@Example.com","https://api.openai.com/auth":{"chatgpt_plan_type":"plus"}})"),
        std::nullopt);
    EXPECT_EQ(plan_only.email, "Dev@Example.com");
    // The e-mail keeps its case in both the account and the id.
    EXPECT_EQ(plan_only.id, stable_id("oauth", "Dev@Example.com", std::nullopt, std::string("plus")));

    Account org = oauth_account(
        tokens_for(
            R"({"email":"o@x","https://api.openai.com/auth":{"chatgpt_plan_type":"plus","organization_id":"org-1"}})"),
        std::nullopt);
    // An organization id, when present, takes the plan's place in the id.
    EXPECT_EQ(org.id, stable_id("oauth", "o@x", std::nullopt, std::string("org-1")));

    // Without an e-mail claim the address is built from sub; without sub a fixed unknown address
    // is used.
    EXPECT_EQ(oauth_account(tokens_for(R"({"sub":"user-7"})"), std::nullopt).email, "user-7@codex.invalid");
    EXPECT_EQ(oauth_account(tokens_for("{}"), std::nullopt).email, "unknown@codex.invalid");
    EXPECT_THROW(oauth_account(Tokens{"not-a-jwt", "a", std::nullopt}, std::nullopt), Error);
}

TEST(Registry, FindUniqueAccountId)
{
    Store store;
    auto add = [&](std::string id, std::string email, std::optional<std::string> alias = std::nullopt,
                   std::optional<std::string> plan = std::nullopt) {
        Account a;
        a.id = std::move(id);
        a.email = std::move(email);
        a.alias = std::move(alias);
        a.plan_type = std::move(plan);
        store.accounts.push_back(a);
    };
    add("oauth_ab11111111111111", "alice@one.com", std::nullopt, "team");
    add("oauth_ab22222222222222", "alice@two.com", "Work");
    add("apikey_cd33333333333333", "https://api.openai.com/v1");

    EXPECT_EQ(find_unique_account_id(store, "oauth_ab22222222222222"), "oauth_ab22222222222222");
    EXPECT_EQ(find_unique_account_id(store, "Work"), "oauth_ab22222222222222");
    // Aliases match ignoring ASCII case, and so do e-mails, as the upper-case query below shows.
    EXPECT_EQ(find_unique_account_id(store, "work"), "oauth_ab22222222222222");  // reference test, ASCII case
    // "cd" matches the part of the id after its kind prefix.
    EXPECT_EQ(find_unique_account_id(store, "cd"), "apikey_cd33333333333333");
    EXPECT_EQ(find_unique_account_id(store, "ALICE@ONE.COM"), "oauth_ab11111111111111");

    try {
        find_unique_account_id(store, "alice");
        ADD_FAILURE();
    } catch (const Error& e) {
        // The error lists each match with its plan and account_id, using "-" where one is absent.
        EXPECT_EQ(e.message(),
                  "账号匹配不唯一: alice。请使用完整账号 ID。匹配项: oauth_ab11111111111111 (team, account_id=-); "
                  "oauth_ab22222222222222 (-, account_id=-)");
    }
    // Each of these throws: "ab" and "oauth_ab" start both oauth ids, and the empty reference is
    // refused as empty, as the next test shows.
    for (const char* ambiguous : {"ab", "oauth_ab", ""}) EXPECT_THROW(find_unique_account_id(store, ambiguous), Error);
    try {
        find_unique_account_id(store, "nobody");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "账号不存在: nobody");
    }
}

TEST(Registry, ReferencesPreferExactMatchesAndRefuseAmbiguity)
{
    Store store;
    auto add = [&](std::string id, std::string email, std::optional<std::string> alias = std::nullopt) {
        Account a;
        a.id = std::move(id);
        a.email = std::move(email);
        a.alias = std::move(alias);
        store.accounts.push_back(a);
    };
    // Store order puts the prefix matches first, where a first-match lookup would stop.
    add("oauth_a100000000000000", "w@x.com", "work");
    add("apikey_a200000000000000", "https://api.openai.com/v1", "a");
    add("oauth_bb00000000000000", "alice@one.com.au");
    add("oauth_bc00000000000000", "alice@one.com");
    add("oauth_cc00000000000000", "c1@x.com", "twin");
    add("oauth_cd00000000000000", "c2@x.com", "Twin");

    // result holds the id or an error message; switch_result, when set, is
    // find_unique_account_id's message where it differs.
    struct Case {
        std::string reference;
        std::string result;  // the id, or the error of both lookups (switch's own wording aside)
        std::string switch_result = "";
    };
    const Case cases[] = {
        {"a", "apikey_a200000000000000"},  // alias beats id prefixes
        {"A", "apikey_a200000000000000"},  // alias ignoring ASCII case
        {"alice@one.com", "oauth_bc00000000000000"},  // e-mail beats a longer e-mail's prefix
        {"ALICE@ONE.COM.AU", "oauth_bb00000000000000"},
        {"oauth_a100000000000000", "oauth_a100000000000000"},  // id
        {"bc", "oauth_bc00000000000000"},  // a unique prefix
        {"work", "oauth_a100000000000000"},
        {"alice", "账号引用不唯一: oauth_bb00000000000000, oauth_bc00000000000000",
         "账号匹配不唯一: alice。请使用完整账号 ID。匹配项: oauth_bb00000000000000 (-, account_id=-); "
         "oauth_bc00000000000000 (-, account_id=-)"},
        {"b", "账号引用不唯一: oauth_bb00000000000000, oauth_bc00000000000000"},
        {"twin", "账号引用不唯一: oauth_cc00000000000000, oauth_cd00000000000000"},
        {"", "账号引用不能为空", "账号引用不能为空"},
        {" \t", "账号引用不能为空", "账号引用不能为空"},
        {"nobody", "账号不存在: nobody", "账号不存在: nobody"},
    };
    // Returns the id, or the error's message when the lookup throws, so one table covers both
    // outcomes.
    auto outcome = [](auto&& f) {
        try {
            return std::string(f());
        } catch (const Error& e) {
            return e.message();
        }
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome([&] { return resolve_account(store, c.reference).id; }), c.result) << c.reference;
        std::string expected_switch = c.switch_result.empty() ? c.result : c.switch_result;
        if (c.reference == "b" || c.reference == "twin") continue;  // worded with plans, as "alice" shows
        EXPECT_EQ(outcome([&] { return find_unique_account_id(store, c.reference); }), expected_switch) << c.reference;
    }
}

class RegistryCommands : public ovik::test::PrivateHome {};

TEST_F(RegistryCommands, AddApiKeyTwiceReplacesTheRecord)
{
    std::string out = output_of([&] {
        // The final false means no switch: only the store is written.
        add_api_key(context(), "sk-one", std::nullopt, ApiKeyOptions{"first", "m1", {}}, false);
    });
    std::string id = stable_id("apikey", "sk-one");
    EXPECT_EQ(out, "已保存 API Key 账号: https://api.openai.com/v1 (" + id + ")\n");

    Store s1 = Store::load(codex());
    ASSERT_EQ(s1.accounts.size(), 1u);
    s1.accounts[0].created_at = 42;
    s1.accounts[0].quota = Quota{50, std::nullopt, 60, std::nullopt, 1};
    s1.save(codex());

    // The same key with spaces and base "/" normalises to the same id, so the record is replaced.
    // created_at survives, but the old alias and quota do not. Not switching leaves no current
    // account and no auth.json.
    output_of([&] { add_api_key(context(), " sk-one ", "/", {}, false); });
    Store s2 = Store::load(codex());
    ASSERT_EQ(s2.accounts.size(), 1u);
    EXPECT_EQ(s2.accounts[0].id, id);
    EXPECT_EQ(s2.accounts[0].created_at, 42);
    EXPECT_EQ(s2.accounts[0].alias, std::nullopt);
    EXPECT_EQ(s2.accounts[0].quota, std::nullopt);
    EXPECT_FALSE(s2.meta.current_account_id);
    EXPECT_FALSE(fs::exists(codex() / "auth.json"));

    // A different base URL changes the id, so this adds a second account.
    output_of([&] { add_api_key(context(), "sk-one", "https://proxy.example/v1", {}, false); });
    EXPECT_EQ(Store::load(codex()).accounts.size(), 2u);
}

TEST_F(RegistryCommands, AddApiKeyWithSwitchWritesBothCodexFiles)
{
    output_of([&] {
        // Switching marks the account current and writes auth.json with only the key and mode. It
        // also writes config.toml selecting a managed provider named from the options.
        add_api_key(context(), "sk-switch", "https://proxy.example/v1/", ApiKeyOptions{{}, {}, "Proxy"}, true);
    });
    Store s = Store::load(codex());
    ASSERT_EQ(s.accounts.size(), 1u);
    EXPECT_EQ(s.meta.current_account_id, s.accounts[0].id);
    EXPECT_EQ(read_text(codex() / "auth.json"),
              "{\n  \"OPENAI_API_KEY\": \"sk-switch\",\n  \"auth_mode\": \"apikey\"\n}");
    toml::table cfg = codex::read_config(codex() / "config.toml");
    EXPECT_EQ(cfg["model_provider"].value<std::string>(), codex::managed_provider_id(s.accounts[0]));
    EXPECT_EQ(cfg["model_providers"][codex::managed_provider_id(s.accounts[0])]["name"].value<std::string>(), "Proxy");
}

TEST_F(RegistryCommands, FailedCodexWriteLeavesTheStoreUnsaved)
{
    fs::create_directories(codex());
    write_text(codex() / "config.toml", "not = [valid\n");
    // config.toml cannot be parsed, so the switch fails.
    auto chain = error_of([&] { add_api_key(context(), "sk-x", std::nullopt, {}, true); });
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain[0], "解析 Codex config.toml 失败: " + (codex() / "config.toml").string());
    // The store is written only after the Codex files succeed, so the failed switch leaves no
    // ovik.toml, an unchanged config.toml and no auth.json.
    EXPECT_FALSE(fs::exists(codex() / "ovik.toml"));
    EXPECT_EQ(read_text(codex() / "config.toml"), "not = [valid\n");
    EXPECT_FALSE(fs::exists(codex() / "auth.json"));  // no new credentials under the old settings

    // An import into another home puts that home's previous auth.json back.
    fs::path side = home() / "side";
    fs::create_directories(side);
    write_text(side / "config.toml", "not = [valid\n");
    const std::string previous = R"({"OPENAI_API_KEY":"sk-before","auth_mode":"apikey"})";
    write_text(side / "auth.json", previous);
    write_text(home() / "other.json", R"({"OPENAI_API_KEY":"sk-after"})");
    // Importing with a switch into side fails on its config.toml too; side's earlier auth.json
    // must come back unchanged, and the store stays unwritten.
    chain = error_of([&] { import_auth(context(), home() / "other.json", side, true); });
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain[0], "解析 Codex config.toml 失败: " + (side / "config.toml").string());
    EXPECT_EQ(read_text(side / "auth.json"), previous);
    EXPECT_FALSE(fs::exists(codex() / "ovik.toml"));
}

TEST_F(RegistryCommands, ImportOAuthPrefersTheFilesAccountId)
{
    fs::create_directories(codex());
    std::string id_token = ovik::test::make_jwt_text(kTeamClaims);
    write_text(codex() / "auth.json", R"({"OPENAI_API_KEY":null,"tokens":{"id_token":")" + id_token +
                                          R"(","access_token":"at","refresh_token":"rt","account_id":"acc-file"}})");
    // With no file and no home given, the default home's auth.json is read.
    std::string out = output_of([&] { import_auth(context(), std::nullopt, std::nullopt, false); });
    std::string id = stable_id("oauth", "dev@example.com", std::string("acc-file"));
    EXPECT_EQ(out, "已导入账号: dev@example.com (" + id + ")\n");
    Store s = Store::load(codex());
    ASSERT_EQ(s.accounts.size(), 1u);
    // The account_id stored in auth.json wins over the claim's acc-claim and goes into the id.
    EXPECT_EQ(s.accounts[0].account_id, "acc-file");
    EXPECT_EQ(s.accounts[0].tokens, (Tokens{id_token, "at", "rt"}));
}

TEST_F(RegistryCommands, ImportIntoAnotherHomeWithSwitch)
{
    fs::path other = home() / "work";
    fs::create_directories(other);
    write_text(other / "auth.json",
               R"({"auth_mode":"apikey","OPENAI_API_KEY":" sk-w ","base_url":"https://w.example/v1/"})");
    // "~/work" is expanded against HOME, so it names other.
    output_of([&] { import_auth(context(), std::nullopt, fs::path("~/work"), true); });

    Store s = Store::load(codex());  // the store always lives in the default home
    ASSERT_EQ(s.accounts.size(), 1u);
    EXPECT_EQ(s.accounts[0].api_base_url, "https://w.example/v1");
    EXPECT_EQ(s.meta.current_account_id, s.accounts[0].id);
    // The key is trimmed and the base URL loses its trailing slash and moves into the store. The
    // target auth.json is rewritten with only key and mode, and that home gets a config.toml and a
    // backup folder; the default home gets no auth.json.
    EXPECT_EQ(read_text(other / "auth.json"), "{\n  \"OPENAI_API_KEY\": \"sk-w\",\n  \"auth_mode\": \"apikey\"\n}");
    EXPECT_TRUE(fs::exists(other / "config.toml"));
    EXPECT_TRUE(fs::exists(other / "ovik-backups"));
    EXPECT_FALSE(fs::exists(codex() / "auth.json"));
}

TEST_F(RegistryCommands, ImportFailures)
{
    fs::path file = home() / "in.json";
    struct Case {
        const char* json;
        const char* message;
    };
    // Three inputs, each failing with its own message as the outermost error: a blank key under an
    // API-key mode, a non-string key, and an id token that is not a JWT.
    const Case cases[] = {
        {R"({"auth_mode":"ApiKey","OPENAI_API_KEY":"  "})", "auth.json 缺少 OPENAI_API_KEY"},
        {R"({"OPENAI_API_KEY":42})", "auth.json 缺少 tokens 或 OPENAI_API_KEY"},
        {R"({"tokens":{"id_token":"bad","access_token":"a"}})", "JWT 格式无效"},
    };
    for (const Case& c : cases) {
        write_text(file, c.json);
        auto chain = error_of([&] { import_auth(context(), file, std::nullopt, false); });
        ASSERT_FALSE(chain.empty());
        EXPECT_EQ(chain[0], c.message) << c.json;
    }
    // Two base URL fields with different values: the chain has the parse failure outermost and one
    // cause beneath it.
    write_text(file, R"({"base_url":"a","apiBaseUrl":"b","OPENAI_API_KEY":"k"})");
    auto chain = error_of([&] { import_auth(context(), file, std::nullopt, false); });
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "解析 auth.json 失败: " + file.string());
    EXPECT_FALSE(fs::exists(codex() / "ovik.toml"));
}

TEST_F(RegistryCommands, OAuthLoginWritesAuthOnly)
{
    fs::create_directories(codex());
    write_text(codex() / "config.toml", "model_provider = \"ovik_api_0123456789ab\"\n");
    // Switching on OAuth login sets the current account and writes the tokens to auth.json.
    // config.toml stays byte for byte, its managed provider included.
    Account a = upsert_oauth_tokens(codex(), tokens_for(kTeamClaims), std::nullopt, true);
    EXPECT_EQ(a.email, "dev@example.com");
    Store s = Store::load(codex());
    EXPECT_EQ(s.meta.current_account_id, a.id);
    EXPECT_TRUE(codex::read_auth_file(codex() / "auth.json").tokens.has_value());
    EXPECT_EQ(read_text(codex() / "config.toml"), "model_provider = \"ovik_api_0123456789ab\"\n");
}

TEST_F(RegistryCommands, RemoveClearsCurrentAndBindings)
{
    output_of([&] {
        add_api_key(context(), "sk-a", std::nullopt, ApiKeyOptions{"a", {}, {}}, false);
        // Only the second add switches, so b becomes the current account.
        add_api_key(context(), "sk-b", std::nullopt, ApiKeyOptions{"b", {}, {}}, true);
    });
    Store s = Store::load(codex());
    std::string b = s.accounts[1].id;
    s.homes.push_back({"w", "/tmp/w", b});
    s.homes.push_back({"v", "/tmp/v", s.accounts[0].id});
    s.save(codex());

    // "B" finds the alias "b" ignoring case.
    EXPECT_EQ(output_of([&] { remove_account(context(), "B"); }), "已删除账号: " + b + "\n");
    Store after = Store::load(codex());
    ASSERT_EQ(after.accounts.size(), 1u);
    // Removing the current account clears it, and homes bound to it are unbound while other homes
    // keep their binding.
    EXPECT_FALSE(after.meta.current_account_id);
    EXPECT_FALSE(after.find_home("w")->bound_account_id);
    EXPECT_TRUE(after.find_home("v")->bound_account_id);
    EXPECT_TRUE(fs::exists(codex() / "auth.json"));  // Codex files are not touched

    auto chain = error_of([&] { remove_account(context(), "zzz"); });
    EXPECT_EQ(chain, std::vector<std::string>{"账号不存在: zzz"});
}
