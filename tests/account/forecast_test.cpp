#include "account/forecast.hpp"

#include <gtest/gtest.h>

using namespace ovik::account;

namespace {

constexpr int64_t kHour = 3600;
constexpr int64_t kT0 = 1'800'000'000;

// A sample `hours` after kT0 with the weekly window `used` and resetting at `reset_hours`.
QuotaSample at(double hours, int32_t used, double reset_hours = 100)
{
    return {"a", kT0 + static_cast<int64_t>(hours * kHour), std::nullopt,
            WindowSample{used, 7 * 24 * kHour, kT0 + static_cast<int64_t>(reset_hours * kHour)}};
}

}  // namespace

TEST(Forecast, AtThePaceSinceTheLastReset)
{
    struct Case {
        const char* name;
        std::vector<QuotaSample> samples;
        Forecast::Kind kind;
        std::optional<int64_t> runs_out_at;
        double per_hour;
        size_t since_reset;
    };
    const Case cases[] = {
        // 1% an hour from 10% at hour 0: 90 hours left, before the reset at 100.
        {"steady", {at(0, 10), at(5, 15), at(10, 20)}, Forecast::RunsOut, kT0 + 90 * kHour, 1.0, 3},
        // The same pace with the reset at hour 50: it lasts.
        {"steady, early reset", {at(0, 10, 50), at(10, 20, 50)}, Forecast::Lasts, std::nullopt, 1.0, 2},
        // A burst of 60% in the first two hours, then nothing: the average since
        // the reset (60% in 20 h = 3%/h) runs out 40% / 3 = 13.3 h later.
        {"burst", {at(0, 0), at(2, 60), at(20, 60)}, Forecast::RunsOut, kT0 + 20 * kHour + 48000, 3.0, 3},
        // A reset in between: only the samples after it count (5%/h from 0).
        {"reset between",
         {at(0, 70, 1), at(0.5, 90, 1), at(2, 0, 170), at(4, 10, 170)},
         Forecast::RunsOut,
         kT0 + 22 * kHour,
         5.0,
         2},
        // A reset seen only as a lower percentage (same announced time).
        {"drop without new reset time",
         {at(0, 50), at(1, 80), at(2, 5), at(3, 5)},
         Forecast::Lasts,
         std::nullopt,
         0.0,
         2},
        {"used up", {at(0, 90), at(1, 100)}, Forecast::RunsOut, kT0 + 1 * kHour, 10.0, 2},
        {"one sample", {at(0, 10)}, Forecast::TooFew, std::nullopt, 0.0, 1},
        {"none", {}, Forecast::TooFew, std::nullopt, 0.0, 0},
        {"reset leaves one", {at(0, 40, 1), at(2, 1, 170)}, Forecast::TooFew, std::nullopt, 0.0, 1},
    };
    for (const Case& c : cases) {
        Forecast f = forecast_week(c.samples);
        EXPECT_EQ(f.kind, c.kind) << c.name;
        EXPECT_EQ(f.runs_out_at, c.runs_out_at) << c.name;
        EXPECT_NEAR(f.percent_per_hour, c.per_hour, 1e-9) << c.name;
        EXPECT_EQ(f.samples, c.since_reset) << c.name;
    }
}

TEST(Forecast, SamplesWithoutAWeeklyWindowAreSkipped)
{
    std::vector<QuotaSample> samples{at(0, 10), {"a", kT0 + 2 * kHour, std::nullopt, std::nullopt}, at(10, 20)};
    Forecast f = forecast_week(samples);
    EXPECT_EQ(f.kind, Forecast::RunsOut);
    EXPECT_EQ(f.samples, 2u);
    EXPECT_EQ(forecast_text(Forecast{}), "历史记录不足，无法预测（本周期至少需要两次记录）");
    EXPECT_EQ(forecast_text(Forecast{Forecast::Lasts}), "按当前速度，重置前不会用完");
    EXPECT_TRUE(forecast_text(f).starts_with("预计 ")) << forecast_text(f);
    EXPECT_TRUE(forecast_text(f).ends_with(" 用完本周额度")) << forecast_text(f);
}
