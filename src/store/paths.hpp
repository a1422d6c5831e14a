// Where the Codex home is and the fixed file names inside it. codex_home() is
// the only reader of CODEX_HOME.
#pragma once

#include "platform/env.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace ovik {

// The explicit folder (tilde-expanded, otherwise as given), else CODEX_HOME
// (trimmed and unquoted), else "~/.codex". Throws "无法获取用户主目录".
std::filesystem::path codex_home(const std::optional<std::filesystem::path>& explicit_dir = std::nullopt,
                                 const platform::EnvLookup& env = platform::process_env());

// "~", "~/x" and "~\x" become the home directory (joined with x); anything
// else, or no known home directory, gives the path unchanged.
std::filesystem::path expand_home(const std::filesystem::path& path,
                                  const platform::EnvLookup& env = platform::process_env());

std::filesystem::path config_path(const std::filesystem::path& home);  // ovik.toml
std::filesystem::path codex_config_path(const std::filesystem::path& home);  // config.toml
std::filesystem::path auth_path(const std::filesystem::path& home);  // auth.json

// The path's text, with invalid UTF-8 replaced by U+FFFD.
std::string path_to_string(const std::filesystem::path& path);

}  // namespace ovik
