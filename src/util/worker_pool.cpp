/*
 * Worker threads are started in the constructor and each loops in serve, taking queued work under
 * the one mutex. try_submit adds work and wakes one thread. The destructor sets stopping_ and
 * wakes all threads, so they empty the queue before they exit.
 */
#include "util/worker_pool.hpp"

namespace ovik {

WorkerPool::WorkerPool(size_t threads, size_t queue_length) : queue_length_(queue_length)
{
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
}

WorkerPool::~WorkerPool()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

bool WorkerPool::try_submit(std::function<void()> work)
{
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= queue_length_) return false;
        queue_.push_back(std::move(work));
    }
    wake_.notify_one();
    return true;
}

void WorkerPool::serve()
{
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Reached only when stopping_ is set and nothing is left, so work queued before the
            // destructor still runs.
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }
}

}  // namespace ovik
