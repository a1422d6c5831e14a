/*
 * Tests util/text helpers that count and pad by Unicode scalar values, and shortening with "…" or
 * "...". It also covers Unicode trimming, ASCII-only case comparison, invalid bytes counted as one
 * character each, UTF-8 validation, control-character escaping for the terminal, and cutting to a
 * byte limit without splitting characters.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

using namespace ovik::text;

TEST(Text, CountsScalarValuesNotBytes)
{
    EXPECT_EQ(char_count("abc"), 3u);
    EXPECT_EQ(char_count("中文字"), 3u);
    EXPECT_EQ(pad_right("中文", 4), "中文  ");
    EXPECT_EQ(pad_left("7", 3), "  7");
    // Padding never cuts a longer string.
    EXPECT_EQ(pad_right("toolong", 3), "toolong");
}

TEST(Text, ShortenRules)
{
    struct Case {
        const char* in;
        size_t width;
        const char* ellipsis;
        const char* dots;
    };
    // "…" costs one character and "..." costs three, so width 6 keeps 5 or 3 characters. At width
    // 0 the ellipsis form still returns "…" while the dots form is empty.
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
    // U+3000 and U+00A0 count as white space, not only ASCII blanks.
    EXPECT_EQ(trim("\u3000x\u00a0"), "x");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(normalize_optional(std::string("  ")), std::nullopt);
    EXPECT_EQ(normalize_optional(std::string(" m ")), std::optional<std::string>("m"));
}

TEST(Text, AsciiCaseOnly)
{
    EXPECT_TRUE(iequals_ascii("Foo@Example.COM", "foo@example.com"));
    // Only ASCII letters are folded, so non-ASCII letters differ by case.
    EXPECT_FALSE(iequals_ascii("Ä", "ä"));
    // The invalid byte becomes U+FFFD, encoded as EF BF BD.
    EXPECT_EQ(to_valid_utf8("a\xff"
                            "b"),
              "a\xEF\xBF\xBD"
              "b");
}

TEST(Text, InvalidBytesCountAsOneCharacterEach)
{
    // a, \xff, \xfe and b count as 4 characters.
    EXPECT_EQ(char_count("a\xff\xfe"
                         "b"),
              4u);
    // The invalid byte counts as the second character and is kept as it is.
    EXPECT_EQ(take_chars("中\xff文", 2), "中\xff");
    EXPECT_EQ(shorten_ellipsis("ab\xff"
                               "cd",
                               3),
              "ab…");
    EXPECT_EQ(trim(" \xff "), "\xff");
    // Cases: a bad byte after ten ASCII bytes, an overlong form, an encoded surrogate, and a
    // three-byte sequence cut after two.
    for (const char* bad : {"0123456789\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe4\xb8"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    EXPECT_TRUE(is_valid_utf8("ascii text, then 中文 and 😀"));
    // Long runs of ASCII are checked in blocks: a bad byte anywhere, also after a
    // good sequence, is found.
    const std::string run(70, 'a');
    // The loop inserts "中" at every offset 0 to 70 so block boundaries fall at every position.
    for (size_t at = 0; at <= run.size(); ++at) {
        std::string text = run;
        EXPECT_TRUE(is_valid_utf8(text.insert(at, "中")));
        // The \xff lands after "中" at an offset that varies with at and never passes the 73-byte
        // end: for at 10 it goes in at 13 + 70 % 61 = 22.
        EXPECT_FALSE(is_valid_utf8(std::string(text).insert(at + 3 + (at * 7) % (run.size() - at + 1), "\xff")));
        // A truncated two-byte prefix is inserted at each offset.
        EXPECT_FALSE(is_valid_utf8(text.insert(at, "\xe4\xb8")));
    }
}

TEST(Text, ControlCharactersAreEscapedForTheTerminal)
{
    struct Case {
        std::string in;
        std::string one_line;
        std::string lines;
    };
    // Both forms keep tabs and escape \r, DEL, the C1 character U+009B and invalid bytes as \xNN;
    // only escape_control_lines keeps \n.
    const Case cases[] = {
        {"plain 中文 \t tab", "plain 中文 \t tab", "plain 中文 \t tab"},
        {"\x1b[2J\x1b[31mPWNED\a", "\\x1b[2J\\x1b[31mPWNED\\x07", "\\x1b[2J\\x1b[31mPWNED\\x07"},
        {std::string("nul\0end", 7), "nul\\x00end", "nul\\x00end"},
        {"a\nb\r", "a\\x0ab\\x0d", "a\nb\\x0d"},
        {"del\x7f", "del\\x7f", "del\\x7f"},
        {"c1\xc2\x9b"
         "31m",
         "c1\\x9b31m", "c1\\x9b31m"},  // U+009B, the one-byte CSI
        {"nbsp\xc2\xa0", "nbsp\xc2\xa0", "nbsp\xc2\xa0"},  // U+00A0 is printable
        {"bad\x9b\xff", "bad\\x9b\\xff", "bad\\x9b\\xff"},  // bytes that are not UTF-8
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escape_control(c.in), c.one_line) << c.in;
        EXPECT_EQ(escape_control_lines(c.in), c.lines) << c.in;
    }
}

TEST(Text, CutBytesKeepsWholeCharacters)
{
    // The limit covers only the kept bytes; the "…" added after a cut is not counted.
    EXPECT_EQ(cut_bytes("abc", 3), "abc");
    EXPECT_EQ(cut_bytes("abcd", 3), "abc…");
    EXPECT_EQ(cut_bytes("a中文", 3), "a…");  // "中" would need bytes 2 to 4
    EXPECT_EQ(cut_bytes("a中文", 4), "a中…");
    // Empty input with a zero limit stays empty, with no ellipsis.
    EXPECT_EQ(cut_bytes("", 0), "");
}
