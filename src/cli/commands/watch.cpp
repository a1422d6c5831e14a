/*
 * Declares the `watch` subcommand and binds each option straight into the account::WatchArgs
 * record the tree keeps for it. The parsed record then goes unchanged to account::watch.
 */
#include "cli/commands/watch.hpp"

#include "cli/options.hpp"
#include "cli/tree.hpp"

#include <limits>

namespace ovik::cli {

void add_watch(Tree& tree)
{
    CLI::App* app = tree.root.add_subcommand("watch", "Keep Codex homes on an account with quota left");
    account::WatchArgs& a = tree.record<account::WatchArgs>(app);
    // The lower bound is account::kMinWatchInterval. The upper bound is the int64 maximum divided
    // by 1000, so the seconds multiplied by 1000 still fit in an int64.
    number(app, "--interval", a.interval_seconds, "SECONDS")
        ->check(CLI::Range(account::kMinWatchInterval, std::numeric_limits<int64_t>::max() / 1000).description(""))
        ->description("Seconds between two rounds (at least 60)");
    number(app, "--threshold", a.threshold, "PERCENT")
        ->check(CLI::Range(0, 100).description(""))
        ->description("Switch when a window has less than this percent left");
    // Tagging the option as ValueKind::Home lets completion offer the store's home names.
    tree.values(
            option(app, "--home", a.homes, "NAME", "Managed home to watch (repeatable; the default home when none)"),
            ValueKind::Home)
        ->allow_extra_args(false);
    policy_option(tree, app, a.policy);
    json_flag(app, a.json, "Print one JSON object per event");
    flag(app, "--once", a.once)->description("Run one round and exit (for cron and timers)");
}

void handle(const account::WatchArgs& c, const platform::Context& ctx)
{
    account::watch(ctx, c);
}

}  // namespace ovik::cli
