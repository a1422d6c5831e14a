#include "platform/own_processes.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace ovik::platform {

std::optional<std::vector<OwnProcess>> own_processes()
{
#ifdef __linux__
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::nullopt;
    const uid_t me = ::getuid();
    std::vector<OwnProcess> out;
    while (dirent* e = ::readdir(proc)) {
        const std::string name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string dir = "/proc/" + name;
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || st.st_uid != me) continue;
        out.push_back({std::stoi(name), dir});
    }
    ::closedir(proc);
    return out;
#else
    return std::nullopt;
#endif
}

}  // namespace ovik::platform
