/*
 * Small helpers for the session commands: path text relative to a base or made absolute, file
 * operations that report failures through Error, file-name segments with unsafe characters
 * replaced, and millisecond timestamps rendered as dates. Times are checked against a fixed
 * calendar range before formatting, and negative values are floored to whole seconds so the
 * leftover is always 0 to 999.
 */
#include "session/helpers.hpp"

#include "store/paths.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace fs = std::filesystem;

namespace ovik::session {

namespace {

// The calendar range of the date library the stored times were meant for
// (years -262144 to 262143); outside it a time has no date form.
constexpr int64_t min_calendar_millis = -8334632937600000;
constexpr int64_t max_calendar_millis = 8210298412799999;

bool in_calendar(int64_t millis)
{
    return millis >= min_calendar_millis && millis <= max_calendar_millis;
}

// Whole seconds (rounded down) and the milliseconds left over.
std::pair<int64_t, int64_t> split_millis(int64_t millis)
{
    // Example: -1500 gives -1 and -500 from the division, adjusted to -2 seconds and 500 ms.
    int64_t secs = millis / 1000;
    int64_t rem = millis % 1000;
    if (rem < 0) {
        rem += 1000;
        secs -= 1;
    }
    return {secs, rem};
}

// Path components without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& p)
{
    std::vector<fs::path> out;
    // `.` components are dropped too, so `a/./b` compares equal to `a/b`.
    for (const auto& c : p)
        if (!c.empty() && c != ".") out.push_back(c);
    return out;
}

}  // namespace

std::string relative_path(const fs::path& base, const fs::path& path)
{
    auto b = components(base);
    auto p = components(path);
    fs::path result = path;
    bool absolute_mismatch = base.has_root_directory() != path.has_root_directory();
    // Only a whole-component prefix counts: base `/a/b` strips `/a/b/c` to `c` but leaves `/a/bc`
    // whole, and equal paths give an empty string.
    if (!absolute_mismatch && b.size() <= p.size() && std::equal(b.begin(), b.end(), p.begin())) {
        result.clear();
        for (size_t i = b.size(); i < p.size(); ++i) result /= p[i];
    }
    std::string out = path_to_string(result);
    // Backslashes become slashes even inside POSIX file names.
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

fs::path resolve_in_home(const fs::path& home, std::string_view stored)
{
    fs::path p{std::string(stored)};
    // An absolute stored path replaces the home entirely.
    return p.is_absolute() ? p : home / p;
}

bool file_exists(const fs::path& path)
{
    std::error_code ec;
    // Errors such as a denied permission count as not existing.
    return fs::exists(path, ec);
}

void create_rollout_dir(const fs::path& file)
{
    fs::path dir = file.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw os_error(ec.value()).context(fmt::format("创建 rollout 目录失败: {}", path_to_string(dir)));
}

void copy_file_over(const fs::path& from, const fs::path& to)
{
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) throw os_error(ec.value());
}

std::string absolute_path_text(const fs::path& path)
{
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    // When absolute() fails, the given path is normalized as it is.
    return path_to_string((ec ? path : abs).lexically_normal());
}

std::string sanitize_segment(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-';
            // Example: `a.b` becomes `a_b`, and `é-1` becomes `_-1`.
            out += keep ? static_cast<char>(b) : '_';
            ++i;
            continue;
        }
        // One `_` per non-ASCII character: skip its continuation bytes.
        out += '_';
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return out;
}

std::string shorten(std::string_view text, size_t width)
{
    return text::shorten_dots(text::escape_control(text), width);
}

std::string format_time(std::optional<int64_t> millis)
{
    if (!millis) return "-";
    // Outside the range the raw number is printed instead of a date.
    if (!in_calendar(*millis)) return fmt::format("{}", *millis);
    return clock::format_utc(split_millis(*millis).first, "%Y-%m-%d %H:%M:%S");
}

std::optional<std::string> rfc3339_from_millis(int64_t millis)
{
    if (!in_calendar(millis)) return std::nullopt;
    auto [secs, rem] = split_millis(millis);
    // The 0 to 999 remainder becomes nanoseconds.
    return clock::rfc3339(secs, static_cast<uint32_t>(rem) * 1000000u);
}

bool is_valid_utf8(std::string_view s)
{
    size_t i = 0;
    // Plain ASCII is the common case; check eight bytes at a time.
    while (i + 8 <= s.size()) {
        uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        // A set high bit in any of the eight bytes ends the fast scan; the byte loop then finds
        // the exact position.
        if (word & 0x8080808080808080ull) break;
        i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    if (i == s.size()) return true;
    std::string_view rest = s.substr(i);
    // Valid exactly when to_valid_utf8 returns the non-ASCII tail unchanged.
    return text::to_valid_utf8(rest) == rest;
}

}  // namespace ovik::session
