#include "runner/run.hpp"

#include "account/home.hpp"
#include "account/registry.hpp"
#include "account/switch.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/progress.hpp"
#include "store/paths.hpp"
#include "store/store.hpp"
#include "util/batches.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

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

void run_with_account_or_home(const platform::Context& ctx, const RunArgs& args)
{
    if (args.command.empty()) fail("缺少要执行的命令，请使用 `-- codex` 形式");
    fs::path home;
    if (args.home) {
        auto [dir, bound] = account::resolve_home_for_run(ctx.home, *args.home);
        if (bound) account::prepare_account_in_home(ctx.home, dir, *bound);
        home = dir;
    } else if (args.account) {
        home = codex_home(args.codex_home, ctx.env);
        account::prepare_account_in_home(ctx.home, home, *args.account);
    } else {
        fail("run 需要 --account 或 --home");
    }

    std::fflush(stdout);
    platform::Child child = start(args.command, home, false, false);
    platform::ExitStatus status;
    {
        platform::TerminalSignalsIgnored ignore;
        status = child.wait();
    }
    if (!status.success()) fail("命令退出失败: status={}", status.text());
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
