// Commands that refresh quota first take the tokens Codex rotated into the
// auth.json of every known home: refreshing with the stale stored refresh
// token would be refused as reused and may cost the login.
#include "account/registry.hpp"
#include "provider/quota_support.hpp"
#include "store/paths.hpp"
#include "support/e2e.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

using namespace ovik;
using namespace ovik::test;

namespace {

Account account_with(const std::string& email, const std::string& access, const std::string& refresh)
{
    return account::oauth_account(Tokens{make_jwt({{"email", email}}), access, refresh}, std::nullopt);
}

TEST(TokenSyncBeforeRefresh, RotatedTokensInKnownHomesAreTakenBeforeTheQuotaRefresh)
{
    // a: stored access token expired, the default home holds a newer set.
    // b: stored quota fresh (list skips it), a named home holds a newer set.
    const std::string a_new = access_token("a-new");
    const std::string b_new = make_jwt({{"sub", "b-new"}, {"exp", 4102444800 + 3600}});
    Account a = account_with("a@example.com", access_token("a-old", true), "refresh-a-stale");
    Account b = account_with("b@example.com", access_token("b-old"), "refresh-b-stale");
    b.quota = Quota{80, std::nullopt, 80, std::nullopt, clock::now_seconds()};

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, {"account", "list"}, {}, {"quota"}, {"switch"}, {"switch", "--auto"}}) {
        std::string name = args.empty() ? "ovik" : args[0] + (args.size() > 1 ? " " + args[1] : "");
        MockProvider mock;  // no token reply: a refresh would fail with 500
        mock.set_usage_reply(a_new, {200, usage_body(10, 20)});
        mock.set_usage_reply(b_new, {200, usage_body(30, 40)});
        Sandbox sb;
        sb.env["OVIK_AUTH_BASE_URL"] = mock.base_url();
        sb.env["OVIK_CHATGPT_BASE_URL"] = mock.base_url();
        Store store = Store::with_default_home(sb.codex_home());
        store.accounts = {a, b};
        store.homes.push_back({"work", "~/work", b.id});
        store.save(sb.codex_home());

        Account a_rotated = a, b_rotated = b;
        a_rotated.tokens = Tokens{a.tokens->id_token, a_new, "refresh-a-rotated"};
        b_rotated.tokens = Tokens{b.tokens->id_token, b_new, "refresh-b-rotated"};
        account::write_account_into_home(sb.codex_home(), a_rotated);
        account::write_account_into_home(sb.home() / "work", b_rotated);

        auto r = sb.run(args);
        EXPECT_EQ(r.status, 0) << name << "\n" << r.out << r.err;
        EXPECT_EQ(mock.count("/oauth/token"), 0u) << name;
        EXPECT_NE(r.err.find(fmt::format("提示: 已从 {} 同步账号 {} 的最新 token\n",
                                         path_to_string(sb.codex_home() / "auth.json"), a.id)),
                  std::string::npos)
            << name << "\n"
            << r.err;
        EXPECT_NE(r.err.find(fmt::format("提示: 已从 {} 同步账号 {} 的最新 token\n",
                                         path_to_string(sb.home() / "work" / "auth.json"), b.id)),
                  std::string::npos)
            << name << "\n"
            << r.err;

        Store after = Store::load(sb.codex_home());
        EXPECT_EQ(after.account_by_id(a.id)->tokens->refresh_token, "refresh-a-rotated") << name;
        EXPECT_EQ(after.account_by_id(a.id)->tokens->access_token, a_new) << name;
        EXPECT_EQ(after.account_by_id(b.id)->tokens->refresh_token, "refresh-b-rotated") << name;
        EXPECT_EQ(after.account_by_id(b.id)->tokens->access_token, b_new) << name;
    }
}

}  // namespace
