/*
 * Builds the `home` command set for managed Codex homes and forwards each parsed record to the
 * matching account function. Every subcommand names a home with a NAME positional. create also
 * needs a --path folder and optionally an account, while bind needs both a home and an account.
 * Records come from tree.record, so each handler receives exactly what was parsed.
 */
#include "cli/commands/home.hpp"

#include "account/home.hpp"
#include "cli/options.hpp"
#include "cli/tree.hpp"

namespace ovik::cli {

void add_home(Tree& tree)
{
    CLI::App* set = tree.command_set(tree.root.add_subcommand("home", "Managed CODEX_HOME commands"));
    // One help text for the NAME of an existing home, shared by bind, path and remove; create has
    // its own because its name is new.
    const char name_help[] = "Name of the managed home";
    if (CLI::App* app = tree.subcommand(set, "list", "List the managed Codex homes")) {
        json_flag(app, tree.record<HomeList>(app).json);
    }
    if (CLI::App* app = tree.subcommand(set, "create", "Create a managed Codex home")) {
        HomeCreate& a = tree.record<HomeCreate>(app);
        // create's NAME is not tagged ValueKind::Home because it names a home that does not exist
        // yet, while bind, path and remove tag theirs.
        positional(app, "NAME", a.name, "Name for the new home")->required();
        tree.values(option(app, "--path", a.path, "PATH", "Folder of the home (created when missing)")->required(),
                    ValueKind::Path);
        // --account is optional, so a home can be created unbound and bound later with `home
        // bind`.
        tree.values(option(app, "--account", a.account, "ACCOUNT", "Account to bind the home to"), ValueKind::Account);
    }
    if (CLI::App* app = tree.subcommand(set, "bind", "Bind a managed home to an account")) {
        HomeBind& a = tree.record<HomeBind>(app);
        tree.values(positional(app, "NAME", a.name, name_help)->required(), ValueKind::Home);
        tree.values(positional(app, "ACCOUNT", a.account, kAccountHelp)->required(), ValueKind::Account);
    }
    if (CLI::App* app = tree.subcommand(set, "path", "Print the folder of a managed home")) {
        tree.values(positional(app, "NAME", tree.record<HomePath>(app).name, name_help)->required(), ValueKind::Home);
    }
    if (CLI::App* app = tree.subcommand(set, "remove", "Forget a managed home (its folder stays)")) {
        tree.values(positional(app, "NAME", tree.record<HomeRemove>(app).name, name_help)->required(), ValueKind::Home);
    }
    tree.add_help_command(set);
}

void handle(const HomeList& c, const platform::Context& ctx)
{
    account::list_homes(ctx, c.json);
}

void handle(const HomeCreate& c, const platform::Context& ctx)
{
    account::create_home(ctx, c.name, c.path, c.account);
}

void handle(const HomeBind& c, const platform::Context& ctx)
{
    account::bind_home(ctx, c.name, c.account);
}

void handle(const HomePath& c, const platform::Context& ctx)
{
    account::home_path(ctx, c.name);
}

void handle(const HomeRemove& c, const platform::Context& ctx)
{
    account::remove_home(ctx, c.name);
}

}  // namespace ovik::cli
