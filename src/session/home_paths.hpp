// Paths inside a Codex home: stored rollout paths and the text forms this
// program writes, and the folder names it builds from ids and home names.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ovik::session {

// The path's remainder after `base` when it starts with it (component by
// component), else the whole path; as text with every `\` turned into `/`.
std::string relative_path(const std::filesystem::path& base, const std::filesystem::path& path);

// Whether a stored path is absolute, as std::filesystem::path would say,
// without building one.
bool is_absolute_text(std::string_view stored);

// A stored rollout_path as a file: absolute as it is, relative joined to the home.
std::filesystem::path resolve_in_home(const std::filesystem::path& home, std::string_view stored);

// The absolute form of a file path as text; what this program stores as rollout_path.
std::string absolute_path_text(const std::filesystem::path& path);

// ASCII letters, digits and `-` kept, every other character becomes `_`.
std::string sanitize_segment(std::string_view text);

}  // namespace ovik::session
