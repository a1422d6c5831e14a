#include "util/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

using ovik::Error;

namespace {

Error chain(std::vector<std::string> messages)
{
    // Innermost first, as failures are built up.
    Error e(messages.back());
    for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it) e.context(*it);
    return e;
}

}  // namespace

TEST(ErrorReport, PrintsTheChainInEachForm)
{
    struct Case {
        std::vector<std::string> chain;  // outermost first
        std::string report;
    };
    const Case cases[] = {
        {{"账号不存在: x"}, "Error: 账号不存在: x\n"},
        {{"读取配置失败: /h/ovik.toml", "Is a directory"},
         "Error: 读取配置失败: /h/ovik.toml\n\nCaused by:\n    Is a directory\n"},
        {{"outer", "first", "second"}, "Error: outer\n\nCaused by:\n    0: first\n    1: second\n"},
        // Continuation lines sit under the text of their cause.
        {{"outer", "line one\nline two"}, "Error: outer\n\nCaused by:\n    line one\n    line two\n"},
        {{"outer", "a\nb", "c"}, "Error: outer\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
        // What a file or a server said reaches the terminal with its control characters escaped.
        {{"body=\x1b[2J", "a\x07\nb\tc"}, "Error: body=\\x1b[2J\n\nCaused by:\n    a\\x07\n    b\tc\n"},
        {{"o", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"},
         "Error: o\n\nCaused by:\n    0: 1\n    1: 2\n    2: 3\n    3: 4\n    4: 5\n    5: 6\n    6: 7\n    7: 8\n"
         "    8: 9\n    9: 10\n   10: 11\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(chain(c.chain).report(), c.report) << c.chain.front();
}

TEST(ErrorReport, ContextWrapsOurErrorsAndForeignExceptions)
{
    try {
        ovik::with_context("外层", [] { ovik::with_context("内层", [] { throw ovik::os_error(ENOENT); }); });
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.chain(), (std::vector<std::string>{"外层", "内层", std::strerror(ENOENT)}));
        EXPECT_STREQ(e.what(), "外层");
    }
    try {
        ovik::with_context("解析失败", []() -> int { throw std::runtime_error("bad input"); });
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.report(), "Error: 解析失败\n\nCaused by:\n    bad input\n");
    }
    // The OS error keeps the platform's own wording.
    EXPECT_EQ(ovik::os_error(ENOENT).message(), "No such file or directory");
}
