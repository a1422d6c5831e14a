// The quota at a glance, as users run it: bars and colours on a terminal (a
// pseudo-terminal here), the live view, the picker, `switch -`, and the
// history recorded by every fetch with its chart, JSON and SVG.
#include "provider/quota_support.hpp"
#include "support/e2e.hpp"
#include "support/terminal.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using namespace ovik;
using namespace ovik::test;

namespace {

constexpr const char* kUsage = "/backend-api/wham/usage";
constexpr int64_t kT0 = 1'900'000'000;  // the tokens are valid until 2100

void prepare(Sandbox& sb, const MockProvider& mock, const std::vector<Account>& accounts,
             std::optional<std::string> current = std::nullopt)
{
    sb.env["OVIK_AUTH_BASE_URL"] = mock.base_url();
    sb.env["OVIK_CHATGPT_BASE_URL"] = mock.base_url();
    Store store = Store::with_default_home(sb.codex_home());
    store.accounts = accounts;
    store.meta.current_account_id = current;
    store.save(sb.codex_home());
}

// A usage reply whose weekly window resets at a fixed time.
std::string weekly_body(int five_hour_used, int week_used, int64_t week_reset_at)
{
    return nlohmann::json{
        {"plan_type", "plus"},
        {"rate_limit",
         {{"primary_window", {{"used_percent", five_hour_used}, {"limit_window_seconds", 18000}}},
          {"secondary_window",
           {{"used_percent", week_used}, {"limit_window_seconds", 604800}, {"reset_at", week_reset_at}}}}}}
        .dump();
}

std::vector<Account> two_accounts()
{
    Account a = oauth("oauth_a", "a@example.com", access_token("a"));
    Account b = oauth("oauth_b", "b@example.com", access_token("b"));
    b.alias = "工作账号";
    return {a, b};
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(QuotaLookE2e, SwitchDashGoesBackToThePreviousAccount)
{
    MockProvider mock;
    Sandbox sb;
    prepare(sb, mock, two_accounts());

    auto none = sb.run({"switch", "-"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "Error: 没有上一个账号\n");

    ASSERT_EQ(sb.run({"switch", "oauth_a"}).status, 0);
    ASSERT_EQ(sb.run({"switch", "oauth_b"}).status, 0);
    for (const char* expected : {"oauth_a", "oauth_b", "oauth_a"}) {
        auto back = sb.run({"switch", "-"});
        EXPECT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(back.out, std::string("已切换 Codex 账号: ") + expected + "\n");
        EXPECT_EQ(Store::load(sb.codex_home()).meta.current_account_id, expected);
    }
    EXPECT_NE(read_text(sb.codex_home() / "auth.json").find(access_token("a")), std::string::npos);

    // The previous account removed: there is nothing to go back to.
    ASSERT_EQ(sb.run({"remove", "oauth_b"}).status, 0);
    EXPECT_EQ(sb.run({"switch", "-"}).err, "Error: 没有上一个账号\n");
}

// The same `quota` on a terminal draws bars coloured by level and keeps the
// wide alias in line; NO_COLOR and --color never keep the bars without colour.
TEST(QuotaLookE2e, BarsAndColoursOnATerminalOnly)
{
    MockProvider mock;
    mock.set_usage_reply(access_token("a"), {200, usage_body(10, 85)});
    mock.set_usage_reply(access_token("b"), {200, usage_body(60, 30)});
    Sandbox sb;
    prepare(sb, mock, two_accounts(), "oauth_b");

    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> no_color;
        bool colour;
    };
    const Case cases[] = {
        {{"quota"}, std::nullopt, true},
        {{"quota"}, "1", false},
        {{"quota", "--color", "never"}, std::nullopt, false},
        {{"quota", "--color", "always"}, "1", true},
    };
    for (const Case& c : cases) {
        sb.env["NO_COLOR"] = c.no_color;
        TerminalRun run = run_on_terminal(sb, c.args, {});
        EXPECT_EQ(run.status, 0) << run.screen;
        // a: 90% left in five hours (plenty), 15% in the week (nearly empty); b: 40% and 70%.
        EXPECT_NE(run.screen.find("███████▎  90%"), std::string::npos) << run.screen;
        EXPECT_NE(run.screen.find("█▎░░░░░░  15%"), std::string::npos) << run.screen;
        EXPECT_EQ(run.screen.find("\x1b[32m███████▎  90%") != std::string::npos, c.colour) << run.screen;
        EXPECT_EQ(run.screen.find("\x1b[31m█▎░░░░░░  15%") != std::string::npos, c.colour) << run.screen;
        EXPECT_EQ(run.screen.find("\x1b[33m███▎░░░░  40%") != std::string::npos, c.colour) << run.screen;
        // The progress line erases itself with escapes; colours are the only SGR codes.
        EXPECT_EQ(run.screen.find("\x1b[3") != std::string::npos, c.colour) << run.screen;
    }
    sb.env["NO_COLOR"] = std::nullopt;

    // The account table fits an 80-column terminal: names give way, the quota cells do not.
    TerminalRun narrow = run_on_terminal(sb, {"list", "--color", "never"}, {}, {80, 24});
    EXPECT_EQ(narrow.status, 0) << narrow.screen;
    size_t lines = 0;
    for (size_t start = 0, end; (end = narrow.screen.find("\r\n", start)) != std::string::npos; start = end + 2) {
        std::string line = narrow.screen.substr(start, end - start);
        if (line.empty() || (line[0] != '|' && line[0] != '+')) continue;
        ++lines;
        EXPECT_LE(text::display_width(line), 80u) << line;
    }
    EXPECT_EQ(lines, 6u) << narrow.screen;
    EXPECT_NE(narrow.screen.find("| * | oauth"), std::string::npos) << narrow.screen;
    EXPECT_NE(narrow.screen.find("工作账号"), std::string::npos) << narrow.screen;
    EXPECT_NE(narrow.screen.find("| ██▊░  70% 3d00h |"), std::string::npos) << narrow.screen;

    // A pipe gets today's text.
    auto piped = sb.run({"quota"});
    EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);
    EXPECT_NE(piped.out.find("oauth_a                a@example.com                      plus         90%        15%"),
              std::string::npos)
        << piped.out;
}

// The picker: typing filters, Enter switches to the highlighted account, Esc
// changes nothing; bare `switch` opens it when the store's meta asks for it.
TEST(QuotaLookE2e, PickerFiltersSwitchesAndCancels)
{
    MockProvider mock;
    mock.set_usage_reply(access_token("a"), {200, usage_body(10, 20)});
    mock.set_usage_reply(access_token("b"), {200, usage_body(30, 40)});
    mock.set_usage_reply(access_token("c"), {200, usage_body(50, 60)});
    Sandbox sb;
    std::vector<Account> accounts = two_accounts();
    accounts.push_back(oauth("oauth_c", "carol@example.com", access_token("c")));
    prepare(sb, mock, accounts, "oauth_a");

    // "ca" leaves carol only.
    TerminalRun picked = run_on_terminal(sb, {"switch", "--pick"},
                                         {{"Esc 取消", "c"}, {"筛选: c", "a"}, {"筛选: ca", "\r"}});
    EXPECT_EQ(picked.status, 0) << picked.screen;
    EXPECT_NE(picked.screen.find("已切换 Codex 账号: oauth_c"), std::string::npos) << picked.screen;
    EXPECT_EQ(Store::load(sb.codex_home()).meta.current_account_id, "oauth_c");
    EXPECT_TRUE(picked.echo_after);
    EXPECT_NE(picked.screen.find("\x1b[?1049l"), std::string::npos);  // the shell's screen is back

    // Down twice from the current account (carol, listed first): b, by its alias.
    TerminalRun moved = run_on_terminal(sb, {"switch", "-p"}, {{"Esc 取消", "\x1b[B"}, {"工作账号", "\x1b[B\r"}});
    EXPECT_EQ(moved.status, 0) << moved.screen;
    EXPECT_EQ(Store::load(sb.codex_home()).meta.current_account_id, "oauth_b");

    std::string auth_before = read_text(sb.codex_home() / "auth.json");
    TerminalRun cancelled = run_on_terminal(sb, {"switch", "--pick"}, {{"Esc 取消", "z"}, {"筛选: z", "\x1b"}});
    EXPECT_EQ(cancelled.status, 0) << cancelled.screen;
    EXPECT_NE(cancelled.screen.find("已取消，未切换账号。"), std::string::npos) << cancelled.screen;
    EXPECT_NE(cancelled.screen.find("没有匹配的账号"), std::string::npos) << cancelled.screen;
    EXPECT_EQ(Store::load(sb.codex_home()).meta.current_account_id, "oauth_b");
    EXPECT_EQ(read_text(sb.codex_home() / "auth.json"), auth_before);
    EXPECT_TRUE(cancelled.echo_after);

    // Bare `switch` picks by itself until the meta asks for the picker.
    Store store = Store::load(sb.codex_home());
    store.meta.switch_picker = true;
    store.save(sb.codex_home());
    TerminalRun bare = run_on_terminal(sb, {"switch"}, {{"Esc 取消", "\x03"}});
    EXPECT_NE(bare.screen.find("已取消，未切换账号。"), std::string::npos) << bare.screen;
    auto piped = sb.run({"switch"});  // not a terminal: automatic choice as before
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(piped.out.find("自动选择账号: "), std::string::npos) << piped.out;
    auto not_terminal = sb.run({"switch", "--pick"});
    EXPECT_EQ(not_terminal.status, 1);
    EXPECT_EQ(not_terminal.err, "Error: --pick 需要在终端上运行\n");
}

// The live view: two refreshes (the first at start, the second asked for with
// `r`), then `q`; the terminal is left as it was.
TEST(QuotaLookE2e, LiveViewRefreshesUntilQ)
{
    MockProvider mock;
    mock.push_usage_reply(access_token("a"), {200, usage_body(10, 20)});
    mock.push_usage_reply(access_token("a"), {200, usage_body(70, 20)});
    mock.push_usage_reply(access_token("a"), {500, "down"});
    mock.set_usage_reply(access_token("b"), {200, usage_body(0, 0)});
    Sandbox sb;
    prepare(sb, mock, two_accounts());

    TerminalRun run = run_on_terminal(sb, {"quota", "--watch", "--color", "never"}, {{"更新于", "r"}, {"更新于", "q"}});
    EXPECT_EQ(run.status, 0) << run.screen;
    EXPECT_EQ(mock.count(kUsage), 4u);
    size_t first = run.screen.find("90%"), second = run.screen.find("30%");
    EXPECT_NE(first, std::string::npos) << run.screen;
    EXPECT_NE(second, std::string::npos) << run.screen;
    EXPECT_LT(first, second);
    EXPECT_NE(run.screen.find("\x1b[?1049h"), std::string::npos);
    EXPECT_TRUE(run.screen.ends_with("\x1b[0m\x1b[?25h\x1b[?1049l")) << run.screen.substr(run.screen.size() - 40);
    EXPECT_TRUE(run.echo_after);

    auto bad = sb.run({"quota", "--watch", "--interval", "10"});
    EXPECT_EQ(bad.status, 2) << bad.err;
    auto piped = sb.run({"quota", "--watch"});
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.err, "Error: --watch 需要在终端上运行\n");
}

// A refresh that fails keeps the last figures, marked stale with the reason.
TEST(QuotaLookE2e, LiveViewKeepsStaleFiguresOnAFailedRefresh)
{
    MockProvider mock;
    mock.push_usage_reply(access_token("a"), {200, usage_body(10, 20)});
    mock.push_usage_reply(access_token("a"), {503, "busy"});
    Sandbox sb;
    prepare(sb, mock, {two_accounts()[0]});
    TerminalRun run = run_on_terminal(sb, {"quota", "-w", "--color", "never"}, {{"更新于", "r"}, {"已过期", "q"}});
    EXPECT_EQ(run.status, 0) << run.screen;
    size_t stale = run.screen.find("1 个账号刷新失败，显示的是上次的数据（已过期）: 配额接口错误: status=503");
    ASSERT_NE(stale, std::string::npos) << run.screen;
    // The last frame still shows the figures of the first refresh.
    size_t frame = run.screen.rfind("\x1b[H");
    EXPECT_NE(run.screen.find("90%", frame), std::string::npos) << run.screen.substr(frame);
}

// Every fetch leaves a sample (here `quota` at three simulated times); `quota
// history` charts them with the forecast, as text, JSON and SVG.
TEST(QuotaLookE2e, HistoryFromEveryFetchWithChartAndForecast)
{
    MockProvider mock;
    const int64_t reset = kT0 + 5 * 86400;
    for (int used : {10, 20, 30, 1}) mock.push_usage_reply(access_token("a"), {200, weekly_body(0, used, reset)});
    mock.set_usage_reply(access_token("b"), {200, weekly_body(0, 5, reset)});
    Sandbox sb;
    prepare(sb, mock, two_accounts());
    sb.env["TZ"] = "UTC";
    sb.env["LANG"] = "C.UTF-8";
    for (int64_t hours : {0, 10, 20}) {
        sb.env["OVIK_NOW"] = std::to_string(kT0 + hours * 3600);
        auto r = sb.run({"quota"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    fs::path history = sb.codex_home() / "ovik-quota-history.sqlite";
    EXPECT_EQ(file_mode(history), 0600u);

    // 1% an hour since the reset, 70% left at hour 20: used up at hour 90, before the reset at 120.
    auto json = sb.run({"quota", "history", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["to"], kT0 + 20 * 3600);
    ASSERT_EQ(doc["accounts"].size(), 2u);
    const auto& a = doc["accounts"][0];
    EXPECT_EQ(a["id"], "oauth_a");
    ASSERT_EQ(a["samples"].size(), 3u);
    EXPECT_EQ(a["samples"][2]["taken_at"], kT0 + 20 * 3600);
    EXPECT_EQ(a["samples"][2]["week"]["used_percent"], 30);
    EXPECT_EQ(a["samples"][2]["week"]["reset_at"], reset);
    EXPECT_EQ(a["samples"][2]["five_hour"]["used_percent"], 0);
    EXPECT_EQ(a["forecast"]["status"], "runs_out");
    EXPECT_EQ(a["forecast"]["runs_out_at"], kT0 + 90 * 3600);
    EXPECT_EQ(a["forecast"]["text"], "预计 2030-03-21 11:46 用完本周额度");
    EXPECT_EQ(doc["accounts"][1]["forecast"]["status"], "lasts");

    auto chart = sb.run({"quota", "history", "oauth_a", "--days", "1"});
    ASSERT_EQ(chart.status, 0) << chart.err;
    EXPECT_TRUE(chart.out.starts_with("a@example.com (oauth_a)\n100% │")) << chart.out;
    EXPECT_NE(chart.out.find("▃"), std::string::npos) << chart.out;  // 30%: three eighths of the third band
    EXPECT_NE(chart.out.find("  0% └──"), std::string::npos) << chart.out;
    EXPECT_TRUE(chart.out.ends_with("  预计 2030-03-21 11:46 用完本周额度\n")) << chart.out;
    sb.env["LANG"] = "C";
    auto ascii = sb.run({"quota", "history", "oauth_b"});
    EXPECT_NE(ascii.out.find("  0% +--"), std::string::npos) << ascii.out;
    EXPECT_EQ(ascii.out.find("\xe2"), std::string::npos) << ascii.out;  // no box or block characters
    EXPECT_TRUE(ascii.out.ends_with("  按当前速度，重置前不会用完\n")) << ascii.out;

    // The SVG is XML with one panel per account.
    fs::path svg = sb.home() / "quota.svg";
    auto drawn = sb.run({"quota", "history", "--svg", svg.string()});
    ASSERT_EQ(drawn.status, 0) << drawn.err;
    EXPECT_EQ(drawn.out, "已写入 " + svg.string() + "\n");
    auto parsed = sb.run_program("python3",
                                 {"-c",
                                  "import sys, xml.etree.ElementTree as E\n"
                                  "root = E.parse(sys.argv[1]).getroot()\n"
                                  "ns = '{http://www.w3.org/2000/svg}'\n"
                                  "panels = [g for g in root.iter(ns + 'g') if g.get('class') == 'panel']\n"
                                  "print(len(panels), len(list(root.iter(ns + 'polyline'))),"
                                  " len([l for l in root.iter(ns + 'line') if l.get('class') == 'forecast']))\n",
                                  svg.string()});
    EXPECT_EQ(parsed.status, 0) << parsed.err;
    EXPECT_EQ(parsed.out, "2 2 2\n");

    // 91 days on, the first samples are dropped.
    sb.env["OVIK_NOW"] = std::to_string(kT0 + 91 * 86400);
    ASSERT_EQ(sb.run({"quota"}).status, 0);
    auto kept = nlohmann::json::parse(sb.run({"quota", "history", "--days", "90", "--json"}).out);
    EXPECT_EQ(kept["accounts"][0]["samples"].size(), 1u);
    EXPECT_EQ(kept["accounts"][0]["forecast"]["status"], "too_few");

    EXPECT_EQ(sb.run({"quota", "history", "--days", "0"}).status, 2);
}

// A corrupt history is set aside and a new one started; the command succeeds.
TEST(QuotaLookE2e, ACorruptHistoryIsSetAside)
{
    MockProvider mock;
    mock.set_usage_reply(access_token("a"), {200, usage_body(10, 20)});
    Sandbox sb;
    prepare(sb, mock, {two_accounts()[0]});
    fs::path history = sb.codex_home() / "ovik-quota-history.sqlite";
    write_text(history, "this is not a database, but it is long enough to be read as one: " + std::string(600, '-'));

    auto r = sb.run({"quota"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with("提示: 配额历史文件已损坏，已移到 ")) << r.err;
    auto json = nlohmann::json::parse(sb.run({"quota", "history", "--json"}).out);
    EXPECT_EQ(json["accounts"][0]["samples"].size(), 1u);
}
