// Small helpers shared by the session commands: paths inside a Codex home,
// name sanitising, table cell cutting, time texts and line splitting.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovik::session {

// The path's remainder after `base` when it starts with it (component by
// component), else the whole path; as text with every `\` turned into `/`.
std::string relative_path(const std::filesystem::path& base, const std::filesystem::path& path);

// A stored rollout_path as a file: absolute as it is, relative joined to the home.
std::filesystem::path resolve_in_home(const std::filesystem::path& home, std::string_view stored);

// Whether something exists at the path (an unreadable place counts as not).
bool file_exists(const std::filesystem::path& path);

// Creates the folder of a rollout file about to be written, with its
// parents. Throws "创建 rollout 目录失败: {}".
void create_rollout_dir(const std::filesystem::path& file);

// Copies a file over whatever is at `to`. Throws the OS error.
void copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to);

// The absolute form of a file path as text; what this program stores as rollout_path.
std::string absolute_path_text(const std::filesystem::path& path);

// ASCII letters, digits and `-` kept, every other character becomes `_`.
std::string sanitize_segment(std::string_view text);

// Control characters escaped; then, over `width` characters, the first
// width-3 characters and "...".
std::string shorten(std::string_view text, size_t width);

// "%Y-%m-%d %H:%M:%S" in UTC, "-" when absent, the plain number when the
// date is beyond the calendar's range.
std::string format_time(std::optional<int64_t> millis);

// RFC 3339 in UTC ("+00:00"); nothing when the date is beyond the calendar's range.
std::optional<std::string> rfc3339_from_millis(int64_t millis);

bool is_valid_utf8(std::string_view text);

// Calls f(line) for every line of `text`: split at "\n", one "\r" before it
// dropped; the empty rest after a final "\n" is no line.
template <typename F>
void for_each_line(std::string_view text, F&& f)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            f(text.substr(pos));
            return;
        }
        size_t end = (nl > pos && text[nl - 1] == '\r') ? nl - 1 : nl;
        f(text.substr(pos, end - pos));
        pos = nl + 1;
    }
}

}  // namespace ovik::session
