// Login guessing limits on a clock the test moves.
#include "sync/login_limits.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace ovik::sync;
using namespace std::chrono_literals;

namespace {

const auto t0 = LoginLimits::Clock::time_point{} + 1000h;

}  // namespace

TEST(LoginLimits, WindowsPerNameAndAddressPairAndPerAddress)
{
    LoginLimits limits;
    // Five failures of one name from one address, a minute apart: that pair is
    // closed until the first leaves the window; the name from elsewhere is not.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(limits.retry_after("alice", "10.0.0.1", t0 + i * 1min));
        limits.failed("alice", "10.0.0.1", t0 + i * 1min);
    }
    EXPECT_EQ(limits.retry_after("alice", "10.0.0.1", t0 + 4min), 360);
    EXPECT_EQ(limits.retry_after("alice", "10.0.0.1", t0 + 9min + 59500ms), 1);
    EXPECT_FALSE(limits.retry_after("alice", "10.0.0.2", t0 + 4min));
    EXPECT_FALSE(limits.retry_after("bob", "10.0.0.1", t0 + 4min));

    // A success clears its pair, not the address.
    limits.succeeded("alice", "10.0.0.1");
    EXPECT_FALSE(limits.retry_after("alice", "10.0.0.1", t0 + 5min));
    for (int i = 0; i < 15; ++i) limits.failed(std::to_string(i), "10.0.0.1", t0 + 5min);
    EXPECT_EQ(limits.retry_after("carol", "10.0.0.1", t0 + 5min), 300);
    EXPECT_FALSE(limits.retry_after("carol", "10.0.0.9", t0 + 5min));
    // Old failures are forgotten, however many names they were spread over.
    EXPECT_FALSE(limits.retry_after("carol", "10.0.0.1", t0 + 16min));
    limits.failed("x", "10.0.0.1", t0 + 30min);
    EXPECT_FALSE(limits.retry_after("0", "10.0.0.1", t0 + 30min));
}

// A name guessed at from many addresses, one try each: the addresses that
// guessed wait longer after every failure, up to the cap; an address that never
// failed gets the right password through at once, whatever the others did.
TEST(LoginLimits, ANameGuessedFromManyAddressesSlowsTheGuessersOnly)
{
    LoginLimits limits;
    auto guesser = [](int i) { return "192.0.2." + std::to_string(i); };
    for (int i = 0; i < 4; ++i) limits.failed("alice", guesser(i), t0);
    EXPECT_FALSE(limits.retry_after("alice", guesser(0), t0));
    const long long delays[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
    for (int i = 4; i < 15; ++i) {
        limits.failed("alice", guesser(i), t0 + i * 1s);
        EXPECT_EQ(limits.retry_after("alice", guesser(0), t0 + i * 1s), delays[i - 4]) << i;
        EXPECT_FALSE(limits.retry_after("alice", "198.51.100.7", t0 + i * 1s)) << i;
        EXPECT_FALSE(limits.retry_after("bob", guesser(0), t0 + i * 1s)) << i;
    }
    // The delay runs from the newest failure and ends with it.
    EXPECT_EQ(limits.retry_after("alice", guesser(3), t0 + 14s + 299500ms), 1);
    EXPECT_FALSE(limits.retry_after("alice", guesser(3), t0 + 14s + 300s));
}

TEST(LoginLimits, MemoryStaysBoundedHoweverManyNamesAndAddressesFail)
{
    LoginLimits limits;
    for (size_t i = 0; i < 3 * LoginLimits::kMaxEntries; ++i)
        limits.failed("user" + std::to_string(i), "10." + std::to_string(i), t0 + std::chrono::milliseconds(i));
    EXPECT_EQ(limits.entries(), LoginLimits::kMaxEntries);
    // The least recently used entries went; the newest still count.
    std::string last = std::to_string(3 * LoginLimits::kMaxEntries - 1);
    for (int i = 0; i < 4; ++i) limits.failed("user" + last, "10." + last, t0 + 20s);
    EXPECT_TRUE(limits.retry_after("user" + last, "10." + last, t0 + 30s));
    EXPECT_FALSE(limits.retry_after("user0", "10.0", t0 + 30s));
}
