// How quota is drawn: on a terminal each window is a short bar, the
// percentage left and the time to its reset, coloured by what is left; pipes
// and files get the plain text they always had. NO_COLOR (set to anything)
// turns colour off, `--color` overrides both.
#pragma once

#include "platform/context.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ovik::account {

enum class ColorChoice { Auto, Always, Never };
// "auto", "always", "never".
ColorChoice color_choice(const std::string& name);

// Bars are 8 characters wide, 4 on a terminal too narrow for the table otherwise.
inline constexpr size_t kBarWidth = 8, kNarrowBarWidth = 4;

struct Look {
    bool screen = false;  // bars, display widths, fitting `columns`
    bool color = false;
    bool unicode = false;  // block characters; ASCII when the locale is not UTF-8
    size_t columns = 0;  // the terminal's width; 0: unknown, nothing is cut to fit
    size_t bar_width = kBarWidth;
};
// The look for `ctx.out`: the screen look on a terminal (or with --color always).
Look look_for(const platform::Context& ctx, ColorChoice choice);

// Plenty left (50% or more), getting low (20% or more), nearly empty or used up.
enum class Level { Plenty, Low, Empty };
Level level_of(int32_t remaining_percent);

// `text` in the colour of `level` (or dim) when the look has colour.
std::string paint(const Look& look, Level level, const std::string& text);
std::string dim(const Look& look, const std::string& text);

// A bar `width` characters wide, filled in proportion to `remaining_percent`.
std::string quota_bar(int32_t remaining_percent, size_t width, bool unicode);

// One window on the screen: "████▌░░░  57% 2h05m"; a dim "-" for a window
// the endpoint did not report (`remaining_percent` none).
using ResetText = std::string (*)(int64_t reset_time, int64_t now);
std::string window_cell(const Look& look, std::optional<int32_t> remaining_percent,
                        const std::optional<int64_t>& reset_time, ResetText format, int64_t now);

}  // namespace ovik::account
