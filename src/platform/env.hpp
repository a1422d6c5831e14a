// The process environment as the rest of the program sees it: variables, the
// user's home directory, whether a stream is a terminal. Linux/POSIX today;
// a Windows port changes the files in src/platform only.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ovik::platform {

// Looks up one environment variable; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

std::optional<std::string> getenv(const std::string& name);
// The real process environment as an EnvLookup; its "HOME" falls back to the
// password database entry of the current user when the variable is unset.
EnvLookup process_env();

// The user's home directory ("HOME" of the lookup); nothing when it has none.
std::optional<std::filesystem::path> home_dir(const EnvLookup& env = process_env());

bool stderr_is_terminal();
bool stdin_is_terminal();

}  // namespace ovik::platform
