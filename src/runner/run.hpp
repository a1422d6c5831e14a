// Starting other programs: `run` (any command under an account or managed
// home) and `ping` (a minimal `codex exec` per account, several at a time).
// A ping child that outlives its time limit is killed with everything it
// started, so a Codex waiting forever for the network never hangs `ping`.
#pragma once

#include "platform/context.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovik::runner {

struct RunArgs {
    std::optional<std::string> account;
    std::optional<std::string> home;
    std::optional<std::filesystem::path> codex_home;
    std::vector<std::string> command;
    bool auto_select = false;  // --auto
    bool carry_on = false;  // --carry-on
    std::optional<std::string> policy;  // --policy, the ranking of --auto and --carry-on
};

struct PingArgs {
    std::vector<std::string> account;
    size_t concurrency = 5;
    std::optional<std::filesystem::path> codex_home;
    std::string model = "gpt-5.4";
    std::string reasoning_effort = "none";
    std::string prompt = "hello";
};

// `run`: the command runs with CODEX_HOME set to the target home, under the
// account given, chosen (--auto, "自动选择账号: …" on standard error) or bound
// to the managed home; afterwards the home gets back the account it held
// (account::HomeLoan). Returns the exit status to leave with: the child's,
// 128 + the signal number for a child killed by one ("命令退出失败: status={}"
// on standard error for either).
int run_with_account_or_home(const platform::Context& ctx, const RunArgs& args);
// `ping`: prepares every account's ping home one at a time, then pings.
void ping_codex(const platform::Context& ctx, const PingArgs& args);

// One account to ping: its id (the label in all output) and its private home.
struct PingJob {
    std::string id;
    std::filesystem::path home;
};

// How long one ping child may run.
inline constexpr std::chrono::seconds kPingTimeout{180};

// Runs the jobs in batches of `concurrency` (0 counts as 1), reporting each as it
// is collected in start order: "ping ok: {}" on stdout, "ping failed: {}: {}" on
// stderr. Throws "部分账号 ping 失败: {} 个" when any failed.
void ping_codex_many(const std::vector<PingJob>& jobs, const std::string& model, const std::string& effort,
                     const std::string& prompt, size_t concurrency, std::chrono::seconds timeout = kPingTimeout);

// codex exec --ignore-user-config -c model_reasoning_effort="EFFORT" --model MODEL --skip-git-repo-check PROMPT
std::vector<std::string> ping_command(const std::string& model, const std::string& effort, const std::string& prompt);

// Runs one command with CODEX_HOME set to `home` (output discarded when `quiet`).
// Throws "启动命令失败: {}" (context), "命令退出失败: status={}", or "命令超时: {}s"
// after killing the child and its children when it outlives `timeout`.
void run_codex_ping(const std::vector<std::string>& argv, const std::filesystem::path& home, bool quiet,
                    std::chrono::seconds timeout);

// Every character other than an ASCII letter, digit, "-" or "_" becomes "_".
std::string safe_path_component(std::string_view text);

}  // namespace ovik::runner
