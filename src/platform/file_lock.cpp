#include "platform/file_lock.hpp"

#include "util/error.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace ovik::platform {

ExclusiveFileLock::ExclusiveFileLock(const std::filesystem::path& lock_file, unsigned create_mode)
{
    fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(create_mode));
    if (fd_ < 0) throw last_os_error();
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd_);
        throw os_error(err);
    }
}

ExclusiveFileLock::ExclusiveFileLock(ExclusiveFileLock&& other) noexcept : fd_(other.fd_)
{
    other.fd_ = -1;
}

ExclusiveFileLock& ExclusiveFileLock::operator=(ExclusiveFileLock&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

ExclusiveFileLock::~ExclusiveFileLock()
{
    // Closing the descriptor releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

std::optional<ExclusiveFileLock> ExclusiveFileLock::acquire_within(const std::filesystem::path& lock_file,
                                                                   std::chrono::milliseconds timeout, FileMode mode)
{
    mode_t bits = mode == FileMode::OwnerOnly ? 0600 : 0644;
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, bits);
    if (fd < 0) throw last_os_error();
    ExclusiveFileLock lock(fd);

    // Polling with a short, growing pause: a holder keeps the lock for a few
    // milliseconds, and a blocking flock could not give up at the limit.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) throw last_os_error();
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
}

}  // namespace ovik::platform
