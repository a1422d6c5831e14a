// An exclusive advisory lock on a lock file, held for the object's lifetime.
// It is the lock Codex takes around its own writes of shared files, so
// holding it keeps both programs from interleaving a read-modify-write.
// The lock goes with the open file: a process that dies releases it at once.
#pragma once

#include "platform/files.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ovik::platform {

// Called once when a lock is still held by another after kWaitNoticeAfter, so
// that a long wait is not a silent one.
using WaitNotice = std::function<void()>;
inline constexpr std::chrono::seconds kWaitNoticeAfter{1};
// The notice of a command waiting for another program: prints "提示: 正在等待
// {lock_file} 释放锁…" on standard error.
WaitNotice wait_notice_on_stderr(const std::filesystem::path& lock_file);

class ExclusiveFileLock {
public:
    // Creates `lock_file` when missing (with `create_mode`, less the umask) and
    // waits until the lock is ours, calling `notice` as said above. Throws the
    // OS error.
    explicit ExclusiveFileLock(const std::filesystem::path& lock_file, unsigned create_mode = 0644,
                               const WaitNotice& notice = {});
    ~ExclusiveFileLock();
    ExclusiveFileLock(ExclusiveFileLock&& other) noexcept;
    ExclusiveFileLock& operator=(ExclusiveFileLock&& other) noexcept;
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    // Creates `lock_file` with `mode` when missing (never following a symbolic
    // link) and waits at most `timeout` for the lock; nothing when another
    // holder kept it that long. Throws the OS error (a folder is EISDIR).
    static std::optional<ExclusiveFileLock> acquire_within(const std::filesystem::path& lock_file,
                                                           std::chrono::milliseconds timeout, FileMode mode,
                                                           const WaitNotice& notice = {});

private:
    explicit ExclusiveFileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The process holding a lock, as the system's table of locks names it.
struct LockHolder {
    int pid = 0;
    std::string command;  // its command line, arguments joined by spaces; empty when unreadable
};

// Who holds the flock on `lock_file` now; nothing when nobody does or the
// system does not say (no /proc/locks, a holder in another PID namespace).
std::optional<LockHolder> lock_holder(const std::filesystem::path& lock_file);

}  // namespace ovik::platform
