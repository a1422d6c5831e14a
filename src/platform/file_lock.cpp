#include "platform/file_lock.hpp"

#include "util/error.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace ovik::platform {

namespace {

unsigned major_of(dev_t dev)
{
    return major(dev);
}
unsigned minor_of(dev_t dev)
{
    return minor(dev);
}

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

// Takes the flock on `fd`, trying again after each close of `file`, or else
// after a short, growing pause (a blocking flock could not give up at the
// deadline); `notice` is called once after kWaitNoticeAfter. The watch starts
// before the next try, so a release between the two is not missed. False at
// the deadline; throws the OS error.
bool take_flock(int fd, const std::filesystem::path& file, std::chrono::steady_clock::time_point deadline,
                const WaitNotice& notice)
{
    const auto start = std::chrono::steady_clock::now();
    auto pause = std::chrono::microseconds(200);
    bool noticed = !notice;
    std::optional<CloseWatch> watch;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) throw last_os_error();
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        if (!noticed && now - start >= kWaitNoticeAfter) {
            noticed = true;
            notice();
        }
        if (!watch) {
            watch.emplace(file);
            continue;
        }
        auto until = noticed ? deadline : std::min(deadline, start + kWaitNoticeAfter);
        watch->wait(std::chrono::ceil<std::chrono::microseconds>(
            std::min<std::chrono::steady_clock::duration>(pause, until - now)));
        pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
}

// The whole command line of `pid`, arguments joined by spaces, control bytes as "?".
std::string command_line(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();
    for (char& c : raw) {
        if (c == '\0') c = ' ';
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return raw;
}

}  // namespace

ExclusiveFileLock::ExclusiveFileLock(const std::filesystem::path& lock_file, unsigned create_mode,
                                     const WaitNotice& notice)
{
    fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(create_mode));
    if (fd_ < 0) throw last_os_error();
    if (notice) {
        // Until the notice is due, by tries; then a plain blocking wait.
        try {
            if (take_flock(fd_, lock_file, std::chrono::steady_clock::now() + kWaitNoticeAfter, {})) return;
        } catch (...) {
            ::close(fd_);
            throw;
        }
        notice();
    }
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
                                                                   std::chrono::milliseconds timeout, FileMode mode,
                                                                   const WaitNotice& notice)
{
    mode_t bits = mode == FileMode::OwnerOnly ? 0600 : 0644;
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, bits);
    if (fd < 0) throw last_os_error();
    ExclusiveFileLock lock(fd);
    if (!take_flock(fd, lock_file, std::chrono::steady_clock::now() + timeout, notice)) return std::nullopt;
    return lock;
}

WaitNotice wait_notice_on_stderr(const std::filesystem::path& lock_file)
{
    return [text = "提示: 正在等待 " + lock_file.string() + " 释放锁…\n"] { std::fputs(text.c_str(), stderr); };
}

std::optional<LockHolder> lock_holder(const std::filesystem::path& lock_file)
{
    struct stat st {};
    if (::stat(lock_file.c_str(), &st) != 0) return std::nullopt;
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; a waiter's line has "->" after the number.
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string number, kind, advisory, access, device;
        int pid = 0;
        if (!(fields >> number >> kind >> advisory >> access >> pid >> device) || kind == "->") continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(device.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
        if (major == major_of(st.st_dev) && minor == minor_of(st.st_dev) && inode == st.st_ino && pid > 0)
            return LockHolder{pid, command_line(pid)};
    }
    return std::nullopt;
}

}  // namespace ovik::platform
