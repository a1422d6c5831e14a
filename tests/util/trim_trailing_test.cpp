/*
 * Checks text::trim_trailing with '/' on repeated, absent, all-slash, empty and non-final slashes,
 * and on non-ASCII text before a slash.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TrimTrailing, RemovesOnlyTrailingCopiesOfTheCharacter)
{
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // Trimming stops at the first other character, so "/a/ " keeps its slash behind the space and
    // "///" becomes empty.
    for (const Case& c : {Case{"https://x.test/api///", "https://x.test/api"}, Case{"https://x.test", "https://x.test"},
                          Case{"///", ""}, Case{"", ""}, Case{"/a/ ", "/a/ "}, Case{"/路径/", "/路径"}})
        EXPECT_EQ(ovik::text::trim_trailing(c.in, '/'), c.out) << c.in;
}

}  // namespace
