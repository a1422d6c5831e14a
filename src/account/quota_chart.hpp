// Drawing the quota history: a terminal chart of the weekly percentage used
// over a span of time, resets marked on its axis, and the same charts as one
// standalone SVG picture (a panel per account, local-time axes, reset lines,
// the forecast as a dashed line).
#pragma once

#include "account/forecast.hpp"
#include "account/quota_samples.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ovik::account {

// One account's history to draw.
struct ChartPanel {
    std::string title;  // the account's name and id
    std::vector<QuotaSample> samples;  // in time order
    Forecast forecast;
};

// The reset instants within [from, to] the samples know of: reset times they
// announced, and the moments a used percentage went down.
std::vector<int64_t> reset_times(const std::vector<QuotaSample>& samples, int64_t from, int64_t to);

// The chart's lines ("\n" ended): 8 rows of block characters (eighths on a
// UTF-8 terminal, "#" in ASCII) `width` columns wide, a y axis in percent, the
// x axis with resets marked and the dates of its ends.
std::string terminal_chart(const std::vector<QuotaSample>& samples, int64_t from, int64_t to, size_t width,
                           bool unicode);

// The standalone SVG document of all panels from `from` to `now`, and on to
// where the forecasts end.
std::string svg_chart(const std::vector<ChartPanel>& panels, int64_t from, int64_t now);

}  // namespace ovik::account
