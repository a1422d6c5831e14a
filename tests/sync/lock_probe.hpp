// Seeing, without timing anything, that another thread waits for a flock.
#pragma once

#include "support/e2e.hpp"
#include "support/wait.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

namespace ovik::test {

// True once /proc/locks lists a blocked flock request ("->") on `lock_file`;
// false when `task` finishes first (it did not wait) or nothing waits in time.
template <typename T>
bool waits_for_lock(const std::filesystem::path& lock_file, std::future<T>& task)
{
    struct stat st {};
    if (::stat(lock_file.c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    bool blocked = false;
    wait_until([&] {
        if (task.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
        std::string locks = read_text("/proc/locks");
        for (size_t at = locks.find("-> FLOCK"); at != std::string::npos; at = locks.find("-> FLOCK", at + 1)) {
            size_t end = locks.find('\n', at);
            if (locks.substr(at, end - at).find(inode) != std::string::npos) return blocked = true;
        }
        return false;
    });
    return blocked;
}

}  // namespace ovik::test
