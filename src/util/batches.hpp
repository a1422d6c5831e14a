// Bounded fan-out: tasks run on threads of their own, a batch at a time. A batch
// starts together and the next one starts only when every task of the batch has
// been collected, so at most `concurrency` tasks ever run at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <future>
#include <string>
#include <type_traits>
#include <vector>

namespace ovik {

// Runs task(i) for every i below `count` in batches of `concurrency` (0 counts
// as 1) and calls collect(i, result, nullptr) for each in start order as it is
// collected; a task whose thread could not be started gives
// collect(i, nullptr, &error_text) instead. Tasks must not throw.
template <typename Task, typename Collect>
void run_in_batches(size_t count, size_t concurrency, Task task, Collect collect)
{
    using Result = std::invoke_result_t<Task&, size_t>;
    size_t batch = concurrency == 0 ? 1 : concurrency;
    for (size_t start = 0; start < count; start += batch) {
        size_t end = std::min(count, start + batch);
        std::vector<std::future<Result>> tasks;
        std::vector<std::string> launch_errors(end - start);
        for (size_t i = start; i < end; ++i) {
            try {
                tasks.push_back(std::async(std::launch::async, task, i));
            } catch (const std::exception& e) {
                tasks.emplace_back();
                launch_errors[i - start] = e.what();
            }
        }
        for (size_t k = 0; k < tasks.size(); ++k) {
            if (tasks[k].valid()) {
                Result result = tasks[k].get();
                collect(start + k, &result, nullptr);
            } else {
                collect(start + k, nullptr, &launch_errors[k]);
            }
        }
    }
}

}  // namespace ovik
