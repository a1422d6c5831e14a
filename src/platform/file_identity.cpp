/*
 * Reads a file's device, inode, size and modification time with one stat that follows links, so
 * two readings compare with ==.
 */
#include "platform/file_identity.hpp"

#include "util/error.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace ovik::platform {

std::optional<FileIdentity> file_identity(const std::filesystem::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw last_os_error();
    }
    // The time is in nanoseconds: tv_sec 2 and tv_nsec 500 give 2'000'000'500.
    return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                        static_cast<uint64_t>(st.st_size),
                        static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace ovik::platform
