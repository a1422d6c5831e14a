#include "util/table.hpp"

#include <gtest/gtest.h>

using namespace ovik::text;

TEST(Table, CellsAreEscapedCutAndPaddedByCharacters)
{
    struct Case {
        Column column;
        const char* cell;
        const char* shown;
    };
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
        EXPECT_EQ(Table({c.column, {0, Cut::None, false}}).row({c.cell, "|"}), std::string(c.shown) + " |\n") << c.cell;
    }
}

TEST(Table, BoxedTablesFrameEveryCell)
{
    Table table({{1}, {3, Cut::Ellipsis}}, true);
    EXPECT_EQ(table.border(), "+---+-----+\n");
    EXPECT_EQ(table.row({"*", "abcd"}), "| * | ab… |\n");
    EXPECT_EQ(table.row({"", "中"}), "|   | 中   |\n");
}
