// `quota --watch`: the quota table as a live view on the terminal, fetched
// again every interval (or at once with `r`) under the store lock as `quota`
// does, until `q`, Esc or Ctrl-C. A failed refresh keeps the last figures on
// screen, marked stale, with the reason on one line.
#pragma once

#include "account/quota_look.hpp"
#include "platform/context.hpp"

#include <string>
#include <vector>

namespace ovik::account {

inline constexpr int kWatchDefaultInterval = 60;
inline constexpr int kWatchMinInterval = 30;

void quota_watch(const platform::Context& ctx, const std::vector<std::string>& accounts, int interval_seconds,
                 ColorChoice color);

}  // namespace ovik::account
