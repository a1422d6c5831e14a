// Finding a program on PATH and running one briefly for its output (as
// `codex --version` is run): stdin from the null device, a deadline, no shell.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ovik::platform {

// The first executable file named `program` in the folders of PATH.
std::optional<std::filesystem::path> find_on_path(const std::string& program);

struct Captured {
    std::optional<int> exit_code;  // absent when killed by a signal
    std::string output;  // standard output and error, in order of arrival
};

// Runs argv (argv[0] searched on PATH). Nothing when it cannot be started or
// does not finish within `limit` (it is killed then).
std::optional<Captured> run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace ovik::platform
