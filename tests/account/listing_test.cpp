#include "account/listing.hpp"

#include "support/capture.hpp"
#include "support/private_home.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

using namespace ovik;
using namespace ovik::account;
using ovik::test::error_of;
using ovik::test::output_of;

namespace {

Account make(std::string id, AuthMode mode, std::string email)
{
    Account a;
    a.id = std::move(id);
    a.auth_mode = mode;
    a.email = std::move(email);
    return a;
}

}  // namespace

TEST(Listing, ResetTimeTexts)
{
    struct Case { int64_t s; const char* primary; const char* week; };
    const Case cases[] = {
        {-5, "now", "now"},
        {0, "now", "now"},
        {59, "0m", "0d00h"},
        {3599, "59m", "0d00h"},
        {3600, "1h00m", "0d01h"},
        {2 * 3600 + 5 * 60, "2h05m", "0d02h"},
        {5 * 3600, "5h00m", "0d05h"},
        {86399, "23h59m", "0d23h"},
        {86400 + 3 * 3600 + 59, "1d3h", "1d03h"},
        {3 * 86400 + 7 * 3600, "3d7h", "3d07h"},
        {12 * 86400, "12d0h", "12d00h"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_reset_time(1000 + c.s, 1000), c.primary) << c.s;
        EXPECT_EQ(format_week_reset_time(1000 + c.s, 1000), c.week) << c.s;
    }
    EXPECT_EQ(format_quota_cell(40, 1000 + 90 * 60, format_reset_time, 1000), " 40% / 1h30m");
    EXPECT_EQ(format_quota_cell(100, 10, format_reset_time, 1000), "100% / now");
    EXPECT_EQ(format_quota_cell(7, std::nullopt, format_week_reset_time, 1000), "  7% / -");

    Account a;
    EXPECT_EQ(format_quota(a), "-");
    a.quota = Quota{12, std::nullopt, 80, std::nullopt, 0};
    EXPECT_EQ(format_quota(a), "5h=12%, weekly=80%");
}

TEST(Listing, TableOrderCellsAndPadding)
{
    int64_t now = clock::now_seconds();
    Store store;
    Account api = make("apikey_0123456789abcdef", AuthMode::ApiKey, "ignored");
    Account plus = make("oauth_fedcba9876543210", AuthMode::OAuth, "a-very-long-address-for-cut@example.com");
    plus.plan_type = "plus";
    plus.quota = Quota{40, now + 90 * 60 + 30, 5, std::nullopt, now};
    Account reauth = make("legacyidwithoutunderscore", AuthMode::OAuth, "x@y.z");
    reauth.plan_type = "team";
    reauth.requires_reauth = true;
    Account current = make("apikey_aaaaaaaaaaaaaaaa", AuthMode::ApiKey, "ignored");
    current.alias = "中文别名";
    current.api_base_url = "https://proxy.example/v1";
    store.accounts = {api, plus, reauth, current};
    store.meta.current_account_id = current.id;

    std::string out = output_of([&] { print_accounts(store, false); });
    const char* border =
        "+---+------------------------+------------------------------+----------+--------+--------------+--------------+\n";
    std::string expected = std::string(border) +
        "|   | ID                     | Email                        | Mode     | Plan   | 5h           | Week         |\n" +
        border +
        "| * | apikey_aaaaaa          | 中文别名" + std::string(24, ' ') + " | api_key  | -      | -            | -            |\n"
        "|   | oauth_fedcba           | a-very-long-address-for-cut… | oauth    | plus   |  40% / 1h30m |   5% / -     |\n"
        "|   | legacyidwit…           | x@y.z                        | oauth    | reauth | -            | -            |\n"
        "|   | apikey_012345          | https://api.openai.com/v1    | api_key  | -      | -            | -            |\n" +
        border;
    EXPECT_EQ(out, expected);
}

TEST(Listing, DetailedViewMasksTheKey)
{
    Account a = make("apikey_0123456789abcdef", AuthMode::ApiKey, "https://api.openai.com/v1");
    a.openai_api_key = "sk-123456";  // 9 characters
    a.api_provider_name = "Corp";
    std::string out = output_of([&] { print_account(a); });
    EXPECT_EQ(out,
              "id: apikey_0123456789abcdef\n"
              "alias: -\n"
              "email: https://api.openai.com/v1\n"
              "auth_mode: api_key\n"
              "model: -\n"
              "reasoning_effort: -\n"
              "plan_type: -\n"
              "account_id: -\n"
              "organization_id: -\n"
              "api_base_url: https://api.openai.com/v1\n"
              "api_provider_name: Corp\n"
              "openai_api_key: sk-...3456\n"
              "requires_reauth: false\n");

    a.openai_api_key = "12345678";
    EXPECT_NE(output_of([&] { print_account(a); }).find("openai_api_key: <stored>\n"),
              std::string::npos);

    Account o = make("oauth_0123456789abcdef", AuthMode::OAuth, "me@x.com");
    o.alias = "me";
    o.plan_type = "pro";
    o.account_id = "acc";
    std::string oauth_out = output_of([&] { print_account(o); });
    EXPECT_EQ(oauth_out,
              "id: oauth_0123456789abcdef\n"
              "alias: me\n"
              "email: me\n"
              "auth_mode: oauth\n"
              "model: -\n"
              "reasoning_effort: -\n"
              "plan_type: pro\n"
              "account_id: acc\n"
              "organization_id: -\n"
              "requires_reauth: false\n");
}

class ListingCommands : public ovik::test::PrivateHome {};

TEST_F(ListingCommands, EmptyStore)
{
    EXPECT_EQ(output_of([] { show_accounts(false); }), "没有保存的账号。可使用 `ovik import auth` 导入。\n");
    EXPECT_EQ(output_of([] { show_accounts(true); }), "[]\n");
    EXPECT_EQ(output_of([] { current_account(false); }), "当前未设置账号。\n");
    EXPECT_EQ(output_of([] { current_account(true); }), "当前未设置账号。\n");
}

TEST_F(ListingCommands, JsonCarriesAllNineteenKeysInOrder)
{
    Store store = Store::with_default_home(codex());
    Account a = make("oauth_0123456789abcdef", AuthMode::OAuth, "me@x.com");
    a.tokens = Tokens{"i", "a", std::nullopt};
    a.created_at = 1;
    a.updated_at = 2;
    a.last_used_at = 3;
    store.accounts.push_back(a);
    store.meta.current_account_id = a.id;
    store.save(codex());

    std::string expected =
        "{\n"
        "  \"id\": \"oauth_0123456789abcdef\",\n"
        "  \"email\": \"me@x.com\",\n"
        "  \"auth_mode\": \"oauth\",\n"
        "  \"alias\": null,\n"
        "  \"model\": null,\n"
        "  \"reasoning_effort\": null,\n"
        "  \"api_provider_name\": null,\n"
        "  \"plan_type\": null,\n"
        "  \"account_id\": null,\n"
        "  \"organization_id\": null,\n"
        "  \"tokens\": {\n"
        "    \"id_token\": \"i\",\n"
        "    \"access_token\": \"a\",\n"
        "    \"refresh_token\": null\n"
        "  },\n"
        "  \"openai_api_key\": null,\n"
        "  \"api_base_url\": null,\n"
        "  \"quota\": null,\n"
        "  \"fingerprint_id\": null,\n"
        "  \"created_at\": 1,\n"
        "  \"updated_at\": 2,\n"
        "  \"last_used_at\": 3,\n"
        "  \"requires_reauth\": false\n"
        "}";
    EXPECT_EQ(output_of([] { show_account("me@", true); }), expected + "\n");
    EXPECT_EQ(output_of([] { current_account(true); }), expected + "\n");

    std::string indented;
    for (size_t start = 0; start < expected.size();) {
        size_t end = expected.find('\n', start);
        std::string line = expected.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
        indented += "  " + line;
        start = end == std::string::npos ? expected.size() : end + 1;
    }
    EXPECT_EQ(output_of([] { show_accounts(true); }), "[\n" + indented + "\n]\n");

    EXPECT_EQ(error_of([] { show_account("nobody", false); }), std::vector<std::string>{"账号不存在: nobody"});
}

TEST_F(ListingCommands, DanglingCurrentAccount)
{
    Store store = Store::with_default_home(codex());
    store.meta.current_account_id = "oauth_gone";
    store.save(codex());
    EXPECT_EQ(error_of([] { current_account(false); }),
              std::vector<std::string>{"current_account_id 指向不存在的账号: oauth_gone"});
}
