#include "platform/file_lock.hpp"

#include "support/e2e.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace fs = std::filesystem;
using namespace ovik;
using namespace std::chrono_literals;

TEST(FileLock, AcquireWithinWaitsForTheHolderAndGivesUpAtTheLimit)
{
    test::TempDir dir;
    fs::path file = dir.path() / "x.lock";
    {
        auto held = platform::ExclusiveFileLock::acquire_within(file, 1s, platform::FileMode::OwnerOnly);
        ASSERT_TRUE(held);
        EXPECT_EQ(test::file_mode(file), 0600u);
        // Another open of the same file in this process counts as another holder.
        EXPECT_FALSE(platform::ExclusiveFileLock::acquire_within(file, 50ms, platform::FileMode::OwnerOnly));
    }
    EXPECT_TRUE(platform::ExclusiveFileLock::acquire_within(file, 0ms, platform::FileMode::OwnerOnly));

    // A holder that dies without a word releases the lock.
    pid_t pid = fork();
    if (pid == 0) {
        auto lock = platform::ExclusiveFileLock::acquire_within(file, 1s, platform::FileMode::OwnerOnly);
        ::pause();
        _exit(0);
    }
    // Give the child time to take it, then kill it.
    for (int i = 0; i < 200; ++i) {
        if (!platform::ExclusiveFileLock::acquire_within(file, 0ms, platform::FileMode::OwnerOnly)) break;
        std::this_thread::sleep_for(5ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(platform::ExclusiveFileLock::acquire_within(file, 1s, platform::FileMode::OwnerOnly));

    // A waiter takes the lock when the holder lets go during its wait.
    {
        auto held = platform::ExclusiveFileLock::acquire_within(file, 1s, platform::FileMode::OwnerOnly);
        ASSERT_TRUE(held);
        std::thread release([&] {
            std::this_thread::sleep_for(50ms);
            held.reset();
        });
        EXPECT_TRUE(platform::ExclusiveFileLock::acquire_within(file, 30s, platform::FileMode::OwnerOnly));
        release.join();
    }

    fs::create_directories(dir.path() / "folder.lock");
    EXPECT_THROW(
        platform::ExclusiveFileLock::acquire_within(dir.path() / "folder.lock", 10ms, platform::FileMode::OwnerOnly),
        Error);
}
