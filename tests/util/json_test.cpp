/*
 * Checks that JsonArrayPrinter, given the elements one at a time through add and closed with
 * finish, writes exactly the bytes print_json writes for the whole array. The cases cover an empty
 * array, scalars, objects, nested containers, escapes and text that is not UTF-8.
 */
#include "support/capture.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

using namespace ovik;
using ovik::test::output_of;

namespace {

TEST(JsonArrayPrinter, PrintsWhatPrintJsonPrintsForTheWholeArray)
{
    struct Case {
        const char* name;
        ojson array;
    };
    const std::vector<Case> cases{
        {"no element", ojson::array()},
        {"scalars", ojson::array({1, "two", nullptr, true, -3.5})},
        {"objects in order", ojson::array({ojson{{"z", 1}, {"a", "x"}}, ojson{{"m", ojson::array()}}})},
        {"empty and nested containers",
         ojson::array({ojson::object(), ojson::array(), ojson{{"in", ojson{{"deeper", ojson::array({1, 2})}}}}})},
        {"escapes and line feeds in text",
         ojson::array({ojson{{"title", "line\nnext\t\"quoted\" \x1b[2J back\\slash"}}, "\n"})},
        {"text that is not UTF-8", ojson::array({std::string("bad \xff\xfe byte"), std::string("\xc3")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // print_json's captured output for the whole array is the reference.
        std::string whole = output_of([&] { print_json(c.array); });
        std::string streamed = output_of([&] {
            JsonArrayPrinter printer;
            for (const auto& element : c.array) printer.add(element);
            // In the no-element case there is no add at all, so finish alone must print what
            // print_json prints for an empty array.
            printer.finish();
        });
        EXPECT_EQ(streamed, whole);
    }
}

}  // namespace
