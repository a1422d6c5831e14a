/*
 * Registers the top-level account commands (login, import, list, show, remove, switch and quota)
 * and binds each record type to the account function that carries it out. Every builder asks the
 * tree for a record attached to its CLI::App and points options at that record's fields, so
 * parsing fills the record and handle() later reads it. Helpers in the anonymous namespace give
 * repeated options one wording and one check. list_command, remove_command and add_api_key_command
 * are exported so the `account` set builds identical records. The handlers do no work of their own
 * beyond choosing between two account calls for login and quota.
 */
#include "cli/commands/accounts.hpp"

#include "account/add_api_key.hpp"
#include "account/auto_select.hpp"
#include "account/import.hpp"
#include "account/list.hpp"
#include "account/listing.hpp"
#include "account/login.hpp"
#include "account/quota.hpp"
#include "account/quota_history.hpp"
#include "account/quota_watch.hpp"
#include "account/quota_refresh.hpp"
#include "account/registry.hpp"
#include "account/remove.hpp"
#include "account/show.hpp"
#include "cli/options.hpp"
#include "cli/tree.hpp"

#include <memory>

namespace ovik::cli {

namespace {

void switch_flag(CLI::App* app, bool& value)
{
    flag(app, "--switch", value)->description("Switch Codex to the account once it is saved");
}
void manual_flag(CLI::App* app, bool& value)
{
    flag(app, "--manual", value)->description("Paste the address the browser was sent to instead of waiting for it");
}
// Port 0 would bind a random port while the redirect URI still says 0: a login that can only time out.
void port_option(CLI::App* app, uint16_t& value)
{
    number(app, "--port", value, "PORT")
        ->check(CLI::Range(1, 65535).description(""))
        ->description("Local port that receives the OAuth callback");
}

// Shared by login, login oauth and the API-key commands, so --alias reads the same everywhere.
void alias_option(CLI::App* app, Text& alias)
{
    option(app, "--alias", alias, "ALIAS", "Short name to refer to the account by");
}

// The four Text options stay empty unless given; add_api_key later passes alias, model and name on
// together as one braced value.
void api_key_options(CLI::App* app, Text& base_url, Text& alias, Text& model, Text& name)
{
    option(app, "--base-url", base_url, "BASE_URL", "API base URL for an OpenAI-compatible provider");
    alias_option(app, alias);
    option(app, "--model", model, "MODEL", "Model Codex uses with this account");
    option(app, "--name", name, "NAME", "Provider name Codex shows for this account");
}

// Used for both `import` and `import auth`, so the two parse to identical Import records; --file
// and --codex-home stay unset unless given.
void import_command(Tree& tree, CLI::App* app)
{
    Import& a = tree.record<Import>(app);
    tree.values(option(app, "--file", a.file, "FILE", "auth.json file to import instead of the Codex home's"),
                ValueKind::Path);
    codex_home_option(tree, app, a.codex_home);
    switch_flag(app, a.switch_to);
}

// Common tail of `login --api`, `login api` and `account add-api-key`, which all reach
// account::add_api_key through here.
void add_api_key(const platform::Context& ctx, const std::string& key, const Text& base_url, const Text& alias,
                 const Text& model, const Text& name, bool switch_to)
{
    account::add_api_key(ctx, key, base_url, {alias, model, name}, switch_to);
}

}  // namespace

// `login` runs on its own too, so it is a set with a record.
void add_login(Tree& tree)
{
    // `login` gets its own record and options besides being a set, so `ovik login` with no
    // subcommand parses into Login, while `login oauth` and `login api` parse into their own
    // records.
    CLI::App* login = tree.command_set(tree.root.add_subcommand("login", "Login to Codex through OpenAI OAuth"));
    Login& a = tree.record<Login>(login);
    // api is a Text, and handle(Login) tests only whether it is present, so even `--api ""` takes
    // the API-key path instead of the browser login.
    option(login, "--api", a.api, "KEY", "Add an API key account directly, for example: ovik login --api sk-...");
    api_key_options(login, a.base_url, a.alias, a.model, a.name);
    manual_flag(login, a.manual);
    port_option(login, a.port);
    switch_flag(login, a.switch_to);

    // Each subcommand is added only when tree.subcommand returns one.
    if (CLI::App* oauth = tree.subcommand(login, "oauth", "Start OpenAI OAuth login for Codex")) {
        OauthLogin& o = tree.record<OauthLogin>(oauth);
        alias_option(oauth, o.alias);
        manual_flag(oauth, o.manual);
        port_option(oauth, o.port);
        switch_flag(oauth, o.switch_to);
    }
    if (CLI::App* app = tree.subcommand(login, "api", "Add an OpenAI API key account")) add_api_key_command(tree, app);
    tree.add_help_command(login);
}

void add_import(Tree& tree)
{
    CLI::App* import = tree.command_set(tree.root.add_subcommand("import", "Import an existing Codex auth file"));
    // The set itself takes the import options, so `ovik import` works without `auth`.
    import_command(tree, import);
    if (CLI::App* app = tree.subcommand(import, "auth", "Import OAuth/API-key auth from auth.json"))
        import_command(tree, app);
    tree.add_help_command(import);
}

void add_list(Tree& tree)
{
    list_command(tree, tree.root.add_subcommand("list", "List saved accounts"));
}

void add_show(Tree& tree)
{
    // show takes only the json and secret flags; unlike list it has no --force or --color.
    CLI::App* app = tree.root.add_subcommand("show", "List saved accounts without refreshing quota");
    Show& a = tree.record<Show>(app);
    account_json_flags(app, a.json, a.show_secrets);
}

void add_remove(Tree& tree)
{
    remove_command(tree, tree.root.add_subcommand("remove", "Remove a saved account"), "ACCOUNT_ID_OR_EMAIL");
}

void add_switch(Tree& tree)
{
    CLI::App* app = tree.root.add_subcommand("switch", "Switch Codex auth.json to a saved account");
    // The options bind to fields inside *args and *effort_alias, which parsing writes after this
    // function has returned. Both therefore live in shared_ptrs that the record lambda also holds.
    auto args = std::make_shared<account::SwitchArgs>();
    // `--reasoning-effort` is a hidden second name of `--effort`.
    auto effort_alias = std::make_shared<Text>();
    // Instead of record<T>, this maker folds the hidden alias in. For example, `switch me
    // --reasoning-effort high` leaves args->effort empty and effort_alias "high", so the built
    // SwitchArgs has effort "high". When --effort is given the alias is ignored, and the excludes
    // below make giving both a usage error.
    tree.records[app] = [args, effort_alias] {
        account::SwitchArgs a = *args;
        if (!a.effort) a.effort = *effort_alias;
        return Command(a);
    };
    CLI::Option* account = tree.values(positional(app, "ACCOUNT_ID_OR_EMAIL", args->account, kAccountHelp),
                                       ValueKind::Account);
    // --auto and --pick each exclude the positional account, and --pick also excludes --auto, so a
    // command line uses at most one way of choosing the account.
    CLI::Option* auto_flag = flag(app, "-a,--auto", args->auto_select)
                                 ->excludes(account)
                                 ->description("Pick the account with the most quota left");
    flag(app, "-p,--pick", args->pick)
        ->excludes(account)
        ->excludes(auto_flag)
        ->description("Choose the account on the terminal from a list with quota bars");
    codex_home_option(tree, app, args->codex_home);
    policy_option(tree, app, args->policy);
    flag(app, "--apply-fingerprint", args->apply_fingerprint)->description("Accepted for compatibility; has no effect");
    option(app, "--model", args->model, "MODEL", "Model to save for the account and set in config.toml");
    CLI::Option* effort = option(app, "--effort", args->effort, "EFFORT",
                                 "Reasoning effort to save for the account and set in config.toml");
    // group("") hides the option from help, and excludes(effort) rejects both names on one command
    // line.
    option(app, "--reasoning-effort", *effort_alias, "EFFORT", "Same as --effort")->group("")->excludes(effort);
    option(app, "--name", args->name, "NAME", "Provider name Codex shows for an API-key account");
}

void add_quota(Tree& tree)
{
    // quota is a set with its own record, so `ovik quota` alone refreshes and displays, while
    // `quota history` parses into QuotaHistory.
    CLI::App* app = tree.command_set(tree.root.add_subcommand("quota", "Refresh and display Codex quota"));
    Quota& q = tree.record<Quota>(app);
    // The positional collects any number of accounts into q.accounts; its help gives an empty
    // vector as meaning all accounts.
    tree.values(positional(app, "ACCOUNT_ID_OR_EMAIL", q.accounts, "Accounts to show (all when none is given)"),
                ValueKind::Account);
    CLI::Option* json = json_flag(app, q.json);
    color_option(tree, app, q.color);
    // handle(Quota) sends watch runs to quota_watch, which takes no json argument, so --watch
    // excludes --json at parse time.
    flag(app, "-w,--watch", q.watch)
        ->excludes(json)
        ->description("Keep the table on screen and refresh it (r: now, q or Ctrl-C: quit)");
    // Intervals below account::kWatchMinInterval or above 86400 seconds are rejected during
    // parsing; without --interval the record's default of 60 is used.
    number(app, "--interval", q.interval, "SECONDS")
        ->check(CLI::Range(account::kWatchMinInterval, 86400).description(""))
        ->description("Seconds between refreshes of --watch (at least 30)");

    if (CLI::App* history = tree.subcommand(app, "history",
                                            "Chart the weekly quota used and forecast when it runs out")) {
        QuotaHistory& h = tree.record<QuotaHistory>(history);
        tree.values(positional(history, "ACCOUNT_ID_OR_EMAIL", h.account, "Account to show (all when none is given)"),
                    ValueKind::Account);
        // --days is limited to 1 through account::kHistoryMaxDays; the record default is 7.
        number(history, "--days", h.days, "N")
            ->check(CLI::Range(1, account::kHistoryMaxDays).description(""))
            ->description("Days of history to chart");
        CLI::Option* hjson = json_flag(history, h.json, "Print the samples and the forecast as JSON");
        // --svg excludes --json, so a history run writes either the SVG file or JSON, never both.
        tree.values(option(history, "--svg", h.svg, "FILE",
                           "Write the charts to an SVG file instead (one panel per account, forecast dashed)")
                        ->excludes(hjson),
                    ValueKind::Path);
        color_option(tree, history, h.color);
        history->footer(
            "Every quota fetch (list, quota, switch --auto, watch) records a sample. The forecast extends the "
            "average pace since the weekly window's last reset: the percentage used between the first sample "
            "after the reset and the latest one, over the time between them. It needs two samples since the "
            "reset.");
    }
    tree.add_help_command(app);
}

// Shared by `list` and `account list`. Beyond the json and secret flags, list adds --force and
// --color.
void list_command(Tree& tree, CLI::App* app)
{
    List& a = tree.record<List>(app);
    account_json_flags(app, a.json, a.show_secrets);
    flag(app, "-f,--force", a.force)->description("Refresh every account's quota, also when it was fetched recently");
    color_option(tree, app, a.color);
}

// value_name only changes the placeholder in help; both callers fill the same required
// Remove::account field.
void remove_command(Tree& tree, CLI::App* app, const std::string& value_name)
{
    tree.values(positional(app, value_name, tree.record<Remove>(app).account, kAccountHelp)->required(),
                ValueKind::Account);
}

void add_api_key_command(Tree& tree, CLI::App* app)
{
    // --key is required here, unlike `login --api`, where the key is optional and leaving it out
    // selects OAuth.
    AddApiKey& a = tree.record<AddApiKey>(app);
    option(app, "--key", a.key, "KEY", "The API key")->required();
    api_key_options(app, a.base_url, a.alias, a.model, a.name);
    switch_flag(app, a.switch_to);
}

// `ovik` with no command lists accounts as text without forcing a refresh, as `list` does with its
// defaults, though no color choice is passed.
void handle(const NoCommand&, const platform::Context& ctx)
{
    account::list_accounts(ctx, account::Format::Text, false);
}

// `login` alone: an API key when one is given, the browser login otherwise.
void handle(const Login& c, const platform::Context& ctx)
{
    // port and manual matter only on the OAuth branch, and base_url, model and name only on the
    // API-key branch; switch_to and alias are passed on both.
    if (c.api) add_api_key(ctx, *c.api, c.base_url, c.alias, c.model, c.name, c.switch_to);
    else account::login_oauth(ctx, c.port, c.manual, c.switch_to, c.alias);
}

void handle(const OauthLogin& c, const platform::Context& ctx)
{
    account::login_oauth(ctx, c.port, c.manual, c.switch_to, c.alias);
}

void handle(const AddApiKey& c, const platform::Context& ctx)
{
    add_api_key(ctx, c.key, c.base_url, c.alias, c.model, c.name, c.switch_to);
}

void handle(const Import& c, const platform::Context& ctx)
{
    account::import_auth(ctx, c.file, c.codex_home, c.switch_to);
}

void handle(const List& c, const platform::Context& ctx)
{
    // color_choice converts the --color string, which defaults to "auto".
    account::list_accounts(ctx, account::format_of(c.json, c.show_secrets), c.force, account::color_choice(c.color));
}

void handle(const Show& c, const platform::Context& ctx)
{
    account::show_accounts(ctx, account::format_of(c.json, c.show_secrets));
}

void handle(const Remove& c, const platform::Context& ctx)
{
    account::remove_account(ctx, c.account);
}

// `switch` picks the best account unless one is named (naming one with --auto is a usage error).
void handle(const account::SwitchArgs& c, const platform::Context& ctx)
{
    account::switch_account(ctx, c);
}

void handle(const Quota& c, const platform::Context& ctx)
{
    // --watch and --json exclude each other at parse time, so json only ever reaches
    // quota_command.
    if (c.watch) account::quota_watch(ctx, c.accounts, c.interval, account::color_choice(c.color));
    else account::quota_command(ctx, c.accounts, c.json, account::color_choice(c.color));
}

void handle(const QuotaHistory& c, const platform::Context& ctx)
{
    // Packs the history options into one braced argument in field order: account, days, json, svg,
    // then the converted color.
    account::quota_history_command(ctx, {c.account, c.days, c.json, c.svg, account::color_choice(c.color)});
}

}  // namespace ovik::cli
