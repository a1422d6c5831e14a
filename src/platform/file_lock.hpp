// An exclusive advisory lock on a lock file, held for the object's lifetime.
// It is the lock Codex takes around its own writes of shared files, so
// holding it keeps both programs from interleaving a read-modify-write.
#pragma once

#include <filesystem>

namespace ovik::platform {

class ExclusiveFileLock {
public:
    // Creates `lock_file` when missing (with `create_mode`, less the umask) and
    // waits until the lock is ours. Throws the OS error.
    explicit ExclusiveFileLock(const std::filesystem::path& lock_file, unsigned create_mode = 0644);
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace ovik::platform
