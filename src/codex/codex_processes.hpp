// Finding the Codex processes of this user that are running now, each with the
// Codex home it uses. A running Codex keeps the account it started with, so a
// caller that puts another account into a home can tell the user to restart it.
#pragma once

#include <filesystem>
#include <vector>

namespace ovik::codex {

struct CodexProcess {
    int pid = 0;
    // CODEX_HOME of the process (trimmed, "~" expanded, relative to its working
    // folder), else its HOME/.codex; canonical as far as the path exists.
    std::filesystem::path home;
};

// Processes of the current user whose executable is named "codex" (the native
// program the npm launcher starts), in pid order. Processes that cannot be read
// are skipped; on platforms without /proc the list is empty.
std::vector<CodexProcess> running_codex_processes();

// The pids of running_codex_processes() whose home is `home` (compared as
// canonical paths).
std::vector<int> codex_pids_using_home(const std::filesystem::path& home);

}  // namespace ovik::codex
