// The command tree (declared in tree.hpp) and parsing: parse() returns the
// record of the command that was chosen, and dispatch.cpp maps records to handlers.
#include "cli/cli.hpp"
#include "cli/man_page.hpp"
#include "cli/tree.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

namespace ovik::cli {

namespace {

// CLI11 reads numbers with strtoull in base 0 ("010" is octal, "0x1f" hex, "-1"
// wraps around, overflow saturates). Users type plain decimal, so accept only
// digits (after an optional "+") and hand CLI11 the canonical form.
const CLI::Validator kDecimal(
    [](std::string& value) -> std::string {
        std::string_view digits = value;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        uint64_t number = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (digits.empty() || end != digits.data() + digits.size()) return fmt::format("invalid number: {}", value);
        if (ec != std::errc()) return fmt::format("number too large: {}", value);
        value = std::to_string(number);
        return "";
    },
    "");

CLI::Option* flag(CLI::App* app, const std::string& names, bool& value)
{
    return app->add_flag(names, value)->disable_flag_override();
}

template <typename T>
CLI::Option* option(CLI::App* app, const std::string& name, T& value, const std::string& value_name,
                    const std::string& help = "")
{
    return app->add_option(name, value, help)->type_name(value_name);
}

// A number with a default, shown in help.
template <typename T>
CLI::Option* number(CLI::App* app, const std::string& name, T& value, const std::string& value_name)
{
    return option(app, name, value, value_name)->transform(kDecimal)->capture_default_str();
}

// Positionals are named by their value name; callers mark the required ones.
template <typename T>
CLI::Option* positional(CLI::App* app, const std::string& value_name, T& value, const std::string& help = "")
{
    return app->add_option(value_name, value, help)->type_name("");
}

void json_flag(CLI::App* app, bool& value, const std::string& help = "Print JSON instead of text")
{
    flag(app, "--json", value)->description(help);
}
void switch_flag(CLI::App* app, bool& value)
{
    flag(app, "--switch", value)->description("Switch Codex to the account once it is saved");
}
void manual_flag(CLI::App* app, bool& value)
{
    flag(app, "--manual", value)->description("Paste the address the browser was sent to instead of waiting for it");
}
void all_homes_flag(CLI::App* app, bool& value)
{
    flag(app, "--all-homes", value)->description("Work on every managed Codex home, not only the default one");
}
// Port 0 would bind a random port while the redirect URI still says 0: a login that can only time out.
void port_option(CLI::App* app, uint16_t& value)
{
    number(app, "--port", value, "PORT")
        ->check(CLI::Range(1, 65535).description(""))
        ->description("Local port that receives the OAuth callback");
}

void api_key_options(CLI::App* app, Text& base_url, Text& alias, Text& model, Text& name)
{
    option(app, "--base-url", base_url, "BASE_URL", "API base URL for an OpenAI-compatible provider");
    option(app, "--alias", alias, "ALIAS", "Short name to refer to the account by");
    option(app, "--model", model, "MODEL", "Model Codex uses with this account");
    option(app, "--name", name, "NAME", "Provider name Codex shows for this account");
}

// CLI11's help without its conflict notes, which would name the hidden alias
// of `switch --effort` and crowd the option column.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option* opt) const override
    {
        if (opt->get_type_size() == 0) return "";
        std::string out;
        if (!opt->get_type_name().empty()) out += " " + opt->get_type_name();
        if (!opt->get_default_str().empty()) out += "=" + opt->get_default_str();
        if (opt->get_expected_max() > 1) out += " ...";
        if (opt->get_required()) out += " REQUIRED";
        return out;
    }

    // Options and commands without a help text would leave their column padding at the line end.
    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override
    {
        std::string help = CLI::Formatter::make_help(app, std::move(name), mode);
        std::string out;
        for (char c : help) {
            if (c == '\n')
                while (!out.empty() && out.back() == ' ') out.pop_back();
            out += c;
        }
        return out;
    }
};

const char kAccountHelp[] = "Account id, exact email, or email prefix";

}  // namespace

// The top-level commands in the order help lists them.
const std::vector<std::pair<std::string_view, void (Tree::*)()>>& Tree::top_level()
{
    static const std::vector<std::pair<std::string_view, void (Tree::*)()>> commands{
        {"login", &Tree::add_login},
        {"import", &Tree::add_import},
        {"list", &Tree::add_list},
        {"show", &Tree::add_show},
        {"pull", &Tree::add_pull},
        {"push", &Tree::add_push},
        {"remove", &Tree::add_remove},
        {"switch", &Tree::add_switch},
        {"run", &Tree::add_run},
        {"ping", &Tree::add_ping},
        {"quota", &Tree::add_quota},
        {"account", &Tree::add_account},
        {"home", &Tree::add_home},
        {"server", &Tree::add_server},
        {"sync", &Tree::add_sync},
        {"session", &Tree::add_session},
        {"completion", &Tree::add_completion},
        {"doctor", &Tree::add_doctor},
    };
    return commands;
}

// `help` is never narrowed to: it describes its siblings.
Tree::Tree(std::optional<std::string_view> only, std::string_view sub) : sub_(sub == "help" ? "" : sub)
{
    // Set first: subcommands copy the formatter of their parent when added.
    root.formatter(std::make_shared<HelpFormatter>());
    root.set_version_flag("-V,--version", "ovik " OVIK_VERSION);
    root.require_subcommand(0, 1);
    record<NoCommand>(&root);

    const auto& commands = top_level();
    bool known = only && std::any_of(commands.begin(), commands.end(), [&](const auto& c) { return c.first == *only; });
    if (only && (known || only->empty())) {
        for (const auto& [name, add] : commands)
            if (name == *only) (this->*add)();
        return;
    }
    sub_ = {};  // the whole tree is never narrowed
    for (const auto& [name, add] : commands) (this->*add)();
    add_help_command(&root);
}

void Tree::add_list()
{
    list_command(root.add_subcommand("list", "List saved accounts"));
}

void Tree::add_show()
{
    CLI::App* app = root.add_subcommand("show", "List saved accounts without refreshing quota");
    json_flag(app, record<Show>(app).json);
}

void Tree::add_pull()
{
    pull_command(root.add_subcommand("pull", "Pull account state from the sync server"));
}

void Tree::add_push()
{
    push_command(root.add_subcommand("push", "Push account state to the sync server"));
}

void Tree::add_remove()
{
    remove_command(root.add_subcommand("remove", "Remove a saved account"), "ACCOUNT_ID_OR_EMAIL", kAccountHelp);
}

void Tree::add_quota()
{
    CLI::App* app = root.add_subcommand("quota", "Refresh and display Codex quota");
    Quota& q = record<Quota>(app);
    values(positional(app, "ACCOUNT_ID_OR_EMAIL", q.accounts, "Accounts to show (all when none is given)"),
           ValueKind::Account);
    json_flag(app, q.json);
}

CLI::App* Tree::subcommand(CLI::App* set, const std::string& name, const std::string& about)
{
    if (!sub_.empty() && set->get_parent() == &root) {
        if (name != sub_) {
            left_out_ = true;
            return nullptr;
        }
        narrowed_ = true;
    }
    return set->add_subcommand(name, about);
}

void Tree::add_help_command(CLI::App* set)
{
    // `help` describes its siblings, so a set narrowed to another subcommand goes without.
    CLI::App* help = subcommand(set, "help", "Print this message or the help of the given subcommand(s)");
    if (!help) return;
    positional(help, "COMMAND", help_topic, "The subcommand to describe");
    help_commands.insert(help);
}

void Tree::codex_home_option(CLI::App* app, std::optional<Path>& value)
{
    values(option(app, "--codex-home", value, "CODEX_HOME", "Codex home to use instead of $CODEX_HOME or ~/.codex"),
           ValueKind::Path);
}

void Tree::data_dir_option(CLI::App* app, std::optional<Path>& value)
{
    values(option(app, "--data-dir", value, "DATA_DIR", "Folder of the server's users and account documents"),
           ValueKind::Path);
}

void Tree::list_command(CLI::App* app)
{
    List& a = record<List>(app);
    json_flag(app, a.json);
    flag(app, "-f,--force", a.force)->description("Refresh every account's quota, also when it was fetched recently");
}

void Tree::pull_command(CLI::App* app)
{
    flag(app, "-f,--force", record<Pull>(app).force)
        ->description("Replace the local accounts with the server's instead of merging them");
}

void Tree::push_command(CLI::App* app)
{
    flag(app, "-f,--force", record<Push>(app).force)
        ->description("Overwrite the server's accounts even when they changed since the last pull");
}

void Tree::remove_command(CLI::App* app, const std::string& value_name, const std::string& help)
{
    values(positional(app, value_name, record<Remove>(app).account, help)->required(), ValueKind::Account);
}

void Tree::add_api_key_command(CLI::App* app)
{
    AddApiKey& a = record<AddApiKey>(app);
    option(app, "--key", a.key, "KEY", "The API key")->required();
    api_key_options(app, a.base_url, a.alias, a.model, a.name);
    switch_flag(app, a.switch_to);
}

void Tree::import_command(CLI::App* app)
{
    Import& a = record<Import>(app);
    values(option(app, "--file", a.file, "FILE", "auth.json file to import instead of the Codex home's"),
           ValueKind::Path);
    codex_home_option(app, a.codex_home);
    switch_flag(app, a.switch_to);
}

// `login` runs on its own too, so it is a set with a record.
void Tree::add_login()
{
    CLI::App* login = command_set(root.add_subcommand("login", "Login to Codex through OpenAI OAuth"));
    Login& a = record<Login>(login);
    option(login, "--api", a.api, "KEY", "Add an API key account directly, for example: ovik login --api sk-...");
    api_key_options(login, a.base_url, a.alias, a.model, a.name);
    manual_flag(login, a.manual);
    port_option(login, a.port);
    switch_flag(login, a.switch_to);

    if (CLI::App* oauth = subcommand(login, "oauth", "Start OpenAI OAuth login for Codex")) {
        OauthLogin& o = record<OauthLogin>(oauth);
        manual_flag(oauth, o.manual);
        port_option(oauth, o.port);
        switch_flag(oauth, o.switch_to);
    }
    if (CLI::App* app = subcommand(login, "api", "Add an OpenAI API key account")) add_api_key_command(app);
    add_help_command(login);
}

void Tree::add_import()
{
    CLI::App* import = command_set(root.add_subcommand("import", "Import an existing Codex auth file"));
    import_command(import);
    if (CLI::App* app = subcommand(import, "auth", "Import OAuth/API-key auth from auth.json")) import_command(app);
    add_help_command(import);
}

void Tree::add_switch()
{
    CLI::App* app = root.add_subcommand("switch", "Switch Codex auth.json to a saved account");
    auto args = std::make_shared<account::SwitchArgs>();
    // `--reasoning-effort` is a hidden second name of `--effort`.
    auto effort_alias = std::make_shared<Text>();
    records[app] = [args, effort_alias] {
        account::SwitchArgs a = *args;
        if (!a.effort) a.effort = *effort_alias;
        return Command(a);
    };
    CLI::Option* account = values(positional(app, "ACCOUNT_ID_OR_EMAIL", args->account, kAccountHelp),
                                  ValueKind::Account);
    flag(app, "-a,--auto", args->auto_select)
        ->excludes(account)
        ->description("Pick the account with the most quota left");
    codex_home_option(app, args->codex_home);
    flag(app, "--apply-fingerprint", args->apply_fingerprint)->description("Accepted for compatibility; has no effect");
    option(app, "--model", args->model, "MODEL", "Model to save for the account and set in config.toml");
    CLI::Option* effort = option(app, "--effort", args->effort, "EFFORT",
                                 "Reasoning effort to save for the account and set in config.toml");
    option(app, "--reasoning-effort", *effort_alias, "EFFORT", "Same as --effort")->group("")->excludes(effort);
    option(app, "--name", args->name, "NAME", "Provider name Codex shows for an API-key account");
}

void Tree::add_run()
{
    CLI::App* app = root.add_subcommand("run", "Prepare auth, set CODEX_HOME, and execute a command");
    run_command = app;
    runner::RunArgs& a = record<runner::RunArgs>(app);
    CLI::Option* account = values(
        option(app, "--account", a.account, "ACCOUNT", "Account to run under, in the default Codex home"),
        ValueKind::Account);
    values(option(app, "--home", a.home, "HOME", "Managed home to run in, under the account bound to it"),
           ValueKind::Home)
        ->excludes(account);
    codex_home_option(app, a.codex_home);
    values(positional(app, "COMMAND", a.command, "Command after `--`, for example: ovik run --account me -- codex")
               ->required(),
           ValueKind::Path);
}

void Tree::add_ping()
{
    CLI::App* app = root.add_subcommand("ping", "Run a minimal Codex exec to refresh Codex-side quota state");
    runner::PingArgs& a = record<runner::PingArgs>(app);
    // One value per occurrence: "--account a b" leaves b unexpected.
    values(option(app, "--account", a.account, "ACCOUNT_ID_OR_EMAIL",
                  "Account to ping (repeatable; every OAuth account when none is given)"),
           ValueKind::Account)
        ->allow_extra_args(false);
    number(app, "--concurrency", a.concurrency, "CONCURRENCY")->description("How many pings run at once");
    codex_home_option(app, a.codex_home);
    option(app, "--model", a.model, "MODEL", "Model of the ping request")->capture_default_str();
    option(app, "--reasoning-effort", a.reasoning_effort, "REASONING_EFFORT", "Reasoning effort of the ping request")
        ->capture_default_str();
    option(app, "--prompt", a.prompt, "PROMPT", "Prompt sent to Codex")->capture_default_str();
}

void Tree::add_account()
{
    CLI::App* set = command_set(root.add_subcommand("account", "Account management commands"));
    if (CLI::App* app = subcommand(set, "list", "List saved accounts")) list_command(app);
    if (CLI::App* app = subcommand(set, "current", "Show the account Codex is switched to"))
        json_flag(app, record<CurrentAccount>(app).json);
    if (CLI::App* app = subcommand(set, "show", "Show one saved account")) {
        ShowAccount& a = record<ShowAccount>(app);
        values(positional(app, "ACCOUNT", a.account, kAccountHelp)->required(), ValueKind::Account);
        json_flag(app, a.json);
    }
    if (CLI::App* app = subcommand(set, "remove", "Remove a saved account"))
        remove_command(app, "ACCOUNT", kAccountHelp);
    if (CLI::App* app = subcommand(set, "add-api-key", "Add an OpenAI API key account")) add_api_key_command(app);
    add_help_command(set);
}

void Tree::add_home()
{
    CLI::App* set = command_set(root.add_subcommand("home", "Managed CODEX_HOME commands"));
    const char name_help[] = "Name of the managed home";
    if (CLI::App* app = subcommand(set, "list", "List the managed Codex homes")) {
        json_flag(app, record<HomeList>(app).json);
    }
    if (CLI::App* app = subcommand(set, "create", "Create a managed Codex home")) {
        HomeCreate& a = record<HomeCreate>(app);
        positional(app, "NAME", a.name, "Name for the new home")->required();
        values(option(app, "--path", a.path, "PATH", "Folder of the home (created when missing)")->required(),
               ValueKind::Path);
        values(option(app, "--account", a.account, "ACCOUNT", "Account to bind the home to"), ValueKind::Account);
    }
    if (CLI::App* app = subcommand(set, "bind", "Bind a managed home to an account")) {
        HomeBind& a = record<HomeBind>(app);
        values(positional(app, "NAME", a.name, name_help)->required(), ValueKind::Home);
        values(positional(app, "ACCOUNT", a.account, kAccountHelp)->required(), ValueKind::Account);
    }
    if (CLI::App* app = subcommand(set, "path", "Print the folder of a managed home")) {
        values(positional(app, "NAME", record<HomePath>(app).name, name_help)->required(), ValueKind::Home);
    }
    if (CLI::App* app = subcommand(set, "remove", "Forget a managed home (its folder stays)")) {
        values(positional(app, "NAME", record<HomeRemove>(app).name, name_help)->required(), ValueKind::Home);
    }
    add_help_command(set);
}

void Tree::add_server()
{
    CLI::App* set = command_set(root.add_subcommand("server", "Run or manage the ovik sync server"));
    if (CLI::App* app = subcommand(set, "run", "Serve the sync service until interrupted")) {
        ServerRun& a = record<ServerRun>(app);
        option(app, "--bind", a.bind, "BIND", "Address and port to listen on")->capture_default_str();
        data_dir_option(app, a.data_dir);
        CLI::Option* cert = values(
            option(app, "--tls-cert", a.tls_cert, "FILE", "Serve HTTPS with this PEM certificate"), ValueKind::Path);
        CLI::Option* key = values(
            option(app, "--tls-key", a.tls_key, "FILE", "Private key (PEM) of the TLS certificate"), ValueKind::Path);
        cert->needs(key);
        key->needs(cert);
    }
    if (CLI::App* user = subcommand(set, "user", "Manage the server's users")) {
        command_set(user);
        CLI::App* app = user->add_subcommand("add", "Add a user to the server");
        ServerUserAdd& a = record<ServerUserAdd>(app);
        positional(app, "USERNAME", a.username, "Name the user logs in with")->required();
        option(app, "--password", a.password, "PASSWORD", "The user's password")->required();
        data_dir_option(app, a.data_dir);
        add_help_command(user);
    }
    add_help_command(set);
}

void Tree::add_sync()
{
    CLI::App* set = command_set(root.add_subcommand("sync", "Sync local ovik.toml with a server"));
    if (CLI::App* app = subcommand(set, "login", "Log in to a sync server and remember it")) {
        SyncLogin& a = record<SyncLogin>(app);
        option(app, "--server", a.server, "SERVER", "Address of the sync server, for example http://host:8765")
            ->required();
        option(app, "--user", a.user, "USER", "User name on the server")->required();
        option(app, "--password", a.password, "PASSWORD", "The user's password")->required();
        values(option(app, "--ca-file", a.ca_file, "FILE", "Also trust this CA certificate (PEM) for the sync server"),
               ValueKind::Path);
    }
    if (CLI::App* app = subcommand(set, "pull", "Pull account state from the sync server")) pull_command(app);
    if (CLI::App* app = subcommand(set, "push", "Push account state to the sync server")) push_command(app);
    if (CLI::App* app = subcommand(set, "remote", "Show the server's copy of the accounts")) {
        json_flag(app, record<SyncRemote>(app).json);
    }
    if (CLI::App* app = subcommand(set, "status", "Show the sync server, the user and the last pull and push"))
        record<SyncStatus>(app);
    add_help_command(set);
}

template <typename T>
void Tree::session_view(CLI::App* app, const std::string& json_help)
{
    T& a = record<T>(app);
    all_homes_flag(app, a.all_homes);
    json_flag(app, a.json, json_help);
}

void Tree::add_session()
{
    CLI::App* set = command_set(root.add_subcommand("session", "Inspect and manage Codex sessions"));
    if (CLI::App* app = subcommand(set, "list", "List Codex sessions from state_5.sqlite"))
        session_view<SessionList>(app, "Print JSON instead of a table");
    if (CLI::App* app = subcommand(set, "stats", "Show token and file statistics for one session")) {
        SessionStats& a = record<SessionStats>(app);
        values(positional(app, "SESSION_ID", a.session_id, "Id of the session")->required(), ValueKind::Session);
        all_homes_flag(app, a.all_homes);
        json_flag(app, a.json);
    }
    if (CLI::App* app = subcommand(set, "trash", "Move sessions into the ovik trash and hide them from Codex")) {
        SessionTrash& a = record<SessionTrash>(app);
        values(positional(app, "SESSION_IDS", a.session_ids, "Ids of the sessions to trash"), ValueKind::Session);
        all_homes_flag(app, a.all_homes);
    }
    if (CLI::App* app = subcommand(set, "trash-list", "List sessions stored in ovik trash"))
        session_view<TrashList>(app, "Print JSON instead of a table");
    if (CLI::App* app = subcommand(set, "restore", "Restore sessions from ovik trash")) {
        SessionRestore& a = record<SessionRestore>(app);
        values(positional(app, "SESSION_IDS", a.session_ids, "Ids of the trashed sessions to restore"),
               ValueKind::TrashedSession);
        all_homes_flag(app, a.all_homes);
    }
    if (CLI::App* visibility = subcommand(set, "visibility", "Check or repair Codex session visibility")) {
        command_set(visibility);
        session_view<VisibilityCheck>(visibility->add_subcommand("check", "List sessions Codex cannot show, and why"),
                                      "Print JSON instead of a table");
        session_view<VisibilityRepair>(
            visibility->add_subcommand("repair", "Mend what hides sessions from Codex (backing up first)"),
            "Print JSON instead of text");
        add_help_command(visibility);
    }
    if (CLI::App* app = subcommand(set, "sync-threads",
                                   "Copy missing session threads across managed CODEX_HOME directories")) {
        SyncThreads& a = record<SyncThreads>(app);
        all_homes_flag(app, a.all_homes);
        flag(app, "--dry-run", a.dry_run)->description("Show what would be copied without copying");
        json_flag(app, a.json);
    }
    add_help_command(set);
}

// Commands about ovik itself rather than accounts or sessions.
void Tree::add_completion()
{
    CLI::App* app = root.add_subcommand("completion", "Print a shell completion script");
    values(positional(app, "SHELL", record<Completion>(app).shell, "bash, zsh or fish")
               ->required()
               ->check(CLI::IsMember({"bash", "zsh", "fish"}).description("")),
           ValueKind::Shell);
}

void Tree::add_doctor()
{
    CLI::App* app = root.add_subcommand("doctor", "Check the store, the Codex homes and the tools ovik uses");
    json_flag(app, record<Doctor>(app).json);
}

namespace {

// ---- parsing -------------------------------------------------------------

// A usage error found before CLI11 parses, with the command it concerns.
struct UsageError : std::runtime_error {
    UsageError(const CLI::App* where, const std::string& message) : std::runtime_error(message), where(where) {}
    const CLI::App* where;
};

bool looks_like_option(const std::string& arg)
{
    return arg.size() > 1 && arg.front() == '-';
}

const CLI::App* subcommand_named(const CLI::App& app, const std::string& name)
{
    for (const CLI::App* sub : app.get_subcommands({}))
        if (sub->check_name(name)) return sub;
    return nullptr;
}

// CLI11 differs from the rules users of this program rely on in two ways,
// both settled here before it parses: it takes the next argument as an
// option's value even when that argument is an option ("--alias --json" would
// save the alias "--json"), and it reads options inside run's command. The
// first word of run's command therefore gets a "--" in front of it.
std::vector<std::string> prepare(const Tree& tree, std::vector<std::string> args)
{
    const CLI::App* app = &tree.root;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") break;
        if (looks_like_option(arg)) {
            // CLI11 would take "-5" as a positional; here it is an unknown option.
            if (arg[1] >= '0' && arg[1] <= '9')
                throw UsageError(app, fmt::format("The following argument was not expected: {}", arg));
            // "--name=value" carries its value, and short options take none.
            bool bare_long = arg.rfind("--", 0) == 0 && arg.find('=') == std::string::npos;
            const CLI::Option* opt = bare_long ? app->get_option_no_throw(arg) : nullptr;
            if (!opt || opt->get_expected_min() == 0) continue;
            if (i + 1 < args.size() && looks_like_option(args[i + 1]))
                throw UsageError(app, fmt::format("{} needs a value, but '{}' is an option (write {}={} to use it "
                                                  "as the value)",
                                                  arg, args[i + 1], arg, args[i + 1]));
            ++i;
            continue;
        }
        if (const CLI::App* sub = subcommand_named(*app, arg)) {
            app = sub;
            continue;
        }
        if (app == tree.run_command) {
            args.insert(args.begin() + static_cast<std::ptrdiff_t>(i), "--");
            break;
        }
    }
    return args;
}

// The innermost command given on the command line.
const CLI::App* chosen_command(const CLI::App& root)
{
    const CLI::App* app = &root;
    while (!app->get_subcommands().empty()) app = app->get_subcommands().front();
    return app;
}

// "ovik session visibility" for that command.
std::string command_path(const CLI::App& app)
{
    std::string path = app.get_name();
    for (const CLI::App* p = app.get_parent(); p; p = p->get_parent()) path = p->get_name() + " " + path;
    return path;
}

Parsed usage_error(const CLI::App& where, const std::string& message, std::ostream& err)
{
    err << "error: " << message << "\n\n"
        << HelpFormatter().make_usage(&where, command_path(where)) << "\nFor more information, try '--help'.\n";
    return {std::nullopt, 2};
}

// `help [COMMAND...]` prints the help of the set it belongs to or of a command inside it.
Parsed help_topic(const Tree& tree, const CLI::App& help, std::ostream& out, std::ostream& err)
{
    const CLI::App* topic = help.get_parent();
    for (const std::string& name : tree.help_topic) {
        const CLI::App* sub = subcommand_named(*topic, name);
        if (!sub) return usage_error(help, fmt::format("unrecognized subcommand '{}'", name), err);
        topic = sub;
    }
    out << topic->get_formatter()->make_help(topic, command_path(*topic), CLI::AppFormatMode::Normal);
    return {std::nullopt, 0};
}

// Parses `args` into `tree`, which then holds what they give.
void parse_into(Tree& tree, const std::vector<std::string>& args)
{
    std::vector<std::string> reversed = prepare(tree, args);
    std::reverse(reversed.begin(), reversed.end());  // CLI11 consumes from the back
    tree.root.parse(reversed);
}

// The command `args` give when they parse cleanly in `tree`; nothing for a
// request of help or version, or a usage error.
std::optional<Command> clean_parse(Tree& tree, const std::vector<std::string>& args)
{
    try {
        parse_into(tree, args);
    } catch (const UsageError&) {
        return std::nullopt;
    } catch (const CLI::ParseError&) {
        return std::nullopt;
    }
    const CLI::App* chosen = chosen_command(tree.root);
    auto record = tree.records.find(chosen);
    if (tree.help_commands.count(chosen) || record == tree.records.end()) return std::nullopt;
    return record->second();
}

}  // namespace

Parsed parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    // The completion scripts hand over half-typed command lines: not for the parser.
    if (!args.empty() && args.front() == kCompleteCommand)
        return {Complete{std::vector<std::string>(args.begin() + 1, args.end())}, 0};
    if (args.size() == 1 && args.front() == kManPageCommand) return {ManPage{}, 0};
    // The first word picks the one command to build, and for a command set the
    // second word its one subcommand; a lone version request needs none. What
    // does not parse cleanly then goes to the command's whole tree, which says
    // what is wrong or prints the help as always.
    std::optional<std::string_view> only;
    std::string_view sub;
    if (args.size() == 1 && (args.front() == "-V" || args.front() == "--version")) only = "";
    else if (!args.empty() && !args.front().empty() && !looks_like_option(args.front())) only = args.front();
    if (only && args.size() > 1 && !looks_like_option(args[1])) sub = args[1];
    auto built = std::make_unique<Tree>(only, sub);
    if (built->narrowed())
        if (std::optional<Command> command = clean_parse(*built, args)) return {std::move(*command), 0};
    if (!built->complete()) built = std::make_unique<Tree>(only);
    Tree& tree = *built;
    try {
        parse_into(tree, args);
    } catch (const UsageError& e) {
        return usage_error(*e.where, e.what(), err);
    } catch (const CLI::ParseError& e) {
        // Help and version requests arrive as "errors" with a success code.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            tree.root.exit(e, out, err);
            return {std::nullopt, 0};
        }
        return usage_error(*chosen_command(tree.root), e.what(), err);
    }

    const CLI::App* chosen = chosen_command(tree.root);
    if (tree.help_commands.count(chosen)) return help_topic(tree, *chosen, out, err);
    auto record = tree.records.find(chosen);
    if (record == tree.records.end()) {
        // A command set that needs one of its subcommands: its help.
        err << tree.root.help();
        return {std::nullopt, 2};
    }
    return {record->second(), 0};
}

int run(int argc, char** argv)
{
    Parsed parsed = parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc), std::cout, std::cerr);
    std::cout.flush();
    if (!parsed.command) return parsed.exit_status;
    return dispatch(*parsed.command);
}

}  // namespace ovik::cli
