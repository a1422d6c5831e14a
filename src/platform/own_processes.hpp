// The processes of the current user, as the scans that look for a running
// Codex or for open files walk them.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace ovik::platform {

struct OwnProcess {
    int pid = 0;
    std::filesystem::path dir;  // "/proc/<pid>"
};

// Every process whose /proc entry belongs to the current user, in no set
// order. Nothing when the process list cannot be read (no /proc on this
// system, or it cannot be opened).
std::optional<std::vector<OwnProcess>> own_processes();

}  // namespace ovik::platform
