#include "platform/files.hpp"

#include "util/error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>

namespace ovik::platform {

namespace {

mode_t bits(FileMode mode)
{
    return mode == FileMode::OwnerOnly ? 0600 : 0644;
}

}  // namespace

void write_new_file_synced(const std::filesystem::path& path, std::string_view bytes, FileMode mode)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits(mode));
    if (fd < 0) throw last_os_error();
    auto fail_with = [&](int err) {
        ::close(fd);
        ::unlink(path.c_str());
        throw os_error(err);
    };
    // The umask may have narrowed a Normal file; an OwnerOnly file is exact already.
    if (mode == FileMode::OwnerOnly && ::fchmod(fd, 0600) != 0) fail_with(errno);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_with(errno);
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) fail_with(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        throw os_error(err);
    }
}

void sync_file(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw last_os_error();
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) throw os_error(err);
}

void sync_directory(const std::filesystem::path& dir)
{
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

void set_file_mode(const std::filesystem::path& path, FileMode mode)
{
    if (::chmod(path.c_str(), bits(mode)) != 0) throw last_os_error();
}

void create_private_directories(const std::filesystem::path& dir)
{
    std::error_code ec;
    if (dir.has_parent_path()) {
        std::filesystem::create_directories(dir.parent_path(), ec);
        if (ec) throw os_error(ec.value());
    }
    // Created with its final mode, so it is never readable by others, not even briefly.
    if (::mkdir(dir.c_str(), 0700) == 0) {
        if (::chmod(dir.c_str(), 0700) != 0) throw last_os_error();  // in case the umask took owner bits
        return;
    }
    int err = errno;
    if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return;
    throw os_error(err);
}

namespace {

// A read-only descriptor of a regular file, and its size. O_NONBLOCK: opening
// a FIFO must not wait for a writer; fstat then refuses it.
int open_regular(const std::filesystem::path& path, off_t& size)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw last_os_error();
    auto fail_with = [&](Error e) {
        ::close(fd);
        throw e;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail_with(last_os_error());
    if (S_ISDIR(st.st_mode)) fail_with(os_error(EISDIR));
    if (!S_ISREG(st.st_mode)) fail_with(Error(fmt::format("不是普通文件: {}", path.string())));
    size = st.st_size;
    return fd;
}

}  // namespace

bool exists_at(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::FILE* open_regular_file(const std::filesystem::path& path)
{
    off_t size = 0;
    int fd = open_regular(path, size);
    std::FILE* file = ::fdopen(fd, "rb");
    if (!file) {
        int err = errno;
        ::close(fd);
        throw os_error(err);
    }
    return file;
}

std::string read_whole_file(const std::filesystem::path& path)
{
    off_t size = 0;
    int fd = open_regular(path, size);
    auto fail_with = [&](Error e) {
        ::close(fd);
        throw e;
    };
    auto too_large = [&] { return Error(fmt::format("文件超过 {} MiB: {}", kMaxReadBytes >> 20, path.string())); };
    if (static_cast<uint64_t>(size) > kMaxReadBytes) fail_with(too_large());

    // Read straight into the result: a start then touches no more memory than the file's size.
    std::string out(static_cast<size_t>(size), '\0');
    size_t filled = 0;
    char more[4096];
    while (true) {
        bool room = filled < out.size();
        ssize_t n = room ? ::read(fd, out.data() + filled, out.size() - filled) : ::read(fd, more, sizeof more);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_with(last_os_error());
        }
        if (n == 0) break;
        if (!room) out.append(more, static_cast<size_t>(n));
        filled += static_cast<size_t>(n);
        // A file that grows while read is held to the same limit.
        if (filled > kMaxReadBytes) fail_with(too_large());
    }
    ::close(fd);
    out.resize(filled);
    return out;
}

}  // namespace ovik::platform
