/*
 * Reads a Codex command line to find the thread it resumes and the options worth keeping, rebuilds
 * a `codex resume` command from them, and picks the account that takes over after a run.
 * read_codex_command walks argv once, sorting plain words from options by the three option tables,
 * and resume_command reuses its result. next_account loads the store twice: first to refresh only
 * the finished account's quota and decide whether a hand-over is due, then afresh to refresh and
 * rank the other accounts. label and hand_over_line format the notice.
 */
#include "runner/carry_on.hpp"

#include "account/auto_select.hpp"
#include "account/custody.hpp"
#include "account/quota_refresh.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace fs = std::filesystem;

namespace ovik::runner {

namespace {

// Options of `codex resume` (Codex 0.169) that take a value, and those that do not.
constexpr std::array kResumeValueOptions = {"-c",        "--config",  "--enable",
                                            "--disable", "--remote",  "--remote-auth-token-env",
                                            "-m",        "--model",   "--local-provider",
                                            "-p",        "--profile", "-s",
                                            "--sandbox", "-C",        "--cd",
                                            "--add-dir", "-a",        "--ask-for-approval"};
// Flags without a value; one is kept for the resume command only when written bare, so
// `--search=x` is dropped.
constexpr std::array kResumeFlags = {"--strict-config",
                                     "--oss",
                                     "--approve-for-me",
                                     "--dangerously-bypass-approvals-and-sandbox",
                                     "--dangerously-bypass-hook-trust",
                                     "--search",
                                     "--no-alt-screen",
                                     "--no-daemon"};
// Options of other Codex commands whose value must not be taken for a word of the command.
constexpr std::array kOtherValueOptions = {"-i",     "--image", "-o", "--output-last-message", "--output-schema",
                                           "--color"};

// Matches by text, not by pointer: each const char* entry is compared with the string_view.
template <size_t N>
bool among(const std::array<const char*, N>& names, std::string_view name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_codex_program(const std::string& program)
{
    // Only the last path component counts, so `/usr/bin/codex` and `codex` match but `codex.exe`
    // does not.
    return fs::path(program).filename() == "codex";
}

std::string label(const Account& account)
{
    return fmt::format("{} <{}>", account.id, text::escape_control(account.email));
}

}  // namespace

CodexCommand read_codex_command(const std::vector<std::string>& argv)
{
    CodexCommand out;
    // An empty or non-Codex command gives is_codex false, no thread and no options.
    if (argv.empty() || !is_codex_program(argv[0])) return out;
    out.is_codex = true;
    std::vector<std::string> words;
    bool last = false;
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        // Everything after `--` is a word, even when it starts with a dash.
        if (arg == "--") {
            words.insert(words.end(), argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
            break;
        }
        // A lone `-` and any argument not starting with `-` are words.
        if (arg.size() < 2 || arg[0] != '-') {
            words.push_back(arg);
            continue;
        }
        if (arg == "--last") last = true;
        // "--name=value" and "-xVALUE" carry their value.
        bool long_option = arg.starts_with("--");
        // For `--model=x` the name is `--model`; for `-mgpt` it is `-m`, since a short option's
        // name is its first two characters.
        std::string name = long_option ? arg.substr(0, arg.find('=')) : arg.substr(0, 2);
        bool attached = long_option ? name.size() < arg.size() : arg.size() > 2;
        bool takes_value = among(kResumeValueOptions, name) || among(kOtherValueOptions, name);
        // Value options that resume accepts are kept attached or not; value options of other
        // commands are dropped but still consume their value, so it is not taken for a word.
        // Options in no table are dropped, and the argument after them is read on its own.
        bool keep = among(kResumeValueOptions, name) || (among(kResumeFlags, name) && !attached);
        if (keep) out.resume_options.push_back(arg);
        // A value option at the very end of argv has nothing to consume.
        if (takes_value && !attached && i + 1 < argv.size()) {
            ++i;
            if (keep) out.resume_options.push_back(argv[i]);
        }
    }
    // Example: `codex exec resume T` gives words {exec, resume, T}, at = 1 and thread T; with
    // `--last` anywhere there is no thread.
    size_t at = !words.empty() && (words[0] == "exec" || words[0] == "e") ? 1 : 0;
    if (!last && words.size() > at + 1 && words[at] == "resume") out.thread = words[at + 1];
    return out;
}

std::vector<std::string> resume_command(const std::vector<std::string>& argv, const std::string& thread)
{
    CodexCommand codex = read_codex_command(argv);
    // A non-Codex program yields no options, so the result is just `codex resume THREAD`.
    std::vector<std::string> out = {codex.is_codex ? argv[0] : "codex", "resume"};
    out.insert(out.end(), codex.resume_options.begin(), codex.resume_options.end());
    out.push_back(thread);
    return out;
}

std::chrono::seconds carry_on_delay(const platform::EnvLookup& env)
{
    // A value that is not a whole number from 0 to 3600 with nothing after it, such as `10s`, `-1`
    // or `4000`, leaves the default of 5.
    int64_t seconds = 5;
    if (auto value = env("OVIK_CARRY_ON_DELAY")) {
        int64_t parsed = 0;
        auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), parsed);
        if (ec == std::errc() && end == value->data() + value->size() && parsed >= 0 && parsed <= 3600)
            seconds = parsed;
    }
    return std::chrono::seconds(seconds);
}

std::optional<HandOver> next_account(const fs::path& store_home, const std::string& from,
                                     const std::optional<std::string>& given_policy, FILE* err)
{
    Store snapshot = account::load_synced_store(store_home);
    // An account no longer in the store gets no hand-over.
    if (!snapshot.account_by_id(from)) return std::nullopt;
    account::QuotaRefreshReport report = account::refresh_quotas_in_custody(store_home, snapshot, {from}, false, 0, 1);
    const Account* ran = snapshot.account_by_id(from);
    // Only when below_threshold(…, 1) holds for the account after its refresh is there a
    // hand-over.
    if (!ran || !account::below_threshold(*ran, 1)) return std::nullopt;
    // A failed refresh stops the carry-on, unless the account now needs a new login, which is
    // itself a reason to hand over.
    if (!report.failures.empty() && !ran->requires_reauth) {
        fmt::print(err, "提示: 无法刷新账号 {} 的配额，不再继续对话: {}\n", label(*ran),
                   text::escape_control(report.failures.front().message));
        return std::nullopt;
    }
    HandOver out{"", label(*ran), "", ran->requires_reauth};

    // A fresh load rather than the first snapshot.
    Store others = account::load_synced_store(store_home);
    const account::AutoPolicy policy = account::choose_policy(others, given_policy);
    account::refresh_quotas_for_auto_select(store_home, others, err);
    std::optional<std::string> next = account::best_usable_account(others, policy, 1, from);
    // Having no successor throws instead of returning nullopt, so the caller sees why the
    // conversation stops.
    if (!next)
        fail("没有可用的账号: 账号 {} {}，其他账号的配额也已用完或需要重新登录", out.from_label,
             out.needs_login ? "需要重新登录" : "的配额已用完");
    out.to = *next;
    // out.to must name an account in others; the pointer is not checked.
    out.to_label = label(*others.account_by_id(out.to));
    return out;
}

std::string hand_over_line(const HandOver& hand_over, const std::string& thread, std::chrono::seconds delay)
{
    return fmt::format("账号 {} {}，{} 秒后改用账号 {} 继续对话 {}（按 Ctrl-C 取消）\n", hand_over.from_label,
                       hand_over.needs_login ? "需要重新登录" : "的配额已用完", delay.count(), hand_over.to_label,
                       text::escape_control(thread));
}

}  // namespace ovik::runner
