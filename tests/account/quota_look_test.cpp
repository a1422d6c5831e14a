/*
 * Checks the quota display helpers: quota_bar draws a fixed-width bar from a remaining percentage,
 * window_cell wraps bar, percentage and reset time in a colour chosen by level_of, and look_for
 * picks screen, colour and Unicode settings from a context's environment and output stream. Each
 * test walks a table of cases through one helper.
 */
#include "account/quota_look.hpp"

#include "util/error.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace ovik;
using namespace ovik::account;

namespace {

// Formats a reset as whole hours left, truncating; with now 0, a reset of 7200 gives "2h".
// window_cell receives it as its formatter.
std::string reset_in_hours(int64_t reset_time, int64_t now)
{
    return std::to_string((reset_time - now) / 3600) + "h";
}

}  // namespace

TEST(QuotaLook, BarsFillByWhatIsLeft)
{
    struct Case {
        int32_t left;
        bool unicode;
        const char* bar;
    };
    // Width 8 makes each cell 12.5%: 57 fills 4.56 cells, drawn as four full blocks and one
    // partial block. Out-of-range input clamps, 130 to a full bar and -5 to an empty one. In
    // Unicode even 1% shows a thin partial block.
    const Case cases[] = {
        {100, true, "████████"}, {0, true, "░░░░░░░░"},  {50, true, "████░░░░"},   {57, true, "████▌░░░"},
        {1, true, "▏░░░░░░░"},   {99, true, "███████▉"}, {100, false, "########"}, {50, false, "####...."},
        {3, false, "#......."},  {0, false, "........"}, {130, true, "████████"},  {-5, false, "........"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quota_bar(c.left, 8, c.unicode), c.bar) << c.left;
        // Partial blocks must take exactly one column each, so every bar is 8 columns wide
        // whatever its glyphs.
        EXPECT_EQ(text::display_width(quota_bar(c.left, 8, c.unicode)), 8u);
    }
}

TEST(QuotaLook, CellsAreColouredByLevelAndAbsentWindowsDim)
{
    const Look colour{true, true, true, 0}, plain{true, false, false, 0};
    struct Case {
        const Look& look;
        std::optional<int32_t> left;
        std::optional<int64_t> reset;
        const char* cell;
    };
    // Green at 50% and above, yellow from 20 to 49 and red below 20, as the level_of checks below
    // pin. The percentage is right-aligned in four columns, and a known reset follows it dimmed.
    // An absent window is a dim dash even when a reset is known.
    const Case cases[] = {
        {colour, 80, 7200, "\x1b[32m██████▍░  80%\x1b[39m \x1b[2m2h\x1b[22m"},
        {colour, 35, std::nullopt, "\x1b[33m██▊░░░░░  35%\x1b[39m"},
        {colour, 10, 3600, "\x1b[31m▊░░░░░░░  10%\x1b[39m \x1b[2m1h\x1b[22m"},
        {colour, 0, 3600, "\x1b[31m░░░░░░░░   0%\x1b[39m \x1b[2m1h\x1b[22m"},
        {colour, std::nullopt, 3600, "\x1b[2m-\x1b[22m"},
        {plain, 50, 7200, "####....  50% 2h"},
        {plain, std::nullopt, std::nullopt, "-"},
    };
    for (const Case& c : cases) EXPECT_EQ(window_cell(c.look, c.left, c.reset, reset_in_hours, 0), c.cell);
    EXPECT_EQ(level_of(50), Level::Plenty);
    EXPECT_EQ(level_of(49), Level::Low);
    EXPECT_EQ(level_of(20), Level::Low);
    EXPECT_EQ(level_of(19), Level::Empty);
}

// A captured stream is no terminal: the plain look unless --color always;
// NO_COLOR (any value, empty too) drops colour, --color always brings it back.
TEST(QuotaLook, ColourChoiceOnAPipe)
{
    struct Case {
        ColorChoice choice;
        std::optional<std::string> no_color;
        std::optional<std::string> lang;
        bool screen, color, unicode;
    };
    // Unicode follows LANG: a UTF-8 locale turns it on, while "C" or an unset LANG leaves ASCII.
    const Case cases[] = {
        {ColorChoice::Auto, std::nullopt, "C.UTF-8", false, false, false},
        {ColorChoice::Never, std::nullopt, "C.UTF-8", false, false, false},
        {ColorChoice::Always, std::nullopt, "en_US.UTF-8", true, true, true},
        {ColorChoice::Always, "", "C", true, true, false},
        {ColorChoice::Always, "1", std::nullopt, true, true, false},
    };
    // A temporary file stands in for a pipe: it is a stream but not a terminal, so columns stays 0
    // in every case.
    FILE* pipe_end = std::tmpfile();
    for (const Case& c : cases) {
        std::map<std::string, std::optional<std::string>> vars{{"NO_COLOR", c.no_color}, {"LANG", c.lang}};
        platform::Context ctx{"/nonexistent"};
        // Only NO_COLOR and LANG are visible, and any other name reads as unset. count is checked
        // before operator[], so the lookup never inserts an entry.
        ctx.env = [&](const std::string& name) { return vars.count(name) ? vars[name] : std::nullopt; };
        ctx.out = pipe_end;
        Look look = look_for(ctx, c.choice);
        EXPECT_EQ(look.screen, c.screen);
        EXPECT_EQ(look.color, c.color);
        EXPECT_EQ(look.unicode, c.unicode);
        EXPECT_EQ(look.columns, 0u);
    }
    std::fclose(pipe_end);
    // An unknown word is rejected with an Error rather than mapped to a default.
    EXPECT_EQ(color_choice("never"), ColorChoice::Never);
    EXPECT_THROW(color_choice("sometimes"), Error);
}
