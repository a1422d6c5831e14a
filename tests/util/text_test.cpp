#include "util/text.hpp"

#include <gtest/gtest.h>

using namespace ovik::text;

TEST(Text, CountsScalarValuesNotBytes)
{
    EXPECT_EQ(char_count("abc"), 3u);
    EXPECT_EQ(char_count("中文字"), 3u);
    EXPECT_EQ(pad_right("中文", 4), "中文  ");
    EXPECT_EQ(pad_left("7", 3), "  7");
    EXPECT_EQ(pad_right("toolong", 3), "toolong");
}

TEST(Text, ShortenRules)
{
    struct Case { const char* in; size_t width; const char* ellipsis; const char* dots; };
    const Case cases[] = {
        {"abcdef", 6, "abcdef", "abcdef"},
        {"abcdefg", 6, "abcde…", "abc..."},
        {"中文中文中文中", 6, "中文中文中…", "中文中..."},
        {"abc", 1, "…", "."},
        {"abc", 0, "…", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shorten_ellipsis(c.in, c.width), c.ellipsis) << c.in << " " << c.width;
        EXPECT_EQ(shorten_dots(c.in, c.width), c.dots) << c.in << " " << c.width;
    }
}

TEST(Text, TrimsUnicodeWhiteSpace)
{
    EXPECT_EQ(trim("  \t a b \n"), "a b");
    EXPECT_EQ(trim("\u3000x\u00a0"), "x");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(normalize_optional(std::string("  ")), std::nullopt);
    EXPECT_EQ(normalize_optional(std::string(" m ")), std::optional<std::string>("m"));
}

TEST(Text, AsciiCaseOnly)
{
    EXPECT_TRUE(iequals_ascii("Foo@Example.COM", "foo@example.com"));
    EXPECT_FALSE(iequals_ascii("Ä", "ä"));
    EXPECT_EQ(to_valid_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Text, InvalidBytesCountAsOneCharacterEach)
{
    EXPECT_EQ(char_count("a\xff\xfe" "b"), 4u);
    EXPECT_EQ(take_chars("中\xff文", 2), "中\xff");
    EXPECT_EQ(shorten_ellipsis("ab\xff" "cd", 3), "ab…");
    EXPECT_EQ(trim(" \xff "), "\xff");
    for (const char* bad : {"0123456789\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe4\xb8"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    EXPECT_TRUE(is_valid_utf8("ascii text, then 中文 and 😀"));
}
