#include "runner/run.hpp"

#include "account/auto_select.hpp"
#include "account/home.hpp"
#include "account/home_handover.hpp"
#include "account/home_loan.hpp"
#include "account/registry.hpp"
#include "account/switch.hpp"
#include "platform/files.hpp"
#include "platform/interrupt.hpp"
#include "platform/process.hpp"
#include "platform/progress.hpp"
#include "runner/carry_on.hpp"
#include "session/state_db.hpp"
#include "store/paths.hpp"
#include "store/store.hpp"
#include "util/batches.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <csignal>
#include <cstdio>

namespace ovik::runner {

namespace {

namespace fs = std::filesystem;

platform::Child start(const std::vector<std::string>& argv, const fs::path& home, bool quiet, bool own_group)
{
    platform::ProcessOptions options;
    options.env_var = std::pair<std::string, std::string>("CODEX_HOME", home.string());
    options.discard_output = quiet;
    options.own_process_group = own_group;
    return with_context(fmt::format("启动命令失败: {}", fmt::join(argv, " ")),
                        [&] { return platform::Child::spawn(argv, options); });
}

// One ping task: nullopt on success, else the failure's top message.
std::optional<std::string> ping_one(const PingJob& job, const std::vector<std::string>& argv,
                                    std::chrono::seconds timeout)
{
    try {
        run_codex_ping(argv, job.home, true, timeout);
        return std::nullopt;
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

}  // namespace

std::string safe_path_component(std::string_view raw)
{
    std::string out;
    // One "_" per character: continuation bytes of a multi-byte character add nothing.
    for (unsigned char c : text::to_valid_utf8(raw)) {
        if ((c & 0xC0) == 0x80) continue;
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        out += keep ? static_cast<char>(c) : '_';
    }
    return out;
}

std::vector<std::string> ping_command(const std::string& model, const std::string& effort, const std::string& prompt)
{
    return {"codex",   "exec", "--ignore-user-config",  "-c",  fmt::format("model_reasoning_effort=\"{}\"", effort),
            "--model", model,  "--skip-git-repo-check", prompt};
}

void run_codex_ping(const std::vector<std::string>& argv, const fs::path& home, bool quiet,
                    std::chrono::seconds timeout)
{
    platform::Child child = start(argv, home, quiet, true);
    std::optional<platform::ExitStatus> status = child.wait_for(timeout);
    if (!status) {
        child.kill_tree();
        child.wait();
        fail("命令超时: {}s", timeout.count());
    }
    if (!status->success()) fail("命令退出失败: status={}", status->text());
}

namespace {

// The home a `run` works in and the account reference it prepares there (none
// for an unbound managed home or --auto).
struct RunTarget {
    fs::path home;
    std::optional<std::string> reference;
};

RunTarget run_target(const platform::Context& ctx, const RunArgs& args)
{
    if (args.command.empty()) fail("缺少要执行的命令，请使用 `-- codex` 形式");
    if (args.auto_select && args.account) fail("--auto 不能与 --account 同时使用");
    if (args.policy && !args.auto_select && !args.carry_on) fail("--policy 只能与 --auto 或 --carry-on 一起使用");
    if (args.home) {
        auto [dir, bound] = account::resolve_home_for_run(ctx.home, *args.home);
        // With --auto the binding stays as it is; only this run gets the choice.
        return {dir, args.auto_select ? std::nullopt : bound};
    }
    if (!args.account && !args.auto_select) fail("run 需要 --account、--auto 或 --home");
    return {codex_home(args.codex_home, ctx.env), args.account};
}

// Puts the run's first account into the home: the automatic choice or the reference.
void lend_first_account(const platform::Context& ctx, const RunArgs& args, const RunTarget& target,
                        account::HomeLoan& loan)
{
    if (args.auto_select) {
        Store snapshot = account::load_synced_store(ctx.home);
        const account::AutoPolicy policy = account::choose_policy(snapshot, args.policy);
        account::refresh_quotas_for_auto_select(ctx.home, snapshot, ctx.err);
        account::StoreTransaction tx(ctx.home, {target.home});
        std::string id = account::best_auto_switch_account(tx.store(), policy);
        loan.lend(tx, id, false);
        fmt::print(ctx.err, "{}", account::auto_selection_line(tx.store(), id));
    } else if (target.reference) {
        account::StoreTransaction tx(ctx.home, {target.home});
        loan.lend(tx, account::resolve_account(tx.store(), *target.reference).id, false);
    }
}

// Runs the command in the home until it ends; Ctrl-C meanwhile is the child's to handle.
platform::ExitStatus run_child(const std::vector<std::string>& argv, const fs::path& home)
{
    std::fflush(stdout);
    platform::Child child = start(argv, home, false, false);
    platform::TerminalSignalsIgnored ignore;
    return child.wait();
}

// The conversation a run worked on: the thread its command named, else the
// thread of the home updated last when that happened during the run.
std::optional<std::string> conversation_of(const CodexCommand& codex, const std::optional<session::ThreadStamp>& before,
                                           const fs::path& home)
{
    if (codex.thread) return codex.thread;
    std::optional<session::ThreadStamp> after = session::last_updated_thread(home);
    if (!after || after == before) return std::nullopt;
    return after->id;
}

// The account the run used: the one it lent the home, else the saved one the home holds.
std::optional<std::string> account_of_run(const account::HomeLoan& loan)
{
    if (loan.lent()) return loan.lent();
    return account::account_in_home(loan.home());
}

// Runs the command and, with --carry-on, resumes its conversation under the
// next account for as long as the one it ran under is used up. Returns the
// exit status to leave with.
int run_and_carry_on(const platform::Context& ctx, const RunArgs& args, account::HomeLoan& loan,
                     const platform::InterruptLatch& latch)
{
    std::vector<std::string> command = args.command;
    while (true) {
        CodexCommand codex = read_codex_command(command);
        std::optional<session::ThreadStamp> before;
        if (args.carry_on) before = session::last_updated_thread(loan.home());
        platform::ExitStatus status = run_child(command, loan.home());
        if (!status.success()) fmt::print(ctx.err, "命令退出失败: status={}\n", status.text());
        // Only a Codex that ended by itself is carried on; a signal for ovik ends the run.
        if (!args.carry_on || !status.code || latch.signal()) return status.shell_status();
        std::optional<std::string> thread = conversation_of(codex, before, loan.home());
        std::optional<std::string> ran = account_of_run(loan);
        if (!thread || !ran) return status.shell_status();
        std::optional<HandOver> next = next_account(ctx.home, *ran, args.policy, ctx.err);
        if (!next) return status.shell_status();

        std::chrono::seconds delay = carry_on_delay(ctx.env);
        fmt::print(ctx.err, "{}", hand_over_line(*next, *thread, delay));
        std::fflush(ctx.err);
        if (!latch.sleep(delay)) {
            fmt::print(ctx.err, "已取消，对话 {} 没有继续\n", text::escape_control(*thread));
            return 128 + latch.signal().value_or(SIGINT);
        }
        account::StoreTransaction tx(ctx.home, {loan.home()});
        loan.lend(tx, next->to, true);
        command = resume_command(args.command, *thread);
    }
}

}  // namespace

int run_with_account_or_home(const platform::Context& ctx, const RunArgs& args)
{
    RunTarget target = run_target(ctx, args);
    account::HomeLoan loan(ctx.home, target.home);
    lend_first_account(ctx, args, target, loan);

    // From here on the home must get its account back, whatever ends the run.
    platform::InterruptLatch latch;
    int status = 0;
    try {
        status = run_and_carry_on(ctx, args, loan, latch);
    } catch (...) {
        try {
            loan.end();
        } catch (const Error&) {
            // The failure that stopped the run is the one to report.
        }
        throw;
    }
    loan.end();
    return status;
}

void ping_codex_many(const std::vector<PingJob>& jobs, const std::string& model, const std::string& effort,
                     const std::string& prompt, size_t concurrency, std::chrono::seconds timeout)
{
    const std::vector<std::string> argv = ping_command(model, effort, prompt);
    size_t failures = 0;
    platform::Progress progress("ping", jobs.size());
    run_in_batches(
        jobs.size(), concurrency, [&](size_t i) { return ping_one(jobs[i], argv, timeout); },
        [&](size_t i, std::optional<std::string>* error, const std::string* launch_error) {
            progress.clear();
            if (launch_error) {
                fmt::print(stderr, "ping task failed: {}\n", text::escape_control_lines(*launch_error));
                ++failures;
            } else if (*error) {
                // What Codex printed may hold terminal escapes.
                fmt::print(stderr, "ping failed: {}: {}\n", jobs[i].id, text::escape_control_lines(**error));
                ++failures;
            } else {
                fmt::print("ping ok: {}\n", jobs[i].id);
                std::fflush(stdout);
            }
            progress.advance();
        });
    if (failures > 0) fail("部分账号 ping 失败: {} 个", failures);
}

void ping_codex(const platform::Context& ctx, const PingArgs& args)
{
    Store store = Store::load(ctx.home);
    std::vector<std::string> ids;
    if (args.account.empty()) {
        for (const Account& a : store.accounts)
            if (a.auth_mode == AuthMode::OAuth) ids.push_back(a.id);
    } else {
        for (const std::string& reference : args.account) {
            ids.push_back(account::resolve_account(store, reference).id);
        }
    }
    if (ids.empty()) fail("没有可 ping 的 OAuth 账号");

    fs::path root = codex_home(args.codex_home, ctx.env) / "ovik-ping";
    std::vector<PingJob> jobs;
    for (const std::string& id : ids) {
        fs::path home = root / safe_path_component(id);
        with_context(fmt::format("创建目录失败: {}", path_to_string(home)),
                     [&] { platform::create_private_directories(home); });
        account::prepare_account_in_home(ctx.home, home, id);
        jobs.push_back({id, home});
    }
    ping_codex_many(jobs, args.model, args.reasoning_effort, args.prompt, args.concurrency);
}

}  // namespace ovik::runner
