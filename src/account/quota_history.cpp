/*
 * Implements `quota history`. It checks --days, then picks the named account or every OAuth
 * account in table order. It reads stored samples from far enough back to cover both the shown
 * span and the forecast's look-back, and groups them by account id. Each forecast is computed on
 * the full history before the samples are trimmed to the shown span. The panels then go out in
 * exactly one form: an SVG file, JSON, or terminal charts followed by a coloured forecast line.
 */
#include "account/quota_history.hpp"

#include "account/forecast.hpp"
#include "account/listing.hpp"
#include "account/quota_chart.hpp"
#include "account/quota_samples.hpp"
#include "account/registry.hpp"
#include "platform/atomic_file.hpp"
#include "platform/terminal.hpp"
#include "store/paths.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <map>

namespace ovik::account {

namespace {

// The forecast looks back to the start of the current weekly window, also when fewer days are shown.
constexpr int64_t kForecastLookBack = 8 * 86400;

ojson window_json(const std::optional<WindowSample>& w)
{
    // A window the sample lacks is written as JSON null.
    if (!w) return nullptr;
    return ojson{{"used_percent", w->used_percent},
                 {"window_seconds", w->window_seconds},
                 {"reset_at", json_or_null(w->reset_at)}};
}

ojson forecast_json(const Forecast& f)
{
    return ojson{{"status", forecast_kind_name(f.kind)},
                 {"runs_out_at", json_or_null(f.runs_out_at)},
                 {"reset_at", json_or_null(f.reset_at)},
                 {"percent_per_hour", f.kind == Forecast::TooFew ? ojson(nullptr) : ojson(f.percent_per_hour)},
                 {"samples_since_reset", f.samples},
                 {"text", forecast_text(f)}};
}

std::string title_of(const Account& a)
{
    std::string name = display_name(a);
    // Shows the id in parentheses only when the display name differs from it.
    return name == a.id ? name : fmt::format("{} ({})", name, a.id);
}

}  // namespace

void quota_history_command(const platform::Context& ctx, const QuotaHistoryArgs& args)
{
    if (args.days < 1 || args.days > kHistoryMaxDays) fail("--days 须在 1 到 {} 之间", kHistoryMaxDays);
    Store store = Store::load(ctx.home);
    std::vector<const Account*> accounts;
    // A named account is taken whatever its auth mode; without a name only OAuth accounts are
    // listed.
    if (args.account) accounts.push_back(&resolve_account(store, *args.account));
    else
        for (const Account* a : table_order(store))
            if (a->auth_mode == AuthMode::OAuth) accounts.push_back(a);
    if (accounts.empty()) fail("没有可查询的账号");

    const int64_t now = ctx.now();
    const int64_t from = now - static_cast<int64_t>(args.days) * 86400;
    std::map<std::string, std::vector<QuotaSample>> by_account;
    // Reads from the earlier of `from` and eight days ago. With --days 3 it reads eight days back;
    // with --days 30 it reads thirty.
    for (QuotaSample& s : read_quota_samples(ctx.home, std::min(from, now - kForecastLookBack), ctx.err))
        by_account[s.account_id].push_back(std::move(s));

    std::vector<ChartPanel> panels;
    for (const Account* a : accounts) {
        // operator[] gives an empty history to an account without samples, so every chosen account
        // still gets a panel.
        std::vector<QuotaSample>& samples = by_account[a->id];
        // Must run before the trim below, which would otherwise cut the forecast's look-back to
        // the shown days.
        Forecast forecast = forecast_week(samples);
        std::erase_if(samples, [&](const QuotaSample& s) { return s.taken_at < from || s.taken_at > now; });
        panels.push_back({title_of(*a), std::move(samples), forecast});
    }

    if (args.svg) {
        platform::write_atomic(*args.svg, svg_chart(panels, from, now));
        fmt::print(ctx.out, "已写入 {}\n", path_to_string(*args.svg));
        return;
    }
    if (args.json) {
        ojson list = ojson::array();
        // `panels` was built in the same order as `accounts`, so index i refers to the same
        // account in both.
        for (size_t i = 0; i < accounts.size(); ++i) {
            ojson samples = ojson::array();
            for (const QuotaSample& s : panels[i].samples)
                samples.push_back(ojson{
                    {"taken_at", s.taken_at}, {"five_hour", window_json(s.five_hour)}, {"week", window_json(s.week)}});
            list.push_back(ojson{{"id", accounts[i]->id},
                                 {"email", accounts[i]->email},
                                 {"samples", std::move(samples)},
                                 {"forecast", forecast_json(panels[i].forecast)}});
        }
        print_json(ojson{{"from", from}, {"to", now}, {"accounts", std::move(list)}}, ctx.out);
        return;
    }

    const Look look = look_for(ctx, args.color);
    const bool unicode = platform::locale_is_utf8(ctx.env);
    // The chart fills the terminal; elsewhere it is as wide as a classic terminal.
    size_t width = look.columns > 20 ? std::min<size_t>(look.columns - 8, 160) : 72;
    std::string out;
    for (size_t i = 0; i < panels.size(); ++i) {
        const ChartPanel& p = panels[i];
        if (i > 0) out += "\n";
        out += text::escape_control(p.title) + "\n";
        if (p.samples.empty()) out += fmt::format("  最近 {} 天没有配额记录\n", args.days);
        else out += terminal_chart(p.samples, from, now, width, unicode);
        std::string forecast = forecast_text(p.forecast);
        // Runs-out forecasts use the empty colour and lasting ones the plenty colour; any other
        // kind is dimmed.
        if (p.forecast.kind == Forecast::RunsOut) forecast = paint(look, Level::Empty, forecast);
        else if (p.forecast.kind == Forecast::Lasts) forecast = paint(look, Level::Plenty, forecast);
        else forecast = dim(look, forecast);
        out += "  " + forecast + "\n";
    }
    fmt::print(ctx.out, "{}", out);
}

}  // namespace ovik::account
