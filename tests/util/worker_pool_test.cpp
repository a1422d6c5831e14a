#include "util/worker_pool.hpp"

#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace ovik;

TEST(WorkerPool, RefusesWorkBeyondItsQueueAndRunsTheRest)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    auto work = [&] {
        ++started;
        released.wait();
        ++finished;
    };
    {
        WorkerPool pool(1, 2);
        ASSERT_TRUE(pool.try_submit(work));
        ASSERT_TRUE(test::wait_until([&] { return started == 1; }));
        // The one thread is busy: two may wait, a third may not.
        EXPECT_TRUE(pool.try_submit(work));
        EXPECT_TRUE(pool.try_submit(work));
        EXPECT_FALSE(pool.try_submit(work));
        EXPECT_EQ(started, 1);
        release.set_value();
        ASSERT_TRUE(test::wait_until([&] { return finished == 3; }));
        EXPECT_TRUE(pool.try_submit(work));
    }
    // Ending the pool runs what it had accepted.
    EXPECT_EQ(finished, 4);
}
