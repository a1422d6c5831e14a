/*
 * Finds the running Codex processes of the current user on Linux by reading each process's /proc
 * entries: the exe link, environ, cmdline and cwd. Each process's home is worked out from its own
 * CODEX_HOME or HOME and then canonicalized. codex_processes_using_home canonicalizes the
 * requested path the same way, so the two can be compared as plain paths. On other platforms the
 * list stays empty.
 */
#include "codex/codex_processes.hpp"

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/own_processes.hpp"
#include "util/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

namespace ovik::codex {

namespace {

fs::path canonical_or_plain(const fs::path& p)
{
    std::error_code ec;
    fs::path c = fs::weakly_canonical(p, ec);
    // If weakly_canonical fails, the lexically normalized path is used, so a comparison can still
    // be made.
    return ec ? p.lexically_normal() : c;
}

#ifdef __linux__

// The value of `name` in a NUL-separated environment block.
std::optional<std::string> env_value(std::string_view block, std::string_view name)
{
    // Entries look like NAME=value, and an '=' must follow the name directly, so "HOMEX=/a" does
    // not match "HOME". For example, "HOME=/h\0PATH=/b" with name "HOME" gives "/h". The first
    // match wins.
    size_t at = 0;
    while (at < block.size()) {
        size_t end = block.find('\0', at);
        if (end == std::string_view::npos) end = block.size();
        std::string_view entry = block.substr(at, end - at);
        if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=')
            return std::string(entry.substr(name.size() + 1));
        at = end + 1;
    }
    return std::nullopt;
}

// The NUL-terminated arguments of /proc/PID/cmdline.
std::vector<std::string> arguments(std::string_view cmdline)
{
    std::vector<std::string> out;
    for (size_t at = 0; at < cmdline.size();) {
        // min with size covers a last argument that has no NUL. A trailing NUL adds no empty
        // argument, because the loop stops at the end: "codex\0app-server\0" gives {"codex",
        // "app-server"}.
        size_t end = std::min(cmdline.find('\0', at), cmdline.size());
        out.emplace_back(cmdline.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::optional<CodexProcess> read_codex_process(const fs::path& dir, int pid)
{
    std::error_code ec;
    std::string exe = fs::read_symlink(dir / "exe", ec).filename().string();
    // The link cannot be read when the process has exited or is not readable; such a process is
    // skipped.
    if (ec) return std::nullopt;
    // An executable replaced on disk (an upgrade while Codex runs) reads "codex (deleted)".
    constexpr std::string_view deleted = " (deleted)";
    // The size check keeps a non-empty name after the suffix is stripped.
    if (exe.size() > deleted.size() && exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
    if (exe != "codex") return std::nullopt;

    std::string environ, cmdline;
    try {
        environ = platform::read_whole_file(dir / "environ");
        cmdline = platform::read_whole_file(dir / "cmdline");
    } catch (...) {
        // Any read failure, such as a process exiting between reads, skips that process.
        return std::nullopt;
    }
    std::vector<std::string> argv = arguments(cmdline);
    std::optional<fs::path> user_home;
    // A missing or empty HOME in the process's environment falls back to this program's home
    // folder.
    if (auto h = env_value(environ, "HOME"); h && !h->empty()) user_home = fs::path(*h);
    else user_home = platform::home_dir();

    fs::path home;
    std::string codex_home = text::trim(env_value(environ, "CODEX_HOME").value_or(""));
    if (!codex_home.empty()) {
        // Only "~" alone or a "~/" prefix is expanded; "~user/x" stays a literal path.
        if (codex_home == "~" || codex_home.starts_with("~/")) {
            if (!user_home) return std::nullopt;
            home = codex_home == "~" ? *user_home : *user_home / codex_home.substr(2);
        } else {
            home = codex_home;
        }
        // A relative home is resolved against the process's own working folder, not this
        // program's.
        if (home.is_relative()) {
            fs::path cwd = fs::read_symlink(dir / "cwd", ec);
            if (ec) return std::nullopt;
            home = cwd / home;
        }
    } else {
        if (!user_home) return std::nullopt;
        home = *user_home / ".codex";
    }
    return CodexProcess{pid, role_of(argv), canonical_or_plain(home)};
}

#endif

}  // namespace

CodexRole role_of(const std::vector<std::string>& argv)
{
    // For example, {"codex","app-server","--listen","x"} is AppServer,
    // {"codex","app-server","daemon","stop"} is Helper, and {"codex","exec"} is Client.
    if (argv.size() < 2 || argv[1] != "app-server") return CodexRole::Client;
    // The server takes options only; a further word is one of its subcommands.
    if (argv.size() == 2 || argv[2].starts_with("-")) return CodexRole::AppServer;
    return CodexRole::Helper;
}

std::vector<CodexProcess> running_codex_processes()
{
    std::vector<CodexProcess> found;
#ifdef __linux__
    // If the process list cannot be read, the result is an empty list.
    for (const platform::OwnProcess& own : platform::own_processes().value_or(std::vector<platform::OwnProcess>{}))
        if (auto p = read_codex_process(own.dir, own.pid)) found.push_back(std::move(*p));
    std::sort(found.begin(), found.end(), [](const CodexProcess& a, const CodexProcess& b) { return a.pid < b.pid; });
#endif
    return found;
}

std::vector<CodexProcess> codex_processes_using_home(const fs::path& home)
{
    std::vector<CodexProcess> found;
    std::error_code ec;
    fs::path absolute = fs::absolute(home, ec);
    // The home is made absolute and canonicalized the same way as the process homes; if making it
    // absolute fails, the path is used as given.
    fs::path wanted = canonical_or_plain(ec ? home : absolute);
    for (CodexProcess& p : running_codex_processes())
        if (p.home == wanted && p.role != CodexRole::Helper) found.push_back(std::move(p));
    return found;
}

std::vector<int> codex_pids_using_home(const fs::path& home)
{
    std::vector<int> pids;
    for (const CodexProcess& p : codex_processes_using_home(home)) pids.push_back(p.pid);
    return pids;
}

}  // namespace ovik::codex
