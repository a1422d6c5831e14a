// When an account's weekly quota runs out at the current pace. The pace is the
// average since the last reset: the used percentage of the latest sample minus
// that of the first sample after the reset, over the time between them. A
// reset is seen as a new reset time or a used percentage that went down.
#pragma once

#include "account/quota_samples.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovik::account {

struct Forecast {
    enum Kind { TooFew, RunsOut, Lasts } kind = TooFew;
    std::optional<int64_t> runs_out_at;  // with RunsOut
    std::optional<int64_t> reset_at;  // the window's next reset, when known
    double percent_per_hour = 0;  // the pace (with RunsOut and Lasts)
    size_t samples = 0;  // samples since the last reset
    bool operator==(const Forecast&) const = default;
};

// The forecast from one account's samples in time order (those without a weekly window are skipped).
Forecast forecast_week(const std::vector<QuotaSample>& samples);

// The samples of the current weekly window: those since the last reset.
std::vector<const QuotaSample*> since_last_reset(const std::vector<QuotaSample>& samples);

// "预计 {time} 用完本周额度", "按当前速度，重置前不会用完", or that there is not enough history.
std::string forecast_text(const Forecast& forecast);
// "runs_out", "lasts", "too_few".
const char* forecast_kind_name(Forecast::Kind kind);

}  // namespace ovik::account
