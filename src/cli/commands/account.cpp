/*
 * Builds the `account` command set on the tree and turns its parsed records into calls into the
 * account layer. add_account registers each subcommand together with the record its options fill.
 * list, remove and add-api-key reuse the builders from accounts.cpp, so they yield the same
 * records as the top-level commands and reach the same handlers. The handlers here only turn the
 * json and show_secrets flags into a format through account::format_of and pass the record's
 * fields on.
 */
#include "cli/commands/account.hpp"

#include "account/alias.hpp"
#include "account/listing.hpp"
#include "account/show.hpp"
#include "cli/commands/accounts.hpp"
#include "cli/options.hpp"
#include "cli/tree.hpp"

namespace ovik::cli {

void add_account(Tree& tree)
{
    CLI::App* set = tree.command_set(tree.root.add_subcommand("account", "Account management commands"));
    if (CLI::App* app = tree.subcommand(set, "list", "List saved accounts")) list_command(tree, app);
    if (CLI::App* app = tree.subcommand(set, "current", "Show the account Codex is switched to")) {
        CurrentAccount& a = tree.record<CurrentAccount>(app);
        account_json_flags(app, a.json, a.show_secrets);
    }
    if (CLI::App* app = tree.subcommand(set, "show", "Show one saved account")) {
        ShowAccount& a = tree.record<ShowAccount>(app);
        // ACCOUNT is required, so `account show` without one is a usage error rather than a lookup
        // of an empty name.
        tree.values(positional(app, "ACCOUNT", a.account, kAccountHelp)->required(), ValueKind::Account);
        account_json_flags(app, a.json, a.show_secrets);
    }
    if (CLI::App* app = tree.subcommand(set, "alias", "Give a saved account a short name (an empty one removes it)")) {
        AccountAlias& a = tree.record<AccountAlias>(app);
        tree.values(positional(app, "ACCOUNT", a.account, kAccountHelp)->required(), ValueKind::Account);
        // NAME is required but may be the empty string, which the subcommand help gives as the way
        // to remove an alias.
        positional(app, "NAME", a.name, "The new alias")->required();
    }
    // Passing "ACCOUNT" only sets the placeholder shown in help; the top-level `remove` fills the
    // same Remove record under ACCOUNT_ID_OR_EMAIL.
    if (CLI::App* app = tree.subcommand(set, "remove", "Remove a saved account")) remove_command(tree, app, "ACCOUNT");
    if (CLI::App* app = tree.subcommand(set, "add-api-key", "Add an OpenAI API key account"))
        add_api_key_command(tree, app);
    tree.add_help_command(set);
}

void handle(const CurrentAccount& c, const platform::Context& ctx)
{
    account::current_account(ctx, account::format_of(c.json, c.show_secrets));
}

void handle(const AccountAlias& c, const platform::Context& ctx)
{
    account::set_alias(ctx, c.account, c.name);
}

void handle(const ShowAccount& c, const platform::Context& ctx)
{
    account::show_account(ctx, c.account, account::format_of(c.json, c.show_secrets));
}

}  // namespace ovik::cli
