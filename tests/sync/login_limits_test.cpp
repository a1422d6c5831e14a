// Login guessing limits on a clock the test moves.
#include "sync/login_limits.hpp"

#include <gtest/gtest.h>

using namespace ovik::sync;
using namespace std::chrono_literals;

TEST(LoginLimits, WindowsPerNameAndPerAddress)
{
    LoginLimits limits;
    auto t0 = LoginLimits::Clock::time_point{} + 1000h;
    // Five failures of one name, a minute apart: closed until the first leaves the window.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(limits.retry_after("alice", "10.0.0.1", t0 + i * 1min));
        limits.failed("alice", "10.0.0.1", t0 + i * 1min);
    }
    EXPECT_EQ(limits.retry_after("alice", "10.0.0.2", t0 + 4min), 360);
    EXPECT_EQ(limits.retry_after("alice", "10.0.0.2", t0 + 9min + 59500ms), 1);
    EXPECT_FALSE(limits.retry_after("alice", "10.0.0.2", t0 + 10min));
    EXPECT_FALSE(limits.retry_after("bob", "10.0.0.1", t0 + 4min));

    // A success clears the name, not the address.
    limits.succeeded("alice");
    EXPECT_FALSE(limits.retry_after("alice", "10.0.0.3", t0 + 5min));
    for (int i = 0; i < 15; ++i) limits.failed(std::to_string(i), "10.0.0.1", t0 + 5min);
    EXPECT_EQ(limits.retry_after("carol", "10.0.0.1", t0 + 5min), 300);
    EXPECT_FALSE(limits.retry_after("carol", "10.0.0.9", t0 + 5min));
    // Old failures are forgotten, however many names they were spread over.
    EXPECT_FALSE(limits.retry_after("carol", "10.0.0.1", t0 + 16min));
    limits.failed("x", "10.0.0.1", t0 + 30min);
    EXPECT_FALSE(limits.retry_after("0", "10.0.0.1", t0 + 30min));
}
