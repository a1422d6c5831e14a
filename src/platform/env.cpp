/*
 * Wraps the C environment calls: process_env returns a lookup that home_dir and other callers use,
 * adding a password-database fallback for HOME, and the terminal tests ask isatty about the
 * standard descriptors.
 */
#include "platform/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace ovik::platform {

std::optional<std::string> getenv(const std::string& name)
{
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

EnvLookup process_env()
{
    return [](const std::string& name) -> std::optional<std::string> {
        auto v = getenv(name);
        // Without $HOME the password database still knows the user's home.
        if (name == "HOME" && (!v || v->empty())) {
            // A missing entry or an empty directory there leaves the variable's own result, absent
            // or empty.
            if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
        }
        return v;
    };
}

std::optional<std::filesystem::path> home_dir(const EnvLookup& env)
{
    // An empty HOME counts as none, whichever lookup supplied it.
    if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path(*home);
    return std::nullopt;
}

bool stderr_is_terminal()
{
    return isatty(STDERR_FILENO) == 1;
}

bool stdin_is_terminal()
{
    return isatty(STDIN_FILENO) == 1;
}

}  // namespace ovik::platform
