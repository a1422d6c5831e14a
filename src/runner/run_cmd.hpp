// Starting other programs: `run` (any command under an account or managed
// home) and `ping` (a minimal `codex exec` per account, several at a time).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ovik::runner {

struct RunArgs {
    std::optional<std::string> account;
    std::optional<std::string> home;
    std::optional<std::filesystem::path> codex_home;
    std::vector<std::string> command;
};

struct PingArgs {
    std::vector<std::string> account;
    size_t concurrency = 5;
    std::optional<std::filesystem::path> codex_home;
    std::string model = "gpt-5.4";
    std::string reasoning_effort = "none";
    std::string prompt = "hello";
};

void run_with_account_or_home(const RunArgs& args);
void ping_codex(const PingArgs& args);

}  // namespace ovik::runner
