#include "platform/file_lock.hpp"

#include "support/e2e.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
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
    int taken[2];
    ASSERT_EQ(::pipe(taken), 0);
    pid_t pid = fork();
    if (pid == 0) {
        auto lock = platform::ExclusiveFileLock::acquire_within(file, 1s, platform::FileMode::OwnerOnly);
        if (!lock || ::write(taken[1], "x", 1) != 1) _exit(1);
        ::pause();
        _exit(0);
    }
    ::close(taken[1]);
    char byte = 0;
    EXPECT_EQ(::read(taken[0], &byte, 1), 1) << "the child did not take the lock";
    ::close(taken[0]);
    EXPECT_FALSE(platform::ExclusiveFileLock::acquire_within(file, 0ms, platform::FileMode::OwnerOnly));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(platform::ExclusiveFileLock::acquire_within(file, 1s, platform::FileMode::OwnerOnly));

    // A waiter takes the lock when the holder lets go during its wait: the
    // holder lets go once the waiter has opened the file.
    {
        auto held = platform::ExclusiveFileLock::acquire_within(file, 1s, platform::FileMode::OwnerOnly);
        ASSERT_TRUE(held);
        int opens = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(::inotify_add_watch(opens, file.c_str(), IN_OPEN), 0);
        std::thread release([&] {
            pollfd watch{opens, POLLIN, 0};
            ::poll(&watch, 1, 30'000);
            held.reset();
        });
        EXPECT_TRUE(platform::ExclusiveFileLock::acquire_within(file, 30s, platform::FileMode::OwnerOnly));
        release.join();
        ::close(opens);
    }

    fs::create_directories(dir.path() / "folder.lock");
    EXPECT_THROW(
        platform::ExclusiveFileLock::acquire_within(dir.path() / "folder.lock", 10ms, platform::FileMode::OwnerOnly),
        Error);
}
