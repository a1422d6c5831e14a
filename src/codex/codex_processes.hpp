// Finding the Codex processes of this user that are running now, each with the
// Codex home it uses. A running Codex keeps the account it started with, so a
// caller that puts another account into a home can tell the user to restart it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ovik::codex {

// What a Codex process is to the account in its home. A plain `codex` starts
// the background server (`codex app-server --listen … --managed-daemon`, its
// own session), which keeps running and keeps its account after the TUI exits
// until `codex app-server daemon stop`; that leaves the helper `codex
// app-server daemon pid-update-loop` running, which holds no account.
enum class CodexRole {
    Client,  // the TUI, `codex exec` and the like: keeps its account until restarted
    AppServer,  // `codex app-server` itself
    Helper,  // the other `codex app-server …` commands (daemon, proxy, ...)
};

// The role of a Codex process from its arguments (argv[0] first).
CodexRole role_of(const std::vector<std::string>& argv);

struct CodexProcess {
    int pid = 0;
    CodexRole role = CodexRole::Client;
    // CODEX_HOME of the process (trimmed, "~" expanded, relative to its working
    // folder), else its HOME/.codex; canonical as far as the path exists.
    std::filesystem::path home;
};

// Processes of the current user whose executable is named "codex" (the native
// program the npm launcher starts), in pid order. Processes that cannot be read
// are skipped; on platforms without /proc the list is empty.
std::vector<CodexProcess> running_codex_processes();

// The running_codex_processes() whose home is `home` (compared as canonical
// paths), helpers left out.
std::vector<CodexProcess> codex_processes_using_home(const std::filesystem::path& home);
// Their pids.
std::vector<int> codex_pids_using_home(const std::filesystem::path& home);

}  // namespace ovik::codex
