#include "platform/file_lock.hpp"

#include "util/error.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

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

ExclusiveFileLock::~ExclusiveFileLock()
{
    // Closing the descriptor releases the lock.
    ::close(fd_);
}

}  // namespace ovik::platform
