// Carrying a Codex conversation on to the next account (`run --carry-on`):
// what the command line says about the Codex it starts, the command that
// resumes the conversation, and the choice of the account that takes over.
#pragma once

#include "platform/context.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ovik::runner {

// What a command line tells about the Codex it starts.
struct CodexCommand {
    bool is_codex = false;  // the program is named `codex`
    // The thread it names: `codex resume ID`, `codex exec resume ID` (not with --last).
    std::optional<std::string> thread;
    // The user's options that `codex resume` accepts too, in their order (with their values).
    std::vector<std::string> resume_options;
};
CodexCommand read_codex_command(const std::vector<std::string>& argv);

// `codex resume [OPTIONS] THREAD` with the options of `argv` that resume accepts
// (its program when that is Codex, else `codex` without options).
std::vector<std::string> resume_command(const std::vector<std::string>& argv, const std::string& thread);

// How long the hand-over waits for Ctrl-C: OVIK_CARRY_ON_DELAY seconds, else 5.
std::chrono::seconds carry_on_delay(const platform::EnvLookup& env);

// Why an account's run ended and which account takes over.
struct HandOver {
    std::string to;  // the next account's id
    std::string from_label;  // "ID <EMAIL>" of both
    std::string to_label;
    bool needs_login = false;  // else a quota window is used up
};

// After a run under account `from` in the store of `store_home`: its quota is
// refreshed in custody; when it still has quota in every window (or cannot
// be refreshed, noted on `err`), nothing. Otherwise the best usable other
// account (no new login needed, quota left in every window), ranked by the
// `policy` (a --policy value, else the store's) on fresh quota. Throws "没有可用的账号: …" when none is.
std::optional<HandOver> next_account(const std::filesystem::path& store_home, const std::string& from,
                                     const std::optional<std::string>& policy, FILE* err);

// "账号 A 的配额已用完，N 秒后改用账号 B 继续对话 T（按 Ctrl-C 取消）" and a newline.
std::string hand_over_line(const HandOver& hand_over, const std::string& thread, std::chrono::seconds delay);

}  // namespace ovik::runner
