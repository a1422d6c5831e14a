/*
 * Estimates when an account's weekly quota runs out from its quota samples. since_last_reset walks
 * the samples from newest to oldest and keeps those that share one weekly window, judged pairwise
 * by same_window. forecast_week takes the pace between the first and last of those samples and
 * projects it to 100 %, then compares that moment with the window's reset time. forecast_text and
 * forecast_kind_name turn the resulting kind into user text and a machine name.
 */
#include "account/forecast.hpp"

#include "util/clock.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace ovik::account {

namespace {

// Reset times come from "resets in N seconds" and drift by a few seconds between fetches.
constexpr int64_t kResetJitterSeconds = 600;

// The earlier sample belongs to the same window when usage did not drop and, if both reset times
// are known, they differ by at most 600 seconds; an unknown reset time on either side is not held
// against it.
bool same_window(const WindowSample& earlier, const WindowSample& later)
{
    if (later.used_percent < earlier.used_percent) return false;
    if (earlier.reset_at && later.reset_at && std::llabs(*later.reset_at - *earlier.reset_at) > kResetJitterSeconds)
        return false;
    return true;
}

}  // namespace

std::vector<const QuotaSample*> since_last_reset(const std::vector<QuotaSample>& samples)
{
    std::vector<const QuotaSample*> window;
    for (auto it = samples.rbegin(); it != samples.rend(); ++it) {
        if (!it->week) continue;
        // Each sample is compared with the next later one already kept, and the walk stops at the
        // first break. Example: used 80, 10, 30 gives 30, then 10, then 80 > 10 stops, so the
        // window is 10, 30.
        if (!window.empty() && !same_window(*it->week, *window.back()->week)) break;
        window.push_back(&*it);
    }
    // The walk ran newest first, so the pointers are reversed back into time order.
    return {window.rbegin(), window.rend()};
}

Forecast forecast_week(const std::vector<QuotaSample>& samples)
{
    Forecast f;
    std::vector<const QuotaSample*> window = since_last_reset(samples);
    f.samples = window.size();
    if (window.empty()) return f;
    const QuotaSample& first = *window.front();
    const QuotaSample& last = *window.back();
    f.reset_at = last.week->reset_at;
    // With one sample, or no time between first and last, the kind stays TooFew, but samples and
    // reset_at are still filled in.
    if (window.size() < 2 || last.taken_at <= first.taken_at) return f;

    double used = last.week->used_percent - first.week->used_percent;
    double hours = static_cast<double>(last.taken_at - first.taken_at) / 3600.0;
    f.percent_per_hour = used / hours;
    // An exhausted window runs out at the last sample's time, whatever the pace.
    if (last.week->used_percent >= 100) {
        f.kind = Forecast::RunsOut;
        f.runs_out_at = last.taken_at;
        return f;
    }
    // same_window rejects drops, so the pace here is never negative; a flat pace never reaches 100
    // %.
    if (f.percent_per_hour <= 0) {
        f.kind = Forecast::Lasts;
        return f;
    }
    // Example: 20 % at t, 50 % ten hours later gives 3 %/h; the remaining 50 % takes 16.67 h, so
    // the runs-out time is the last sample plus 60000 s.
    double left_hours = (100.0 - last.week->used_percent) / f.percent_per_hour;
    int64_t at = last.taken_at + static_cast<int64_t>(std::llround(left_hours * 3600.0));
    // Without a known reset time the projection is always reported as RunsOut.
    if (f.reset_at && at >= *f.reset_at) {
        f.kind = Forecast::Lasts;
        return f;
    }
    f.kind = Forecast::RunsOut;
    f.runs_out_at = at;
    return f;
}

std::string forecast_text(const Forecast& f)
{
    switch (f.kind) {
    case Forecast::RunsOut:
        return fmt::format("预计 {} 用完本周额度", clock::format_local(*f.runs_out_at, "%Y-%m-%d %H:%M"));
    case Forecast::Lasts:
        return "按当前速度，重置前不会用完";
    case Forecast::TooFew:
        break;
    }
    return "历史记录不足，无法预测（本周期至少需要两次记录）";
}

const char* forecast_kind_name(Forecast::Kind kind)
{
    switch (kind) {
    case Forecast::RunsOut:
        return "runs_out";
    case Forecast::Lasts:
        return "lasts";
    case Forecast::TooFew:
        break;
    }
    return "too_few";
}

}  // namespace ovik::account
