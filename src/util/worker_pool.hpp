// A fixed set of worker threads behind a queue of bounded length: work that is
// costly per item runs at most `threads` at a time, and work that cannot even
// wait in the queue is refused at once instead of piling up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ovik {

class WorkerPool {
public:
    WorkerPool(size_t threads, size_t queue_length);
    // Runs what is queued, then ends the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `work`, which must not throw; false, with `work` not run, when
    // `queue_length` items already wait.
    bool try_submit(std::function<void()> work);

private:
    void serve();

    size_t queue_length_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace ovik
