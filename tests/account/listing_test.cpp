/*
 * Tests for account display: how usage replies become cached Quota figures, and how those figures
 * and accounts print as table cells, summaries, detail views and JSON. quota_cells reads one row
 * back out of print_accounts' table. The Listing tests call the formatting functions directly,
 * while ListingCommands runs the commands against a store saved in a private home.
 */
#include "account/listing.hpp"
#include "account/show.hpp"

#include "provider/quota.hpp"
#include "support/capture.hpp"
#include "support/private_home.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <sstream>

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

// The 5h and Week cells of the account's row in the table, without padding.
std::pair<std::string, std::string> quota_cells(const Account& account)
{
    Store store;
    store.accounts = {account};
    std::istringstream lines(output_of([&] { print_accounts(store, Format::Text); }));
    std::string line;
    for (int i = 0; i < 4; ++i) std::getline(lines, line);  // border, header, border, the row
    std::vector<std::string> cells;
    // Cells are the text between consecutive | characters; index 0 is the marker column, so 5 and
    // 6 are 5h and Week.
    for (size_t at = line.find('|'); at != std::string::npos;) {
        size_t next = line.find('|', at + 1);
        if (next == std::string::npos) break;
        std::string cell = line.substr(at + 2, next - at - 3);  // one space each side
        // Trims the padding; on an all-space cell npos plus one wraps to 0 and the cell becomes
        // empty.
        cell.erase(cell.find_last_not_of(' ') + 1);
        cells.push_back(cell);
        at = next;
    }
    return {cells.at(5), cells.at(6)};
}

}  // namespace

// Reply shapes the usage endpoint sends, from the reply to the cache, the
// table cells, the summary text and the JSON form.
TEST(Listing, QuotaWindowsByLength)
{
    // Lengths are 5 hours, 7 days and 2628000 seconds for the 30-day case. reset_after 7230 is
    // 2h00m30s and 277230 is 3d05h00m30s, so the cells read 2h00m and 3d05h, and 432030 reads
    // 5d00h.
    const std::string w5h = R"("limit_window_seconds":18000,"reset_after_seconds":7230})";
    const std::string w7d = R"("limit_window_seconds":604800,"reset_after_seconds":277230})";
    const std::string w30d = R"("limit_window_seconds":2628000,"reset_after_seconds":432030})";
    // Builds a window object from a used percent; left is 100 minus used, so 30 used shows 70%.
    auto window = [](int used, const std::string& rest) {
        return "{\"used_percent\":" + std::to_string(used) + "," + rest;
    };
    struct Case {
        std::string name;
        std::string rate_limit;  // the reply's rate_limit member
        int32_t five_hour_left;
        std::optional<int64_t> five_hour_window;
        int32_t weekly_left;
        std::optional<int64_t> weekly_window;
        std::string five_hour_cell, week_cell, summary;
    };
    const std::optional<int64_t> none;
    // Windows are placed by length: an 18000-second one takes the five-hour slot and longer ones
    // the weekly slot. When two long windows come, the one with less left binds: 30-day with 60
    // left beats 7-day with 80, but 7-day with 50 beats 30-day with 90. A further *_window object
    // with an integer percent and a length also counts, so monthly's 5 left takes the weekly slot.
    // One without a length, a non-object, or a fractional percent is ignored. An unfilled slot
    // reads 100% with no length and prints -.
    std::vector<Case> cases = {
        {"five-hour and weekly",
         "{\"primary_window\":" + window(30, w5h) + ",\"secondary_window\":" + window(55, w7d) + "}", 70, 18000, 45,
         604800, " 70% / 2h00m", " 45% / 3d05h", "5h=70%, weekly=45%"},
        {"weekly only, sent as primary", "{\"primary_window\":" + window(97, w7d) + ",\"secondary_window\":null}", 100,
         none, 3, 604800, "-", "  3% / 3d05h", "5h=-, weekly=3%"},
        {"30-day primary binds before 7-day secondary",
         "{\"primary_window\":" + window(40, w30d) + ",\"secondary_window\":" + window(20, w7d) + "}", 100, none, 60,
         2628000, "-", " 60% / 5d00h", "5h=-, weekly=60%"},
        {"7-day secondary binds before 30-day primary",
         "{\"primary_window\":" + window(10, w30d) + ",\"secondary_window\":" + window(50, w7d) + "}", 100, none, 50,
         604800, "-", " 50% / 3d05h", "5h=-, weekly=50%"},
        {"weekly only, sent as secondary", "{\"secondary_window\":" + window(10, w7d) + "}", 100, none, 90, 604800, "-",
         " 90% / 3d05h", "5h=-, weekly=90%"},
        {"five-hour only", "{\"primary_window\":" + window(100, w5h) + "}", 0, 18000, 100, none, "  0% / 2h00m", "-",
         "5h=0%, weekly=-"},
        {"lengths decide over places",
         "{\"primary_window\":" + window(20, w7d) + ",\"secondary_window\":" + window(60, w5h) + "}", 40, 18000, 80,
         604800, " 40% / 2h00m", " 80% / 3d05h", "5h=40%, weekly=80%"},
        {"no lengths: places decide",
         R"({"primary_window":{"used_percent":30,"reset_after_seconds":7230},"secondary_window":{"used_percent":55,"reset_after_seconds":277230}})",
         70, 18000, 45, 604800, " 70% / 2h00m", " 45% / 3d05h", "5h=70%, weekly=45%"},
        {"a further window counts; what is no window does not",
         "{\"primary_window\":" + window(10, w5h) + ",\"secondary_window\":" + window(20, w7d) +
             ",\"monthly_window\":" + window(95, w30d) +
             R"(,"unplaced_window":{"used_percent":99},"named_window":"x","odd_window":{"used_percent":1.5,"limit_window_seconds":18000}})",
         90, 18000, 5, 2628000, " 90% / 2h00m", "  5% / 5d00h", "5h=90%, weekly=5%"},
        {"no windows", "null", 100, none, 100, none, "-", "-", "5h=-, weekly=-"},
    };
    // A length that cannot be right is no length: the window keeps its place.
    for (const char* bad : {"0", "-604800", "604800.5", "\"604800\"", "true", "1000000000000", "18446744073709551615"})
        cases.push_back({std::string("bad length ") + bad,
                         "{\"primary_window\":{\"used_percent\":97,\"limit_window_seconds\":" + std::string(bad) +
                             ",\"reset_after_seconds\":7230},\"secondary_window\":" + window(10, w7d) + "}",
                         3, 18000, 90, 604800, "  3% / 2h00m", " 90% / 3d05h", "5h=3%, weekly=90%"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset_after values carry 30 spare seconds, so the printed 2h00m and 3d05h hold even
        // if the clock moves on between parsing and printing.
        int64_t now = clock::now_seconds();
        Account a = make("oauth_0123456789abcdef", AuthMode::OAuth, "a@x");
        a.quota = provider::parse_quota(provider::parse_usage_response(R"({"rate_limit":)" + c.rate_limit + "}"), now);
        const Quota& q = *a.quota;
        EXPECT_EQ(q.primary_remaining_percent, c.five_hour_left);
        EXPECT_EQ(q.primary_window_seconds, c.five_hour_window);
        EXPECT_EQ(q.secondary_remaining_percent, c.weekly_left);
        EXPECT_EQ(q.secondary_window_seconds, c.weekly_window);
        // A reset time is stored for a window exactly when that window was reported.
        EXPECT_EQ(q.primary_reset_time.has_value(), c.five_hour_window.has_value());
        EXPECT_EQ(q.secondary_reset_time.has_value(), c.weekly_window.has_value());
        // The cache keeps which windows were reported through both stored forms.
        AccountSyncState state{1, 1, {a}};
        EXPECT_EQ(sync_state_from_toml(sync_state_to_toml(state)), state);
        // The JSON is dumped to text and parsed back, so the round trip covers serialisation and
        // not only the object tree.
        EXPECT_EQ(sync_state_from_json(nlohmann::json::parse(sync_state_to_json(state).dump())), state);

        EXPECT_EQ(quota_cells(a), std::pair(c.five_hour_cell, c.week_cell));
        EXPECT_EQ(format_quota(a), c.summary);
        ojson j = quota_to_json(q);
        // An absent length must come out as null, so JSON tells not reported apart from any
        // number.
        EXPECT_EQ(j["primary_window_seconds"], json_or_null(c.five_hour_window));
        EXPECT_EQ(j["secondary_window_seconds"], json_or_null(c.weekly_window));
    }
}

TEST(Listing, ResetTimeTexts)
{
    struct Case {
        int64_t s;
        const char* primary;
        const char* week;
    };
    // Primary texts: zero or below is now; under an hour shows minutes only (59 s is 0m); under a
    // day shows hours with two-digit minutes; from a day on, days with unpadded hours and no
    // minutes. Week texts always show days and two-digit hours and read now at or below zero.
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
    // The percent is right-aligned to three characters; a reset already past reads now, and no
    // reset time reads -.
    EXPECT_EQ(format_quota_cell(40, 1000 + 90 * 60, format_reset_time, 1000), " 40% / 1h30m");
    EXPECT_EQ(format_quota_cell(100, 10, format_reset_time, 1000), "100% / now");
    EXPECT_EQ(format_quota_cell(7, std::nullopt, format_week_reset_time, 1000), "  7% / -");

    Account a;
    // With no quota the summary is -; with a quota both percents show even without reset times.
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
    // A reset 90 minutes and 30 seconds ahead prints 1h30m; weekly has no reset time, so its cell
    // is 5% / -.
    plus.quota = Quota{40, now + 90 * 60 + 30, 5, std::nullopt, now};
    Account reauth = make("legacyidwithoutunderscore", AuthMode::OAuth, "x@y.z");
    reauth.plan_type = "team";
    reauth.requires_reauth = true;
    Account current = make("apikey_aaaaaaaaaaaaaaaa", AuthMode::ApiKey, "ignored");
    // Four characters but 12 bytes in UTF-8; the row pads them with 24 spaces to the 28-wide Email
    // column, so padding counts characters, not bytes.
    current.alias = "中文别名";
    current.api_base_url = "https://proxy.example/v1";
    store.accounts = {api, plus, reauth, current};
    store.meta.current_account_id = current.id;

    std::string out = output_of([&] { print_accounts(store, Format::Text); });
    const char* border =
        "+---+------------------------+------------------------------+----------+--------+--------------+--------------"
        "+\n";
    // The current account comes first, and the other API key comes after both OAuth accounts. IDs
    // are cut to their prefix and six characters, or to 11 characters and … when there is no
    // underscore. The long email is cut to 27 characters and …. An API key without an alias shows
    // its base URL, the default one when none is set. An account needing a new login shows reauth
    // in place of its plan.
    std::string expected = std::string(border) +
                           "|   | ID                     | Email                        | Mode     | Plan   | 5h       "
                           "    | Week         |\n" +
                           border + "| * | apikey_aaaaaa          | 中文别名" + std::string(24, ' ') +
                           " | api_key  | -      | -            | -            |\n"
                           "|   | oauth_fedcba           | a-very-long-address-for-cut… | oauth    | plus   |  40% / "
                           "1h30m |   5% / -     |\n"
                           "|   | legacyidwit…           | x@y.z                        | oauth    | reauth | -        "
                           "    | -            |\n"
                           "|   | apikey_012345          | https://api.openai.com/v1    | api_key  | -      | -        "
                           "    | -            |\n" +
                           border;
    EXPECT_EQ(out, expected);
}

TEST(Listing, DetailedViewMasksTheKey)
{
    Account a = make("apikey_0123456789abcdef", AuthMode::ApiKey, "https://api.openai.com/v1");
    a.openai_api_key = "sk-123456";  // 9 characters
    a.api_provider_name = "Corp";
    std::string out = output_of([&] { print_account(a); });
    // A nine-character key shows its first three and last four characters; the eight-character key
    // below is not partly shown but printed as <stored>.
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
    EXPECT_NE(output_of([&] { print_account(a); }).find("openai_api_key: <stored>\n"), std::string::npos);

    Account o = make("oauth_0123456789abcdef", AuthMode::OAuth, "me@x.com");
    o.alias = "me";
    o.plan_type = "pro";
    o.account_id = "acc";
    std::string oauth_out = output_of([&] { print_account(o); });
    // For OAuth the alias replaces the email in the email line, and the API-only lines are left
    // out.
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
    EXPECT_EQ(output_of([&] { show_accounts(context(), Format::Text); }),
              "没有保存的账号。可使用 `ovik import auth` 导入。\n");
    EXPECT_EQ(output_of([&] { show_accounts(context(), Format::Json); }), "[]\n");
    EXPECT_EQ(output_of([&] { current_account(context(), Format::Text); }), "当前未设置账号。\n");
    // With no account set, JSON output still prints the text message rather than JSON.
    EXPECT_EQ(output_of([&] { current_account(context(), Format::Json); }), "当前未设置账号。\n");
}

// Secrets are null unless asked for; the stored members keep their names and
// order, and the masked key the text view shows comes last.
TEST_F(ListingCommands, JsonCarriesTheStoredKeysInOrderWithoutSecrets)
{
    Store store = Store::with_default_home(codex());
    Account a = make("oauth_0123456789abcdef", AuthMode::OAuth, "me@x.com");
    // Tokens are set so the JSON can be seen to null them out.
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
        "    \"id_token\": null,\n"
        "    \"access_token\": null,\n"
        "    \"refresh_token\": null\n"
        "  },\n"
        "  \"openai_api_key\": null,\n"
        "  \"api_base_url\": null,\n"
        "  \"quota\": null,\n"
        "  \"fingerprint_id\": null,\n"
        "  \"created_at\": 1,\n"
        "  \"updated_at\": 2,\n"
        "  \"last_used_at\": 3,\n"
        "  \"requires_reauth\": false,\n"
        "  \"openai_api_key_masked\": null\n"
        "}";
    // The query me@ finds the account by its email, and current_account prints the same object.
    EXPECT_EQ(output_of([&] { show_account(context(), "me@", Format::Json); }), expected + "\n");
    EXPECT_EQ(output_of([&] { current_account(context(), Format::Json); }), expected + "\n");

    // Builds the expected array form by indenting each line of the single object by two spaces;
    // the last line, which has no newline, is kept whole.
    std::string indented;
    for (size_t start = 0; start < expected.size();) {
        size_t end = expected.find('\n', start);
        std::string line = expected.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
        indented += "  " + line;
        start = end == std::string::npos ? expected.size() : end + 1;
    }
    EXPECT_EQ(output_of([&] { show_accounts(context(), Format::Json); }), "[\n" + indented + "\n]\n");

    // --show-secrets: the stored form, tokens in full.
    std::string full = output_of([&] { show_account(context(), "me@", Format::JsonWithSecrets); });
    // With secrets the output is exactly the stored account's account_to_json, pretty-printed.
    EXPECT_EQ(full, pretty_json(account_to_json(a)) + "\n");
    EXPECT_NE(full.find("\"id_token\": \"i\""), std::string::npos);

    EXPECT_EQ(error_of([&] { show_account(context(), "nobody", Format::Text); }),
              std::vector<std::string>{"账号不存在: nobody"});
}

TEST_F(ListingCommands, DanglingCurrentAccount)
{
    Store store = Store::with_default_home(codex());
    // current_account_id names an id that no account has, and current_account must report it as an
    // error.
    store.meta.current_account_id = "oauth_gone";
    store.save(codex());
    EXPECT_EQ(error_of([&] { current_account(context(), Format::Text); }),
              std::vector<std::string>{"current_account_id 指向不存在的账号: oauth_gone"});
}
