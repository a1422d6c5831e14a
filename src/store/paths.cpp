/*
 * Finds the Codex home and builds the fixed file paths inside it. codex_home prefers an explicit
 * folder, then CODEX_HOME, then the user's home, expanding a leading tilde through expand_home.
 */
#include "store/paths.hpp"

#include "util/error.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace ovik {

std::string path_to_string(const fs::path& path)
{
    return text::to_valid_utf8(path.string());
}

fs::path expand_home(const fs::path& path, const platform::EnvLookup& env)
{
    std::string s = path_to_string(path);
    bool lone = s == "~";
    // Only a lone tilde or a tilde followed by a separator counts; "~user" comes back unchanged.
    bool with_sep = s.size() >= 2 && s[0] == '~' && (s[1] == '/' || s[1] == '\\');
    if (!lone && !with_sep) return path;
    auto home = platform::home_dir(env);
    if (!home) return path;
    // "~/a/b" drops its first two characters, giving home / "a/b".
    return lone ? *home : *home / s.substr(2);
}

namespace {

std::string strip_char(std::string s, char c)
{
    size_t b = s.find_first_not_of(c);
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(c);
    return s.substr(b, e - b + 1);
}

}  // namespace

fs::path codex_home(const std::optional<fs::path>& explicit_dir, const platform::EnvLookup& env)
{
    if (explicit_dir) return expand_home(*explicit_dir, env);
    if (auto raw = env("CODEX_HOME"); raw && text::is_valid_utf8(*raw)) {
        // Blanks, then runs of double and single quotes at either end, come off, so `  "~/x" `
        // gives "~/x". A value that ends up empty, or is not valid UTF-8, falls to ~/.codex.
        std::string v = text::trim(*raw);
        v = strip_char(v, '"');
        v = strip_char(v, '\'');
        v = text::trim(v);
        if (!v.empty()) return expand_home(fs::path(v), env);
    }
    auto home = platform::home_dir(env);
    if (!home) throw Error("无法获取用户主目录");
    return *home / ".codex";
}

fs::path config_path(const fs::path& home)
{
    return home / "ovik.toml";
}
fs::path codex_config_path(const fs::path& home)
{
    return home / "config.toml";
}
fs::path auth_path(const fs::path& home)
{
    return home / "auth.json";
}

}  // namespace ovik
