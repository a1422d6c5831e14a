/*
 * Builds the pieces of the on-screen quota display. It chooses a Look from whether output is a
 * terminal, the --color choice and NO_COLOR, and grades remaining percent into three levels. It
 * then renders each window as a bar, its percentage and a dimmed reset time. paint and dim return
 * text unchanged when the look has no colour, so callers use them unconditionally.
 */
#include "account/quota_look.hpp"

#include "platform/terminal.hpp"
#include "util/error.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ovik::account {

namespace {

// Colours end with "default colour", not a full reset, so a row shown in
// reverse video (the picker's choice) stays reversed.
constexpr const char* kDefaultColour = "\x1b[39m";

// Green for Plenty and yellow for Low. Empty falls out of the switch to red.
const char* colour_of(Level level)
{
    switch (level) {
    case Level::Plenty:
        return "\x1b[32m";
    case Level::Low:
        return "\x1b[33m";
    case Level::Empty:
        break;
    }
    return "\x1b[31m";
}

}  // namespace

ColorChoice color_choice(const std::string& name)
{
    if (name == "always") return ColorChoice::Always;
    if (name == "never") return ColorChoice::Never;
    // An empty name counts as auto.
    if (name == "auto" || name.empty()) return ColorChoice::Auto;
    fail("--color 只接受 auto、always 或 never: {}", name);
}

Look look_for(const platform::Context& ctx, ColorChoice choice)
{
    Look look;
    bool terminal = platform::is_terminal(ctx.out);
    // --color always forces the screen look even on a pipe, but columns stays 0 there, so nothing
    // is cut to fit.
    look.screen = terminal || choice == ColorChoice::Always;
    if (!look.screen) return look;
    // On a terminal, never keeps bars and widths but drops colour. NO_COLOR only affects auto.
    look.color = choice == ColorChoice::Always || (choice == ColorChoice::Auto && !ctx.env("NO_COLOR"));
    look.unicode = platform::locale_is_utf8(ctx.env);
    look.columns = terminal ? platform::terminal_columns(ctx.out, ctx.env) : 0;
    return look;
}

Level level_of(int32_t remaining_percent)
{
    // For example, 50 is Plenty, 49 is Low and 19 is Empty.
    if (remaining_percent >= 50) return Level::Plenty;
    if (remaining_percent >= 20) return Level::Low;
    return Level::Empty;
}

std::string paint(const Look& look, Level level, const std::string& text)
{
    return look.color ? colour_of(level) + text + kDefaultColour : text;
}

std::string dim(const Look& look, const std::string& text)
{
    // Intensity reset (22) rather than a full reset, so surrounding colour and reverse video stay.
    return look.color ? "\x1b[2m" + text + "\x1b[22m" : text;
}

std::string quota_bar(int32_t remaining_percent, size_t width, bool unicode)
{
    int64_t percent = std::clamp<int64_t>(remaining_percent, 0, 100);
    // Eighths of a cell on a UTF-8 terminal, whole cells in ASCII.
    const int64_t steps = unicode ? 8 : 1;
    // Rounds to the nearest step. For example, 57% at width 8 is (57·64+50)/100 = 36 eighths: four
    // full cells, "▌", then three "░" cells. In ASCII it is 5 cells of "#".
    int64_t filled = (percent * static_cast<int64_t>(width) * steps + 50) / 100;
    if (percent > 0 && filled == 0) filled = 1;  // something left is never drawn as nothing
    static const char* const partial[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
    std::string bar;
    size_t cells = 0;
    for (; filled >= steps; filled -= steps, ++cells) bar += unicode ? "█" : "#";
    if (filled > 0) {
        bar += partial[filled];
        ++cells;
    }
    // Pads with empty cells so every bar is exactly `width` characters.
    for (; cells < width; ++cells) bar += unicode ? "░" : ".";
    return bar;
}

std::string window_cell(const Look& look, std::optional<int32_t> remaining_percent,
                        const std::optional<int64_t>& reset_time, ResetText format, int64_t now)
{
    if (!remaining_percent) return dim(look, "-");
    Level level = level_of(*remaining_percent);
    // The percentage is right-aligned in four characters, so "57%" becomes " 57%" and columns line
    // up.
    std::string text = fmt::format("{} {:>4}", quota_bar(*remaining_percent, look.bar_width, look.unicode),
                                   fmt::format("{}%", *remaining_percent));
    std::string cell = paint(look, level, text);
    if (reset_time) cell += " " + dim(look, format(*reset_time, now));
    return cell;
}

}  // namespace ovik::account
