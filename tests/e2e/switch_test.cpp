// `ovik switch ACCOUNT` run as users run it: the Codex files and the store are
// written once on success, untouched on failure.
#include "account/registry.hpp"
#include "store/paths.hpp"
#include "store/store.hpp"
#include "support/e2e.hpp"
#include "support/mock_provider.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace ovik;
using test::make_jwt;
using test::read_text;
using test::RunResult;
using test::Sandbox;

namespace {

// Builds a JWT with make_jwt whose exp is the current time plus `seconds`. The salt goes into jti,
// so two tokens with the same expiry still differ.
std::string access_expiring_in(int64_t seconds, const std::string& salt = "")
{
    return make_jwt({{"exp", clock::now_seconds() + seconds}, {"jti", salt}});
}

// The id token carries the email and an auth claim with account_id "acc-" + email. The refresh
// token is "refresh-" + email. Later checks compare against these derived values.
Account oauth(const std::string& email, const std::string& access_token)
{
    Tokens t{
        make_jwt({{"email", email},
                  {"https://api.openai.com/auth", {{"account_id", "acc-" + email}, {"chatgpt_plan_type", "plus"}}}}),
        access_token, "refresh-" + email};
    return account::oauth_account(t, std::nullopt);
}

// Counts the entries in home/ovik-backups. A missing folder sets ec, and the loop then counts 0
// instead of throwing.
size_t backups(const fs::path& home)
{
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(home / "ovik-backups", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
}

// Alice and Bob have access tokens valid for an hour, and a mock token endpoint stands in for
// refreshes.
class SwitchE2e : public testing::Test {
protected:
    Sandbox sb;
    test::MockProvider mock;
    Account a = oauth("alice@example.com", access_expiring_in(3600));
    Account b = oauth("bob@example.com", access_expiring_in(3600));

    // The URL is set before any run, so every token refresh the binary attempts reaches the mock.
    void SetUp() override { sb.env["OVIK_AUTH_BASE_URL"] = mock.base_url(); }
    void save(const std::vector<Account>& accounts)
    {
        // The store is saved in the default Codex home with exactly the given accounts.
        Store store = Store::with_default_home(sb.codex_home());
        store.accounts = accounts;
        store.save(sb.codex_home());
    }
    Store load() const { return Store::load(sb.codex_home()); }
    // Parses the auth.json of the given Codex home.
    nlohmann::json auth(const fs::path& home) const { return nlohmann::json::parse(read_text(home / "auth.json")); }
};

}  // namespace

TEST_F(SwitchE2e, SwitchesWithOptions)
{
    save({a, b});
    // "bob" is a partial reference that resolves to Bob's account id.
    RunResult r = sb.run({"switch", "bob", "--model", "gpt-x", "--reasoning-effort", "high", "--apply-fingerprint"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "已切换 Codex 账号: " + b.id + "\n");
    // --apply-fingerprint is accepted, but only a notice on stderr results.
    EXPECT_EQ(r.err, "提示: M1 尚未实现设备指纹应用，已忽略 --apply-fingerprint。\n");

    auto file = auth(sb.codex_home());
    EXPECT_EQ(file["tokens"]["access_token"], b.tokens->access_token);
    EXPECT_EQ(file["tokens"]["account_id"], "acc-bob@example.com");
    std::string config = read_text(sb.codex_home() / "config.toml");
    EXPECT_NE(config.find("model = \"gpt-x\""), std::string::npos) << config;
    EXPECT_NE(config.find("model_reasoning_effort = \"high\""), std::string::npos) << config;
    Store store = load();
    EXPECT_EQ(store.meta.current_account_id, b.id);
    EXPECT_EQ(store.account_by_id(b.id)->model, "gpt-x");
    EXPECT_EQ(backups(sb.codex_home()), 1u);  // the ovik.toml written by the test

    // The model stays on the account and is written on the next switch too.
    fs::remove(sb.codex_home() / "config.toml");
    // The model is not given on this switch and still reaches config.toml from the account.
    ASSERT_EQ(sb.run({"switch", b.id, "--effort", " "}).status, 0);
    EXPECT_NE(read_text(sb.codex_home() / "config.toml").find("model = \"gpt-x\""), std::string::npos);
}

TEST_F(SwitchE2e, AnotherCodexHomeKeepsTheStoreInTheDefaultOne)
{
    save({a, b});
    // With --codex-home the auth.json is written into ~/work, while the store and its current
    // account stay in the default home.
    RunResult r = sb.run({"switch", "alice@example.com", "--codex-home", "~/work"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(auth(sb.home() / "work")["tokens"]["access_token"], a.tokens->access_token);
    EXPECT_FALSE(fs::exists(sb.codex_home() / "auth.json"));
    EXPECT_FALSE(fs::exists(sb.home() / "work" / "ovik.toml"));
    EXPECT_EQ(load().meta.current_account_id, a.id);
}

TEST_F(SwitchE2e, FailuresWriteNoCodexFile)
{
    // Carol's access token expires in 60 seconds. Switching to her goes through a refresh, which
    // the next reply of the mock answers.
    Account expiring = oauth("carol@example.com", access_expiring_in(60));
    save({a, b, expiring});
    // A first successful switch creates the auth.json that every failing case must leave as it is.
    ASSERT_EQ(sb.run({"switch", a.id}).status, 0);
    const std::string auth_before = read_text(sb.codex_home() / "auth.json");
    std::string store_before = read_text(sb.codex_home() / "ovik.toml");
    size_t backups_before = backups(sb.codex_home());
    const std::string body = R"({"error":"refresh_token_expired"})";
    // The mock's next token reply is a 401 with this body. Only the first case triggers a refresh.
    mock.push_token_reply({401, body});

    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // The expected refresh error reports the body length but not the body.
    const std::vector<Case> cases = {
        {{"switch", "carol"},
         "Error: Token 刷新失败: status=401 Unauthorized, body_len=" + std::to_string(body.size()) + "\n"},
        {{"switch", "bob", "--name", "Proxy"}, "Error: --name 仅支持 API Key 账号\n"},
        {{"switch", "nobody"}, "Error: 账号不存在: nobody\n"},
    };
    for (const auto& c : cases) {
        RunResult r = sb.run(c.args);
        EXPECT_EQ(r.status, 1) << c.error;
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_text(sb.codex_home() / "auth.json"), auth_before) << c.error;
        // The first case writes the store on purpose, so the store text and the backup count are
        // read again. The remaining cases must leave both unchanged.
        if (&c == &cases.front()) {
            // The refused refresh token is marked so that it is not sent again.
            EXPECT_TRUE(load().account_by_id(expiring.id)->requires_reauth);
            store_before = read_text(sb.codex_home() / "ovik.toml");
            backups_before = backups(sb.codex_home());
            continue;
        }
        EXPECT_EQ(read_text(sb.codex_home() / "ovik.toml"), store_before) << c.error;
        EXPECT_EQ(backups(sb.codex_home()), backups_before) << c.error;
    }
    // An ambiguous reference lists the candidates.
    RunResult r = sb.run({"switch", "oauth_"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: 账号匹配不唯一: oauth_。请使用完整账号 ID。匹配项: ", 0), 0u) << r.err;
}

TEST_F(SwitchE2e, RefreshedTokensReachAuthAndStore)
{
    Account expiring = oauth("carol@example.com", access_expiring_in(60));
    save({expiring});
    // The salt keeps this token distinct from every other token in the test.
    std::string fresh = access_expiring_in(7200, "fresh");
    // The mock answers the refresh with a new access token and a new refresh token.
    mock.push_token_reply({200, nlohmann::json{{"access_token", fresh}, {"refresh_token", "refresh-new"}}.dump()});
    RunResult r = sb.run({"switch", "carol"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(auth(sb.codex_home())["tokens"]["access_token"], fresh);
    EXPECT_EQ(load().account_by_id(expiring.id)->tokens->refresh_token, "refresh-new");
    // Exactly one refresh request is made, and it carries the refresh token held in the store.
    ASSERT_EQ(mock.requests().size(), 1u);
    EXPECT_EQ(mock.requests()[0].form.at("refresh_token"), "refresh-carol@example.com");
}

TEST_F(SwitchE2e, TokensRotatedByCodexAreKept)
{
    save({a, b});
    ASSERT_EQ(sb.run({"switch", "alice"}).status, 0);
    // Codex refreshes Alice's token on its own and rewrites auth.json.
    auto file = auth(sb.codex_home());
    // This token lives ten days, so the later switch back to Alice needs no refresh.
    std::string rotated = access_expiring_in(864000, "rotated");
    file["tokens"]["access_token"] = rotated;
    file["tokens"]["refresh_token"] = "refresh-rotated";
    test::write_text(sb.codex_home() / "auth.json", file.dump(2));

    // Before switching away from Alice, the tokens rotated in auth.json are copied into her stored
    // account, and a notice naming the file and the account is printed.
    RunResult r = sb.run({"switch", "bob"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "提示: 已从 " + path_to_string(sb.codex_home() / "auth.json") + " 同步账号 " + a.id + " 的最新 token\n");
    // Switching back to Alice writes the rotated tokens into auth.json.
    ASSERT_EQ(sb.run({"switch", "alice"}).status, 0);
    EXPECT_EQ(auth(sb.codex_home())["tokens"]["refresh_token"], "refresh-rotated");
    EXPECT_EQ(load().account_by_id(a.id)->tokens->access_token, rotated);
}
