// An exclusive advisory lock on a lock file, held for the object's lifetime.
// It is the lock Codex takes around its own writes of shared files, so
// holding it keeps both programs from interleaving a read-modify-write.
// The lock goes with the open file: a process that dies releases it at once.
#pragma once

#include "platform/files.hpp"

#include <chrono>
#include <filesystem>
#include <optional>

namespace ovik::platform {

class ExclusiveFileLock {
public:
    // Creates `lock_file` when missing (with `create_mode`, less the umask) and
    // waits until the lock is ours. Throws the OS error.
    explicit ExclusiveFileLock(const std::filesystem::path& lock_file, unsigned create_mode = 0644);
    ~ExclusiveFileLock();
    ExclusiveFileLock(ExclusiveFileLock&& other) noexcept;
    ExclusiveFileLock& operator=(ExclusiveFileLock&& other) noexcept;
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    // Creates `lock_file` with `mode` when missing (never following a symbolic
    // link) and waits at most `timeout` for the lock; nothing when another
    // holder kept it that long. Throws the OS error (a folder is EISDIR).
    static std::optional<ExclusiveFileLock> acquire_within(const std::filesystem::path& lock_file,
                                                           std::chrono::milliseconds timeout, FileMode mode);

private:
    explicit ExclusiveFileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace ovik::platform
