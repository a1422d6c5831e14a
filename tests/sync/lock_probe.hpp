// Seeing, without timing anything, that another thread waits for a flock.
#pragma once

#include "support/e2e.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace ovik::test {

// True once /proc/locks lists a blocked flock request ("->") on `lock_file`;
// false when `task` finishes first (it did not wait) or after ten seconds.
template <typename T>
bool waits_for_lock(const std::filesystem::path& lock_file, std::future<T>& task)
{
    struct stat st {};
    if (::stat(lock_file.c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    for (int i = 0; i < 10'000; ++i) {
        if (task.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return false;
        std::string locks = read_text("/proc/locks");
        for (size_t at = locks.find("-> FLOCK"); at != std::string::npos; at = locks.find("-> FLOCK", at + 1)) {
            size_t end = locks.find('\n', at);
            if (locks.substr(at, end - at).find(inode) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace ovik::test
