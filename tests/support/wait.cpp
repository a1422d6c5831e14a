/*
 * Identifies a process through /proc: the file name of its executable must equal `name`, and its
 * environ must contain `env_member` as a substring.
 */
#include "support/wait.hpp"

#include "support/e2e.hpp"

#include <filesystem>

namespace fs = std::filesystem;

namespace ovik::test {

bool runs_program(pid_t pid, const std::string& name, const std::string& env_member)
{
    fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::error_code ec;
    if (fs::read_symlink(proc / "exe", ec).filename() != name) return false;
    try {
        return read_text(proc / "environ").find(env_member) != std::string::npos;
    } catch (const std::exception&) {
        return false;  // gone meanwhile
    }
}

}  // namespace ovik::test
