// An exclusive advisory lock on a lock file, held for the object's lifetime.
// It is the lock Codex takes around its own writes of shared files, so
// holding it keeps both programs from interleaving a read-modify-write.
#pragma once

#include <filesystem>
#include <memory>

namespace ovik::platform {

class ExclusiveFileLock {
public:
    // Creates `lock_file` when missing and waits until the lock is ours.
    // Throws the OS error.
    explicit ExclusiveFileLock(const std::filesystem::path& lock_file);
    ~ExclusiveFileLock();
    // Takes the lock only when no one holds it (not even this process through
    // another descriptor); nothing when it is taken. Throws the OS error.
    static std::unique_ptr<ExclusiveFileLock> try_acquire(const std::filesystem::path& lock_file);
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

private:
    explicit ExclusiveFileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace ovik::platform
