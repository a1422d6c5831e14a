#include "platform/open_files.hpp"

#include "platform/own_processes.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace ovik::platform {

namespace {

bool all_digits(const char* s)
{
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Adds what one process's descriptors point at (regular files only).
void add_open_files(const std::string& fd_dir, std::set<FileId>& out)
{
    DIR* dir = ::opendir(fd_dir.c_str());
    if (!dir) return;  // another user's process, or it has ended
    while (dirent* e = ::readdir(dir)) {
        if (!all_digits(e->d_name)) continue;
        struct stat st {};
        if (::stat((fd_dir + "/" + e->d_name).c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) out.insert({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
    }
    ::closedir(dir);
}

}  // namespace

std::optional<FileId> file_id(const std::filesystem::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::optional<std::set<FileId>> files_open_by_own_processes()
{
    auto processes = own_processes();
    if (!processes) return std::nullopt;
    std::set<FileId> out;
    bool any_readable = false;
    for (const OwnProcess& p : *processes) {
        std::string fd_dir = (p.dir / "fd").string();
        if (::access(fd_dir.c_str(), R_OK | X_OK) != 0) continue;
        any_readable = true;
        add_open_files(fd_dir, out);
    }
    // Not even this process's descriptors are readable: /proc is hidden or
    // restricted, and an empty set would wrongly say "nothing is open".
    if (!any_readable) return std::nullopt;
    return out;
}

}  // namespace ovik::platform
