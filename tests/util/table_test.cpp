/*
 * Tests text::Table rendering one row at a time: per-column width, cut style and two flags,
 * optional boxed borders, and measuring either in characters or in terminal display columns. It
 * also covers fit_widths, which shrinks named columns in order down to their minimums.
 */
#include "util/table.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

using namespace ovik::text;

TEST(Table, CellsAreEscapedCutAndPaddedByCharacters)
{
    struct Case {
        Column column;
        const char* cell;
        const char* shown;
    };
    // With Cut::None a longer cell is shown whole. A false third flag stops padding, and a false
    // fourth flag lets control characters through unescaped, counted as characters.
    const Case cases[] = {
        {{6}, "ab", "ab    "},
        {{6}, "", "      "},
        {{2}, "abcd", "abcd"},
        {{4}, "中文", "中文  "},
        {{6, Cut::Ellipsis}, "abcdefg", "abcde…"},
        {{6, Cut::Dots}, "中文中文中文中", "中文中..."},
        {{6, Cut::Dots}, "abcdef", "abcdef"},
        {{1, Cut::Ellipsis}, "", " "},
        {{8, Cut::Dots}, "a\x1b[2Jb", "a\\x1b..."},
        {{8, Cut::Dots, true, false}, "a\x1b[2Jb", "a\x1b[2Jb  "},
        {{3, Cut::Dots, false}, "abcdef", "..."},
        {{9, Cut::None, false}, "ab", "ab"},
    };
    for (const Case& c : cases) {
        // A second column of width 0 holds "|", so each expected row ends with one separating
        // space and " |\n".
        EXPECT_EQ(Table({c.column, {0, Cut::None, false}}).row({c.cell, "|"}), std::string(c.shown) + " |\n") << c.cell;
    }
}

TEST(Table, BoxedTablesFrameEveryCell)
{
    // Each cell gets one space on either side, so widths 1 and 3 give border runs of 3 and 5
    // dashes.
    Table table({{1}, {3, Cut::Ellipsis}}, true);
    EXPECT_EQ(table.border(), "+---+-----+\n");
    EXPECT_EQ(table.row({"*", "abcd"}), "| * | ab… |\n");
    // In character mode "中" counts as one character, padded to 3.
    EXPECT_EQ(table.row({"", "中"}), "|   | 中   |\n");
}

// On a terminal widths count display columns: wide characters take two,
// colour sequences none; pipes keep counting characters (above).
TEST(Table, ScreenTablesCountDisplayColumns)
{
    struct Case {
        const char* text;
        size_t width;  // display_width
        const char* padded6;  // padded (or cut) to 6 columns
    };
    // In column mode "中文…" takes 5 columns and a space pads it to 6, because one more wide
    // character would reach 7.
    const Case cases[] = {
        {"ab", 2, "ab    "},
        {"中文", 4, "中文  "},
        {"中文中文", 8, "中文… "},  // "中文中…" would take 7
        {"🚀x", 3, "🚀x   "},
        {"e\xcc\x81t\xc3\xa9", 3, "e\xcc\x81t\xc3\xa9   "},  // a combining accent takes no column
        {"\x1b[32mok\x1b[39m", 2, "\x1b[32mok\x1b[39m    "},
        {"ｱｲｳ", 3, "ｱｲｳ   "},  // half-width katakana
        {"ＡＢＣＤ", 8, "ＡＢ… "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(display_width(c.text), c.width) << c.text;
        // The first column pads and cuts without escaping, so the colour sequences survive and
        // take no columns.
        Table table({{6, Cut::Ellipsis, true, false}, {0, Cut::None, false}}, false, Measure::Columns);
        EXPECT_EQ(table.row({c.text, "|"}), std::string(c.padded6) + " |\n") << c.text;
    }
    Table boxed({{1}, {5, Cut::Ellipsis}}, true, Measure::Columns);
    EXPECT_EQ(boxed.row(std::vector<std::string>{"*", "日本語です"}), "| * | 日本… |\n");
    EXPECT_EQ(Table::frame_width(7, true), 22u);
    EXPECT_EQ(Table::frame_width(6, false), 5u);
}

TEST(Table, FittingGivesWayInOrderDownToTheMinimum)
{
    // Natural widths 10, 20, 30 (60 in all); column 2 gives way first, then 1.
    EXPECT_EQ(fit_widths({10, 20, 30}, {5, 5, 8}, {2, 1}, 100), (std::vector<size_t>{10, 20, 30}));
    // To fit 50 the total must lose 10; column 2 drops from 30 to 20, still above its minimum of
    // 8.
    EXPECT_EQ(fit_widths({10, 20, 30}, {5, 5, 8}, {2, 1}, 50), (std::vector<size_t>{10, 20, 20}));
    // At 30, column 2 sheds 22 down to its minimum of 8, leaving 38; column 1 then drops from 20
    // to 12.
    EXPECT_EQ(fit_widths({10, 20, 30}, {5, 5, 8}, {2, 1}, 30), (std::vector<size_t>{10, 12, 8}));
    // Too narrow: the columns not named never give way.
    EXPECT_EQ(fit_widths({10, 20, 30}, {5, 5, 8}, {2, 1}, 5), (std::vector<size_t>{10, 5, 8}));
}
