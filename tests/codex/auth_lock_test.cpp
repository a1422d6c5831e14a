/*
 * Checks AuthLock, which creates auth.lock in the given home folder, creating any missing parent
 * folders, and holds it exclusively for its lifetime. Nested locks in one thread must not block
 * each other. A lock held by another process or by another thread must be waited for. A folder
 * standing where the lock file should be must raise an error that names the path.
 */
#include "codex/auth_lock.hpp"

#include "platform/file_lock.hpp"
#include "support/e2e.hpp"
#include "support/errors.hpp"
#include "sync/lock_probe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>
#include <memory>

namespace fs = std::filesystem;
using ovik::codex::AuthLock;
using ovik::test::TempDir;

TEST(AuthLock, CreatedLikeCodexAndReentrantWithinAThread)
{
    TempDir t;
    fs::path home = t.path() / "missing" / "home";
    // The lock file's mode is 0666 filtered by the umask. A umask of 022 gives 0644, and after the
    // file is deleted, a umask of 0 gives 0666.
    mode_t old = ::umask(022);
    {
        AuthLock outer(home);
        AuthLock inner(home);  // a sync inside a switch: must not wait for itself
        EXPECT_EQ(ovik::test::file_mode(home / "auth.lock"), 0644u);
    }
    ::umask(0);
    fs::remove(home / "auth.lock");
    {
        AuthLock again(home);
    }
    ::umask(old);
    EXPECT_EQ(ovik::test::file_mode(home / "auth.lock"), 0666u);
    // Only auth.lock is used; no lock file appears beside auth.json.
    EXPECT_FALSE(fs::exists(home / "auth.json.lock"));
}

TEST(AuthLock, WaitsForCodexAndForOtherThreads)
{
    TempDir t;
    fs::path lock_file = t.path() / "auth.lock";
    // Another process (Codex) holds it: a plain flock on the same file.
    auto codex = std::make_unique<ovik::platform::ExclusiveFileLock>(lock_file);
    std::future<void> ours = std::async(std::launch::async, [&] { AuthLock lock(t.path()); });
    // waits_for_lock confirms that the async locker is still blocked while the plain file lock is
    // held.
    ASSERT_TRUE(ovik::test::waits_for_lock(lock_file, ours));
    codex.reset();
    ours.get();

    // Held by this thread, another thread of the process gets it only after the release.
    auto held = std::make_unique<AuthLock>(t.path());
    // released is set before the main thread drops its lock, so a true result shows the other
    // thread got through only after that point.
    std::atomic<bool> trying = false, released = false;
    std::future<bool> other = std::async(std::launch::async, [&] {
        trying = true;
        AuthLock lock(t.path());
        return released.load();
    });
    while (!trying) std::this_thread::yield();
    released = true;
    held.reset();
    EXPECT_TRUE(other.get());
}

TEST(AuthLock, AFolderInItsPlaceIsAClearError)
{
    TempDir t;
    fs::create_directories(t.path() / "auth.lock");
    auto chain = ovik::test::error_chain([&] { AuthLock lock(t.path()); });
    ASSERT_FALSE(chain.empty());
    // The outermost message names the lock path, whatever the underlying system error says.
    EXPECT_EQ(chain.front(), "锁定 auth.lock 失败: " + (t.path() / "auth.lock").string());
}
