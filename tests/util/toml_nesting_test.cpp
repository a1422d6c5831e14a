/*
 * Tests toml_nesting::check, which refuses TOML text nested deeper than 128 levels with a message
 * giving the line and column of the first level too deep, and how toml_io::parse reports such
 * text. The case table runs each text through check via refusal and compares the whole message.
 * The last test alters a small document with control bytes and requires check, parse and
 * parse_plain each to end with a result or an error that gives its place.
 */
#include "util/toml_nesting.hpp"

#include "store/plain_reader.hpp"
#include "store/toml_io.hpp"
#include "util/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace ovik;

namespace {

// Concatenates n copies of s, so an n of zero yields an empty string.
std::string repeat(std::string_view s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// "a.a.a…a" with n segments.
std::string dotted(size_t n)
{
    // Starting with one segment makes dotted(1) equal "a". Each later segment adds two characters,
    // so segment k begins at column 2k-1.
    std::string out = "a";
    for (size_t i = 1; i < n; ++i) out += ".a";
    return out;
}

// The first line of the error, or "" when the text passes.
std::string refusal(std::string_view text)
{
    // Any Error from the check becomes its message, so cases can compare the exact text. Other
    // exception types still escape and fail the test.
    try {
        toml_nesting::check(text);
        return "";
    } catch (const Error& e) {
        return e.message();
    }
}

}  // namespace

TEST(TomlNesting, CountsEveryKindOfNesting)
{
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: accepted
    };
    // Levels count from the first key segment. In "dotted key one past", segment 129 of
    // dotted(129) starts at column 2*129-1 = 257, which is where the error points.
    const std::string deep = "TOML parse error at line 1, column ";
    // A leading [ or [[ shifts columns by one or two, and [[ counts its array as one more level,
    // so 128 segments there reach level 129 at column 257. The key a is itself a level, so 127
    // brackets fill the limit and the 128th bracket sits at column 4+128 = 132. Each "{b.c = "
    // adds three levels after a, so b of the 43rd repeat is level 129 at column 4+42*7+2 = 300.
    const Case cases[] = {
        {"dotted key at the limit", dotted(128) + " = 1\n", ""},
        {"dotted key one past", dotted(129) + " = 1\n", deep + "257: nesting deeper than 128 levels"},
        {"dotted key 40000 deep", dotted(40000) + " = 1\n", deep + "257: nesting deeper than 128 levels"},
        {"header at the limit", "[" + dotted(128) + "]\n", ""},
        {"header one past", "[" + dotted(129) + "]\n", deep + "258: nesting deeper than 128 levels"},
        {"array-of-tables header counts its array", "[[" + dotted(128) + "]]\n",
         deep + "257: nesting deeper than 128 levels"},
        {"header and dotted key add up", "[" + dotted(100) + "]\n" + dotted(28) + " = 1\n" + dotted(29) + " = 2\n",
         "TOML parse error at line 3, column 57: nesting deeper than 128 levels"},
        {"arrays", "a = " + repeat("[", 127) + repeat("]", 127) + "\n", ""},
        {"arrays one past", "a = " + repeat("[", 128) + repeat("]", 128) + "\n",
         deep + "132: nesting deeper than 128 levels"},
        {"inline tables with dotted keys", "a = " + repeat("{b.c = ", 43) + "1" + repeat("}", 43) + "\n",
         deep + "300: nesting deeper than 128 levels"},
        {"siblings do not add up", "a = [" + repeat("[[1]], ", 200) + "]\nb = {" + repeat("x.y = 1, ", 200) + "}\n",
         ""},
        {"brackets in strings and comments",
         "a = \"" + repeat("[{", 300) + "\"\nb = '" + repeat("[", 300) + "'\n# " + repeat("[", 300) + "\nc = \"\"\"\n" +
             repeat("{", 300) + "\n\"\"\"\nd = '''" + repeat("[", 300) + "'''\n",
         ""},
        {"escaped quote keeps the string open", "a = \"\\\"" + repeat("[", 300) + "\"\n", ""},
        {"quoted key segments count", repeat("\"k\".", 128) + "'k' = 1\n",
         deep + "513: nesting deeper than 128 levels"},
        {"unterminated string is left to the parser", "a = \"" + repeat("[", 300) + "\n", ""},
    };
    // An accepted case expects the empty string that refusal returns, and each failure names its
    // case.
    for (const Case& c : cases) EXPECT_EQ(refusal(c.text), c.error) << c.name;
}

TEST(TomlNesting, ParseRefusesDeepTextWithTheParsersMessage)
{
    // 40,000 levels overflow the parser's stack; the check turns it into an ordinary parse error.
    for (const std::string& text : {dotted(40000) + " = 1\n", "[" + dotted(40000) + "]\n"}) {
        try {
            toml_io::parse(text);
            FAIL() << "accepted";
        } catch (const Error& e) {
            // Only the prefix is compared, since the column the parser reports is not fixed here.
            EXPECT_EQ(e.message().rfind("TOML parse error at line 1, column ", 0), 0u) << e.message();
        }
    }
    // 127 header segments plus x make exactly 128 levels, which parse accepts. The root then holds
    // only the table a.
    EXPECT_EQ(toml_io::parse("[" + dotted(127) + "]\nx = 1\n").size(), 1u);
}

// Every control byte, inserted at every place of a short document or put in
// place of each of its bytes: the nesting check, the in-place reader and the
// full TOML path each come to an end, with a result or an error that says
// where. A NUL where a key could start once made the check loop for ever.
TEST(TomlNesting, EveryControlByteAnywhereEndsInAResultOrAPlacedError)
{
    // The document holds a table header, a literal string, a comment, an array-of-tables header,
    // an inline table with an array, and a quoted dotted key, so a control byte lands in each of
    // those contexts.
    const std::string document = "[a]\nk = 'v' # c\n[[b]]\nx = { y = 1, z = [2] }\n\"q\".r = \"s\"\n";
    std::vector<unsigned char> controls;
    // Every C0 control byte, plus DEL added next.
    for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<unsigned char>(c));
    controls.push_back(0x7f);
    size_t texts = 0;
    for (unsigned char control : controls) {
        // at runs up to document.size() so that insertion at the very end is covered. At that
        // point replaced stays equal to the document.
        for (size_t at = 0; at <= document.size(); ++at) {
            std::string inserted = document;
            inserted.insert(at, 1, static_cast<char>(control));
            std::string replaced = document;
            if (at < document.size()) replaced[at] = static_cast<char>(control);
            for (const std::string& text : {inserted, replaced}) {
                ++texts;
                std::string what = fmt::format("byte {:#04x} at {}", control, at);
                // The check must not throw on any of these texts, whatever the byte does to them.
                EXPECT_NO_THROW(toml_nesting::check(text)) << what;
                std::optional<toml::table> full;
                try {
                    full = toml_io::parse(text);
                } catch (const Error& e) {
                    EXPECT_TRUE(e.message().starts_with("TOML parse error at line ")) << what << ": " << e.message();
                    EXPECT_NE(e.message().find(", column "), std::string::npos) << what << ": " << e.message();
                }
                // Whenever the in-place reader yields a table, the full parse must also have
                // succeeded and produced an equal table. A refusal by the reader is not checked
                // further.
                if (auto plain = toml_io::parse_plain(text)) {
                    ASSERT_TRUE(full) << what;
                    EXPECT_EQ(*plain, *full) << what;
                }
            }
        }
    }
    // Confirms that every control byte and position ran twice, once inserted and once replaced.
    EXPECT_EQ(texts, controls.size() * (document.size() + 1) * 2);
}
