#include "platform/process.hpp"

#include "support/e2e.hpp"
#include "support/private_home.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

using namespace ovik::platform;
using namespace std::chrono_literals;

TEST(Process, StatusTexts)
{
    struct Case {
        ExitStatus status;
        const char* text;
        bool success;
    };
    const Case cases[] = {
        {{0, std::nullopt, false}, "exit status: 0", true},
        {{3, std::nullopt, false}, "exit status: 3", false},
        {{std::nullopt, SIGKILL, false}, "signal: 9 (SIGKILL)", false},
        {{std::nullopt, SIGSEGV, true}, "signal: 11 (SIGSEGV) (core dumped)", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.status.text(), c.text);
        EXPECT_EQ(c.status.success(), c.success) << c.text;
    }
}

TEST(Process, AddedVariableReplacesAnInheritedOne)
{
    ovik::test::TempDir dir;
    ovik::test::ScopedEnv inherited("OVIK_PROCESS_TEST", "old");
    std::string out = (dir.path() / "out").string();
    ProcessOptions options;
    options.env_var = std::pair<std::string, std::string>("OVIK_PROCESS_TEST", "new value");
    Child child = Child::spawn({"sh", "-c", "env | grep '^OVIK_PROCESS_TEST=' > \"$0\"", out}, options);
    EXPECT_TRUE(child.wait().success());
    EXPECT_EQ(ovik::test::read_text(out), "OVIK_PROCESS_TEST=new value\n");
}

TEST(Process, WaitWithADeadlineThenKill)
{
    ProcessOptions options;
    options.own_process_group = true;
    Child child = Child::spawn({"sleep", "30"}, options);
    EXPECT_EQ(child.wait_for(50ms), std::nullopt);
    child.kill_tree();
    auto status = child.wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "signal: 9 (SIGKILL)");

    Child quick = Child::spawn({"sh", "-c", "exit 4"});
    auto done = quick.wait_for(10s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->code, 4);
}
