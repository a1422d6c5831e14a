#include "platform/file_lock.hpp"

#include "util/error.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace ovik::platform {

namespace {

// Tells a waiter when the lock file is closed, which is how a holder lets go
// (see the destructor), so the lock passes on at once instead of at the
// waiter's next look. Where the file system cannot tell, the waiter just pauses.
class CloseWatch {
public:
    explicit CloseWatch(const std::filesystem::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        constexpr uint32_t closes = IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_DONT_FOLLOW;
        if (fd_ >= 0 && ::inotify_add_watch(fd_, file.c_str(), closes) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~CloseWatch()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    CloseWatch(const CloseWatch&) = delete;
    CloseWatch& operator=(const CloseWatch&) = delete;

    // Returns after `pause`, or sooner when the file is closed by anyone.
    void wait(std::chrono::microseconds pause) const
    {
        if (fd_ < 0) {
            std::this_thread::sleep_for(pause);
            return;
        }
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pause);
        timespec limit{static_cast<time_t>(seconds.count()),
                       static_cast<long>(std::chrono::nanoseconds(pause - seconds).count())};
        pollfd watch{fd_, POLLIN, 0};
        ::ppoll(&watch, 1, &limit, nullptr);
        char events[4096];
        while (::read(fd_, events, sizeof events) > 0) {}
    }

private:
    int fd_;
};

}  // namespace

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

    // Trying again after each close of the file, or else after a short, growing
    // pause: a blocking flock could not give up at the limit. The watch starts
    // before the next try, so a release between the two is not missed.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::microseconds(200);
    std::optional<CloseWatch> watch;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) throw last_os_error();
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        if (!watch) {
            watch.emplace(lock_file);
            continue;
        }
        watch->wait(std::chrono::ceil<std::chrono::microseconds>(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now)));
        pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
}

}  // namespace ovik::platform
