#include "platform/progress.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Runs `f` with a Progress drawing into memory; returns what was written.
template <typename F>
std::string drawn(size_t total, bool enabled, F&& f)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* mem = open_memstream(&buf, &len);
    {
        ovik::platform::Progress p("quota", total, mem, enabled);
        f(p);
    }
    std::fclose(mem);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

}  // namespace

TEST(Progress, DrawsCountsAndErasesItsLine)
{
    std::string out = drawn(3, true, [](ovik::platform::Progress& p) {
        p.advance();
        p.clear();  // before other output
        p.advance();
    });
    EXPECT_EQ(out, "\r\x1b[Kquota 0/3\r\x1b[Kquota 1/3\r\x1b[K\r\x1b[Kquota 2/3\r\x1b[K");
}

TEST(Progress, SilentWithoutTerminalOrForOneItem)
{
    auto work = [](ovik::platform::Progress& p) {
        p.advance();
        p.clear();
    };
    EXPECT_EQ(drawn(5, false, work), "");
    EXPECT_EQ(drawn(1, true, work), "");
    EXPECT_EQ(drawn(0, true, work), "");
}
