// Waiting for something to happen instead of for a fixed time: the condition
// is checked again and again until it holds, and only a deadline far beyond
// any normal wait ends the look (a loaded machine is slow, not stuck).
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <sys/types.h>
#include <thread>

namespace ovik::test {

inline constexpr std::chrono::seconds kPatience{30};

// True as soon as `done()` does; false when it still does not after `patience`.
template <typename Condition>
bool wait_until(Condition&& done, std::chrono::steady_clock::duration patience = kPatience)
{
    auto deadline = std::chrono::steady_clock::now() + patience;
    auto pause = std::chrono::microseconds(500);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20'000));
    }
    return true;
}

// Whether process `pid` runs the program named `name` and its environment
// (filled in a moment after the program changes) holds `env_member`.
bool runs_program(pid_t pid, const std::string& name, const std::string& env_member);

}  // namespace ovik::test
