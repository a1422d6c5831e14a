/*
 * Converts between the path text this program stores for rollouts and real files, and builds
 * folder-name segments from free text. A stored path is either absolute or taken relative to a
 * home; relative_path produces the relative form by stripping a base component by component, and
 * resolve_in_home reverses it by joining to the home. The functions keep no state and take text
 * out through path_to_string.
 */
#include "session/home_paths.hpp"

#include "store/paths.hpp"

#include <algorithm>
#include <vector>

namespace fs = std::filesystem;

namespace ovik::session {

namespace {

// Path components without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& p)
{
    std::vector<fs::path> out;
    // Empty and "." components are dropped, so "a/./b/" and "a/b" compare equal.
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
    // A relative base never strips an absolute path, and an absolute base never strips a relative
    // one.
    bool absolute_mismatch = base.has_root_directory() != path.has_root_directory();
    if (!absolute_mismatch && b.size() <= p.size() && std::equal(b.begin(), b.end(), p.begin())) {
        result.clear();
        // Example: base "/h" and path "/h/sessions/a.jsonl" give "sessions/a.jsonl"; a path equal
        // to the base gives "".
        for (size_t i = b.size(); i < p.size(); ++i) result /= p[i];
    }
    std::string out = path_to_string(result);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

bool is_absolute_text(std::string_view stored)
{
    // On '/' systems only the first character decides, so the empty text counts as relative.
    if constexpr (fs::path::preferred_separator == '/') return !stored.empty() && stored.front() == '/';
    return fs::path(stored).is_absolute();
}

fs::path resolve_in_home(const fs::path& home, std::string_view stored)
{
    fs::path p{std::string(stored)};
    return p.is_absolute() ? p : home / p;
}

std::string absolute_path_text(const fs::path& path)
{
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    // When making the path absolute fails, the path is normalised as given; ".." is removed
    // lexically, without following links.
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
            out += keep ? static_cast<char>(b) : '_';
            ++i;
            continue;
        }
        // One `_` per non-ASCII character: skip its continuation bytes.
        out += '_';
        // A stray continuation byte starts its own `_` too, so é in UTF-8 and any such run each
        // give one `_`.
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return out;
}

}  // namespace ovik::session
