// `quota history`: per account, the weekly percentage used over the last days
// as a chart with the resets marked, and the forecast at the current pace; as
// JSON (the samples and the forecast) or as an SVG picture.
#pragma once

#include "account/quota_look.hpp"
#include "platform/context.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace ovik::account {

struct QuotaHistoryArgs {
    std::optional<std::string> account;  // all accounts when none
    int days = 7;
    bool json = false;
    std::optional<std::filesystem::path> svg;
    ColorChoice color = ColorChoice::Auto;
};

inline constexpr int kHistoryMaxDays = 90;

void quota_history_command(const platform::Context& ctx, const QuotaHistoryArgs& args);

}  // namespace ovik::account
