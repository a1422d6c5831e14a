// Token refresh against the mock provider: when it happens, what a success
// writes into the account, and the marks a failure leaves.
#include "platform/socket.hpp"
#include "provider/token.hpp"
#include "support/errors.hpp"
#include "support/mock_provider.hpp"
#include "support/private_home.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

using namespace ovik;
using test::error_chain;
using test::make_jwt;

namespace {

constexpr const char* kClaim = "https://api.openai.com/auth";

// Builds a JWT whose exp claim lies the given number of seconds after now, so a negative value
// gives a token that has already expired; the cases below place tokens on either side of the
// refresh window with it.
std::string access_expiring_in(int64_t seconds)
{
    return make_jwt({{"exp", clock::now_seconds() + seconds}});
}

// Fills every optional field (plan, both ids, quota, timestamps of 1000) so each test can see
// which of them a refresh or a failure keeps, replaces or clears; passing std::nullopt as
// refresh_token gives an OAuth account that cannot be refreshed.
Account oauth_account(const std::string& id, const std::string& access_token,
                      std::optional<std::string> refresh_token = "refresh-old")
{
    Account a;
    a.id = id;
    a.email = id + "@example.com";
    a.auth_mode = AuthMode::OAuth;
    a.plan_type = "plus";
    a.account_id = "acc-old";
    a.organization_id = "org-old";
    // The ID token holds only the email and no auth claim, so the plan and ids set above are the
    // only source of those fields.
    a.tokens = Tokens{make_jwt({{"email", a.email}}), access_token, std::move(refresh_token)};
    a.quota = Quota{40, 1, 50, 2, 3};
    a.created_at = a.updated_at = a.last_used_at = 1000;
    return a;
}

// Each test gets its own mock provider, OVIK_AUTH_BASE_URL pointed at it for the test's lifetime,
// and an empty store.
class TokenRefresh : public testing::Test {
protected:
    test::MockProvider mock;
    // Declared after mock because members are initialized in declaration order, so the mock exists
    // before its URL is read.
    test::ScopedEnv base{"OVIK_AUTH_BASE_URL", mock.base_url()};
    Store store;

    // Returns a reference into store.accounts; a later push_back may reallocate the vector, so
    // each test uses the reference before it adds another account.
    Account& add(Account a)
    {
        store.accounts.push_back(std::move(a));
        return store.accounts.back();
    }
};

}  // namespace

// The cases trace the window: 299 and 300 seconds left refresh while 305 does not, so the cut lies
// between 300 and 305 seconds. An expired token refreshes, a token that cannot be decoded counts
// as expiring, and a decodable token without exp is left alone.
TEST_F(TokenRefresh, OnlyExpiringAccessTokensAreRefreshed)
{
    struct Case {
        std::string name;
        std::string access_token;
        bool refreshed;
    };
    const std::vector<Case> cases = {
        {"in-299s", access_expiring_in(299), true},  {"in-300s", access_expiring_in(300), true},
        {"in-305s", access_expiring_in(305), false}, {"expired", access_expiring_in(-60), true},
        {"undecodable", "not-a-jwt", true},          {"no-exp", make_jwt({{"sub", "x"}}), false},
    };
    // A single reply answers every refresh in the loop, four of them here.
    mock.set_token_reply({200, R"({"access_token":"fresh"})"});
    // All accounts go in before the loop, so each refresh works on a store that holds every case.
    for (const auto& c : cases) add(oauth_account(c.name, c.access_token));
    for (const auto& c : cases) {
        // Counting before and after each call gives only this case's requests to /oauth/token.
        size_t before = mock.count("/oauth/token");
        bool refreshed = provider::refresh_account_if_needed(store, c.name);
        EXPECT_EQ(refreshed, c.refreshed) << c.name;
        EXPECT_EQ(mock.count("/oauth/token") - before, c.refreshed ? 1u : 0u) << c.name;
        const Account* a = store.account_by_id(c.name);
        // An account that was not refreshed keeps its original access token, which never equals
        // "fresh".
        EXPECT_EQ(a->tokens->access_token == "fresh", c.refreshed) << c.name;
    }
}

TEST_F(TokenRefresh, ApiKeyAccountsAreNeverRefreshed)
{
    Account a;
    a.id = "apikey_1";
    a.email = "https://api.openai.com/v1";
    a.auth_mode = AuthMode::ApiKey;
    a.openai_api_key = "sk-1";
    add(a);
    EXPECT_FALSE(provider::refresh_account_if_needed(store, "apikey_1"));
    // "apikey" is a unique prefix of the stored id apikey_1 and resolves to that account, while
    // the message repeats the id as it was passed.
    EXPECT_EQ(error_chain([&] { provider::refresh_account(store, "apikey"); }),
              std::vector<std::string>{"API Key 账号不支持 token refresh: apikey"});
    // Neither the conditional nor the forced call reaches the provider.
    EXPECT_TRUE(mock.requests().empty());
}

TEST_F(TokenRefresh, SuccessReplacesTokensAndIdentity)
{
    Account& before = add(oauth_account("oauth_a", access_expiring_in(10)));
    // Marked beforehand so the test can see a success clear the mark.
    before.requires_reauth = true;
    // The new ID token has another email and, under the auth claim, plan team and account acc-new
    // but no organization id.
    std::string new_id = make_jwt(
        {{"email", "other@example.com"}, {kClaim, {{"chatgpt_plan_type", "team"}, {"account_id", "acc-new"}}}});
    mock.push_token_reply({200, nlohmann::json{{"id_token", new_id},
                                               {"access_token", "access-new"},
                                               {"refresh_token", "refresh-new"},
                                               {"expires_in", 3600}}
                                    .dump()});

    EXPECT_TRUE(provider::refresh_account_if_needed(store, "oauth_a"));
    const Account& a = store.accounts.front();
    // All three tokens come from the reply; expires_in is not kept among them.
    EXPECT_EQ(a.tokens, (Tokens{new_id, "access-new", "refresh-new"}));
    EXPECT_FALSE(a.requires_reauth);
    EXPECT_EQ(a.plan_type, "team");
    EXPECT_EQ(a.account_id, "acc-new");
    EXPECT_EQ(a.organization_id, std::nullopt);  // the claim has none
    EXPECT_EQ(a.email, "oauth_a@example.com");  // never taken from a refresh
    // A success keeps the quota, whereas a failure clears it, as the failure test below shows.
    EXPECT_TRUE(a.quota.has_value());
    // Five seconds of slack cover the time between the refresh and this check.
    EXPECT_GE(a.updated_at, clock::now_seconds() - 5);

    auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The request is a form-encoded refresh_token grant that carries the stored refresh token and
    // a fixed client id.
    EXPECT_EQ(reqs[0].body,
              "grant_type=refresh_token&refresh_token=refresh-old&client_id=app_EMoamEEZ73f0CkXaXp7hrann");
}

TEST_F(TokenRefresh, PartialRepliesKeepWhatTheyLack)
{
    // Only an access token: the stored ID token and refresh token stay.
    const Account& a = add(oauth_account("oauth_a", "x"));
    Tokens stored = *a.tokens;
    // A null id_token and a numeric refresh_token count as absent rather than as errors, so the
    // stored values stay.
    mock.push_token_reply({200, R"({"access_token":"access-new","id_token":null,"refresh_token":5})"});
    provider::refresh_account(store, "oauth_a");
    EXPECT_EQ(store.accounts[0].tokens, (Tokens{stored.id_token, "access-new", stored.refresh_token}));

    // A new ID token without the auth claim leaves plan and ids alone.
    std::string plain_id = make_jwt({{"email", "a@example.com"}});
    mock.push_token_reply({200, nlohmann::json{{"access_token", "access-3"}, {"id_token", plain_id}}.dump()});
    provider::refresh_account(store, "oauth_a");
    EXPECT_EQ(store.accounts[0].tokens->id_token, plain_id);
    EXPECT_EQ(store.accounts[0].plan_type, "plus");
    EXPECT_EQ(store.accounts[0].account_id, "acc-old");
    EXPECT_EQ(store.accounts[0].organization_id, "org-old");
}

TEST_F(TokenRefresh, FailuresMarkTheAccountAndKeepItsTokens)
{
    // The body holds a secret-looking field; the loop checks that no error message repeats it.
    const std::string body = R"({"error":"refresh_token_reused","token":"do-not-show"})";
    struct Case {
        test::MockReply reply;
        std::string message;
    };
    // The failures are an HTTP error (the message gives the status and only the body's length), a
    // body that is not JSON, truncated JSON whose partial text holds the secret, and JSON without
    // access_token.
    const std::vector<Case> cases = {
        {{401, body}, "Token 刷新失败: status=401 Unauthorized, body_len=" + std::to_string(body.size())},
        {{200, "<html>"}, "解析 Token 刷新响应失败"},
        {{200, R"({"access_token":"do-not-show)"}, "解析 Token 刷新响应失败"},
        {{200, R"({"id_token":"i"})"}, "Token 刷新响应缺少 access_token"},
    };
    for (const auto& c : cases) {
        // Cleared each round, so every case starts from a fresh, unmarked account and the
        // reference from add stays valid.
        store.accounts.clear();
        // A token expiring in 0 seconds lies inside the window, so the conditional refresh does
        // make the request.
        add(oauth_account("oauth_a", access_expiring_in(0)));
        Tokens stored = *store.accounts[0].tokens;
        mock.push_token_reply(c.reply);
        auto chain = error_chain([&] { provider::refresh_account_if_needed(store, "oauth_a"); });
        ASSERT_FALSE(chain.empty());
        EXPECT_EQ(chain.front(), c.message);
        for (const auto& m : chain) EXPECT_EQ(m.find("do-not-show"), std::string::npos);

        const Account& a = store.accounts[0];
        EXPECT_TRUE(a.requires_reauth);
        EXPECT_EQ(a.tokens, stored);
        // A failure clears plan, ids and quota but keeps the tokens, so the refresh token can be
        // tried again.
        EXPECT_FALSE(a.plan_type || a.account_id || a.organization_id || a.quota) << c.message;
        EXPECT_GE(a.updated_at, clock::now_seconds() - 5);
    }

    // The kept refresh token is tried again later, and a success clears the mark.
    mock.push_token_reply({200, R"({"access_token":"recovered"})"});
    EXPECT_TRUE(provider::refresh_account_if_needed(store, "oauth_a"));
    EXPECT_FALSE(store.accounts[0].requires_reauth);
}

TEST_F(TokenRefresh, AnUnreachableProviderMarksToo)
{
    uint16_t port;
    {
        // Port 0 gets a free port from the system, and the listener closes at the end of the
        // block, so nothing listens on that port afterwards.
        platform::LoopbackListener l(0);
        port = l.port();
    }
    test::ScopedEnv gone("OVIK_AUTH_BASE_URL", "http://127.0.0.1:" + std::to_string(port));
    add(oauth_account("oauth_a", "x"));
    auto chain = error_chain([&] { provider::refresh_account(store, "oauth_a"); });
    // The chain holds at least the generic request failure and the connection error beneath it.
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain.front(), "Token 刷新请求失败");
    EXPECT_TRUE(store.accounts[0].requires_reauth);
}

TEST_F(TokenRefresh, ChecksThatChangeNothing)
{
    // This account has tokens but no refresh token.
    add(oauth_account("oauth_norefresh", "x", std::nullopt));
    Account no_tokens = oauth_account("oauth_notokens", "x");
    no_tokens.tokens.reset();
    add(no_tokens);
    // A copy of the whole store, compared at the end to show that none of these errors writes
    // anything, not even the reauth mark.
    Store before = store;

    // "oauth_nor" resolves by prefix to oauth_norefresh, and the message repeats the id as it was
    // passed.
    EXPECT_EQ(error_chain([&] { provider::refresh_account_if_needed(store, "oauth_nor"); }),
              std::vector<std::string>{"OAuth 账号缺少 refresh_token，需要重新登录: oauth_nor"});
    EXPECT_EQ(error_chain([&] { provider::refresh_account_if_needed(store, "oauth_notokens"); }),
              std::vector<std::string>{"OAuth 账号缺少 tokens: oauth_notokens"});
    // The forced refresh checks for tokens just as the conditional one does.
    EXPECT_EQ(error_chain([&] { provider::refresh_account(store, "oauth_notokens"); }),
              std::vector<std::string>{"OAuth 账号缺少 tokens: oauth_notokens"});
    EXPECT_EQ(error_chain([&] { provider::refresh_account_if_needed(store, "nobody"); }),
              std::vector<std::string>{"账号不存在: nobody"});
    EXPECT_EQ(store, before);
    // None of these checks reaches the provider.
    EXPECT_TRUE(mock.requests().empty());
}
