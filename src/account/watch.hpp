// `watch`: keeps Codex homes on a usable account. Each round refreshes every
// account's quota once (token refreshes in custody, results saved under the
// store lock), then, home by home, switches a home whose account needs a new
// login or has less than the threshold left in a window to the best usable
// account, through the switch path (backups, in-place config.toml, the
// running-Codex notice). Every event is one line on the output stream (or one
// JSON object per line); SIGINT and SIGTERM end it between steps.
#pragma once

#include "account/auto_select.hpp"
#include "platform/context.hpp"
#include "platform/stop_signals.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovik::account {

struct WatchArgs {
    std::vector<std::string> homes;  // managed home names; none: the default home
    int64_t interval_seconds = 300;
    int32_t threshold = 5;  // percent
    std::optional<std::string> policy;
    bool json = false;
    bool once = false;
};

// The shortest interval: the usage endpoint is not polled more often.
inline constexpr int64_t kMinWatchInterval = 60;

// Runs rounds until a stop signal (one round with `once`, whose failure is
// thrown). Throws at start when no account is saved or a home is unknown.
void watch(const platform::Context& ctx, const WatchArgs& args);

// One round; the stop signals are looked at between homes. Throws what fails
// the whole round (the store cannot be read or locked); per-account and
// per-home troubles are events.
void watch_round(const platform::Context& ctx, const WatchArgs& args, platform::StopSignals* stop = nullptr);

}  // namespace ovik::account
