/*
 * Registers `run` and `ping`, whose records are the runner's own argument types, and hands each
 * parsed record to the runner unchanged. run takes the command to start after `--`, plus the
 * account, home or automatic choice it runs under. ping sends a small Codex request per account,
 * with a bounded number running at once. run's handler returns the runner's status so it can
 * become the exit status.
 */
#include "cli/commands/run.hpp"

#include "cli/options.hpp"
#include "cli/tree.hpp"

namespace ovik::cli {

void add_run(Tree& tree)
{
    CLI::App* app = tree.root.add_subcommand("run", "Prepare auth, set CODEX_HOME, and execute a command");
    // The run subcommand is also kept in tree.run_command; no other builder here sets it.
    tree.run_command = app;
    runner::RunArgs& a = tree.record<runner::RunArgs>(app);
    CLI::Option* account = tree.values(
        option(app, "--account", a.account, "ACCOUNT", "Account to run under, in the default Codex home"),
        ValueKind::Account);
    // --home and --auto each exclude --account but not each other. With both, the run uses the
    // home and, per --auto's help, picks the best account for this run only.
    tree.values(option(app, "--home", a.home, "HOME", "Managed home to run in, under the account bound to it"),
                ValueKind::Home)
        ->excludes(account);
    flag(app, "--auto", a.auto_select)
        ->description("Run under the best account, chosen as `switch --auto` does (with --home: for this run only)")
        ->excludes(account);
    flag(app, "--carry-on", a.carry_on)
        ->description("When Codex stops at a used-up quota, resume its conversation under the next usable account");
    policy_option(tree, app, a.policy);
    codex_home_option(tree, app, a.codex_home);
    // COMMAND is required, so `ovik run --account me` with nothing after `--` is a usage error.
    tree.values(positional(app, "COMMAND", a.command, "Command after `--`, for example: ovik run --account me -- codex")
                    ->required(),
                ValueKind::Path);
}

void add_ping(Tree& tree)
{
    CLI::App* app = tree.root.add_subcommand("ping", "Run a minimal Codex exec to refresh Codex-side quota state");
    runner::PingArgs& a = tree.record<runner::PingArgs>(app);
    // One value per occurrence: "--account a b" leaves b unexpected.
    tree.values(option(app, "--account", a.account, "ACCOUNT_ID_OR_EMAIL",
                       "Account to ping (repeatable; every OAuth account when none is given)"),
                ValueKind::Account)
        ->allow_extra_args(false);
    number(app, "--concurrency", a.concurrency, "CONCURRENCY")->description("How many pings run at once");
    codex_home_option(tree, app, a.codex_home);
    // capture_default_str makes help show the default already held in a.model; the reasoning
    // effort and prompt below do the same.
    option(app, "--model", a.model, "MODEL", "Model of the ping request")->capture_default_str();
    option(app, "--reasoning-effort", a.reasoning_effort, "REASONING_EFFORT", "Reasoning effort of the ping request")
        ->capture_default_str();
    option(app, "--prompt", a.prompt, "PROMPT", "Prompt sent to Codex")->capture_default_str();
}

int handle(const runner::RunArgs& c, const platform::Context& ctx)
{
    return runner::run_with_account_or_home(ctx, c);
}

void handle(const runner::PingArgs& c, const platform::Context& ctx)
{
    runner::ping_codex(ctx, c);
}

}  // namespace ovik::cli
