// The command tree on CLI11. Each leaf command binds its options into a fresh
// record; parse() returns the record of the command that was chosen, and
// dispatch.cpp maps records to handlers.
#include "cli/cli.hpp"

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

void json_flag(CLI::App* app, bool& value) { flag(app, "--json", value); }
void force_flag(CLI::App* app, bool& value) { flag(app, "-f,--force", value); }
void switch_flag(CLI::App* app, bool& value) { flag(app, "--switch", value); }
void manual_flag(CLI::App* app, bool& value) { flag(app, "--manual", value); }
void all_homes_flag(CLI::App* app, bool& value) { flag(app, "--all-homes", value); }
void codex_home_option(CLI::App* app, std::optional<Path>& value) { option(app, "--codex-home", value, "CODEX_HOME"); }
void data_dir_option(CLI::App* app, std::optional<Path>& value) { option(app, "--data-dir", value, "DATA_DIR"); }
// Port 0 would bind a random port while the redirect URI still says 0: a login that can only time out.
void port_option(CLI::App* app, uint16_t& value) { number(app, "--port", value, "PORT")->check(CLI::Range(1, 65535).description("")); }

void api_key_options(CLI::App* app, Text& base_url, Text& alias, Text& model, Text& name)
{
    option(app, "--base-url", base_url, "BASE_URL");
    option(app, "--alias", alias, "ALIAS");
    option(app, "--model", model, "MODEL");
    option(app, "--name", name, "NAME");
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

// The parser and, for every command that runs a handler, how to make its
// record from the values bound while parsing.
class Tree {
public:
    Tree();
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    CLI::App root{"Ovik CLI", "ovik"};
    std::map<const CLI::App*, std::function<Command()>> records;
    // The `help` subcommands and the command path typed after one of them.
    std::set<const CLI::App*> help_commands;
    std::vector<std::string> help_topic;
    const CLI::App* run_command = nullptr;

private:
    // A new record of type T for `app`; the caller binds options to its fields.
    template <typename T>
    T& record(CLI::App* app)
    {
        auto value = std::make_shared<T>();
        records[app] = [value] { return Command(*value); };
        return *value;
    }

    // A group of subcommands of which at most one is given. Unless the group
    // also gets a record, giving none is a usage error (see parse()).
    static CLI::App* command_set(CLI::App* parent, const std::string& name, const std::string& about)
    {
        CLI::App* set = parent->add_subcommand(name, about);
        set->require_subcommand(0, 1);
        return set;
    }
    void add_help_command(CLI::App* set);

    void add_login();
    void add_import();
    void add_switch();
    void add_run();
    void add_ping();
    void add_account();
    void add_home();
    void add_server();
    void add_sync();
    void add_session();

    void list_command(CLI::App* app);
    void pull_command(CLI::App* app);
    void push_command(CLI::App* app);
    void remove_command(CLI::App* app, const std::string& value_name, const std::string& help);
    void add_api_key_command(CLI::App* app);
    void import_command(CLI::App* app);
    // The `all_homes` + `json` shape of most session commands.
    template <typename T>
    void session_view(CLI::App* app);
};

Tree::Tree()
{
    // Set first: subcommands copy the formatter of their parent when added.
    root.formatter(std::make_shared<HelpFormatter>());
    root.set_version_flag("-V,--version", "ovik " OVIK_VERSION);
    root.require_subcommand(0, 1);
    record<NoCommand>(&root);

    add_login();
    add_import();
    list_command(root.add_subcommand("list", "List saved accounts"));
    {
        CLI::App* app = root.add_subcommand("show", "List saved accounts without refreshing quota");
        json_flag(app, record<Show>(app).json);
    }
    pull_command(root.add_subcommand("pull", "Pull account state from the sync server"));
    push_command(root.add_subcommand("push", "Push account state to the sync server"));
    remove_command(root.add_subcommand("remove", "Remove a saved account"), "ACCOUNT_ID_OR_EMAIL", kAccountHelp);
    add_switch();
    add_run();
    add_ping();
    {
        CLI::App* app = root.add_subcommand("quota", "Refresh and display Codex quota");
        Quota& q = record<Quota>(app);
        positional(app, "ACCOUNT_ID_OR_EMAIL", q.accounts);
        json_flag(app, q.json);
    }
    add_account();
    add_home();
    add_server();
    add_sync();
    add_session();
    add_help_command(&root);
}

void Tree::add_help_command(CLI::App* set)
{
    CLI::App* help = set->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    positional(help, "COMMAND", help_topic);
    help_commands.insert(help);
}

void Tree::list_command(CLI::App* app)
{
    List& a = record<List>(app);
    json_flag(app, a.json);
    force_flag(app, a.force);
}

void Tree::pull_command(CLI::App* app) { force_flag(app, record<Pull>(app).force); }
void Tree::push_command(CLI::App* app) { force_flag(app, record<Push>(app).force); }

void Tree::remove_command(CLI::App* app, const std::string& value_name, const std::string& help)
{
    positional(app, value_name, record<Remove>(app).account, help)->required();
}

void Tree::add_api_key_command(CLI::App* app)
{
    AddApiKey& a = record<AddApiKey>(app);
    option(app, "--key", a.key, "KEY")->required();
    api_key_options(app, a.base_url, a.alias, a.model, a.name);
    switch_flag(app, a.switch_to);
}

void Tree::import_command(CLI::App* app)
{
    Import& a = record<Import>(app);
    option(app, "--file", a.file, "FILE");
    codex_home_option(app, a.codex_home);
    switch_flag(app, a.switch_to);
}

// `login` runs on its own too, so it is a set with a record.
void Tree::add_login()
{
    CLI::App* login = command_set(&root, "login", "Login to Codex through OpenAI OAuth");
    Login& a = record<Login>(login);
    option(login, "--api", a.api, "KEY", "Add an API key account directly, for example: ovik login --api sk-...");
    api_key_options(login, a.base_url, a.alias, a.model, a.name);
    manual_flag(login, a.manual);
    port_option(login, a.port);
    switch_flag(login, a.switch_to);

    CLI::App* oauth = login->add_subcommand("oauth", "Start OpenAI OAuth login for Codex");
    OauthLogin& o = record<OauthLogin>(oauth);
    manual_flag(oauth, o.manual);
    port_option(oauth, o.port);
    switch_flag(oauth, o.switch_to);

    add_api_key_command(login->add_subcommand("api", "Add an OpenAI API key account"));
    add_help_command(login);
}

void Tree::add_import()
{
    CLI::App* import = command_set(&root, "import", "Import an existing Codex auth file");
    import_command(import);
    import_command(import->add_subcommand("auth", "Import OAuth/API-key auth from auth.json"));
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
    CLI::Option* account = positional(app, "ACCOUNT_ID_OR_EMAIL", args->account, kAccountHelp);
    flag(app, "-a,--auto", args->auto_select)->excludes(account);
    codex_home_option(app, args->codex_home);
    flag(app, "--apply-fingerprint", args->apply_fingerprint);
    option(app, "--model", args->model, "MODEL");
    CLI::Option* effort = option(app, "--effort", args->effort, "EFFORT");
    option(app, "--reasoning-effort", *effort_alias, "EFFORT")->group("")->excludes(effort);
    option(app, "--name", args->name, "NAME");
}

void Tree::add_run()
{
    CLI::App* app = root.add_subcommand("run", "Prepare auth, set CODEX_HOME, and execute a command");
    run_command = app;
    runner::RunArgs& a = record<runner::RunArgs>(app);
    CLI::Option* account = option(app, "--account", a.account, "ACCOUNT");
    option(app, "--home", a.home, "HOME")->excludes(account);
    codex_home_option(app, a.codex_home);
    positional(app, "COMMAND", a.command, "Command after `--`, for example: ovik run --account me -- codex")
        ->required();
}

void Tree::add_ping()
{
    CLI::App* app = root.add_subcommand("ping", "Run a minimal Codex exec to refresh Codex-side quota state");
    runner::PingArgs& a = record<runner::PingArgs>(app);
    // One value per occurrence: "--account a b" leaves b unexpected.
    option(app, "--account", a.account, "ACCOUNT_ID_OR_EMAIL")->allow_extra_args(false);
    number(app, "--concurrency", a.concurrency, "CONCURRENCY");
    codex_home_option(app, a.codex_home);
    option(app, "--model", a.model, "MODEL")->capture_default_str();
    option(app, "--reasoning-effort", a.reasoning_effort, "REASONING_EFFORT")->capture_default_str();
    option(app, "--prompt", a.prompt, "PROMPT")->capture_default_str();
}

void Tree::add_account()
{
    CLI::App* set = command_set(&root, "account", "Account management commands");
    list_command(set->add_subcommand("list"));
    {
        CLI::App* app = set->add_subcommand("current");
        json_flag(app, record<CurrentAccount>(app).json);
    }
    {
        CLI::App* app = set->add_subcommand("show");
        ShowAccount& a = record<ShowAccount>(app);
        positional(app, "ACCOUNT", a.account)->required();
        json_flag(app, a.json);
    }
    remove_command(set->add_subcommand("remove"), "ACCOUNT", "");
    add_api_key_command(set->add_subcommand("add-api-key"));
    add_help_command(set);
}

void Tree::add_home()
{
    CLI::App* set = command_set(&root, "home", "Managed CODEX_HOME commands");
    {
        CLI::App* app = set->add_subcommand("list");
        json_flag(app, record<HomeList>(app).json);
    }
    {
        CLI::App* app = set->add_subcommand("create");
        HomeCreate& a = record<HomeCreate>(app);
        positional(app, "NAME", a.name)->required();
        option(app, "--path", a.path, "PATH")->required();
        option(app, "--account", a.account, "ACCOUNT");
    }
    {
        CLI::App* app = set->add_subcommand("bind");
        HomeBind& a = record<HomeBind>(app);
        positional(app, "NAME", a.name)->required();
        positional(app, "ACCOUNT", a.account)->required();
    }
    {
        CLI::App* app = set->add_subcommand("path");
        positional(app, "NAME", record<HomePath>(app).name)->required();
    }
    {
        CLI::App* app = set->add_subcommand("remove");
        positional(app, "NAME", record<HomeRemove>(app).name)->required();
    }
    add_help_command(set);
}

void Tree::add_server()
{
    CLI::App* set = command_set(&root, "server", "Run or manage the ovik sync server");
    {
        CLI::App* app = set->add_subcommand("run");
        ServerRun& a = record<ServerRun>(app);
        option(app, "--bind", a.bind, "BIND")->capture_default_str();
        data_dir_option(app, a.data_dir);
        CLI::Option* cert = option(app, "--tls-cert", a.tls_cert, "FILE", "Serve HTTPS with this PEM certificate");
        CLI::Option* key = option(app, "--tls-key", a.tls_key, "FILE", "Private key (PEM) of the TLS certificate");
        cert->needs(key);
        key->needs(cert);
    }
    CLI::App* user = command_set(set, "user", "");
    {
        CLI::App* app = user->add_subcommand("add");
        ServerUserAdd& a = record<ServerUserAdd>(app);
        positional(app, "USERNAME", a.username)->required();
        option(app, "--password", a.password, "PASSWORD")->required();
        data_dir_option(app, a.data_dir);
    }
    add_help_command(user);
    add_help_command(set);
}

void Tree::add_sync()
{
    CLI::App* set = command_set(&root, "sync", "Sync local ovik.toml with a server");
    {
        CLI::App* app = set->add_subcommand("login");
        SyncLogin& a = record<SyncLogin>(app);
        option(app, "--server", a.server, "SERVER")->required();
        option(app, "--user", a.user, "USER")->required();
        option(app, "--password", a.password, "PASSWORD")->required();
        option(app, "--ca-file", a.ca_file, "FILE", "Also trust this CA certificate (PEM) for the sync server");
    }
    pull_command(set->add_subcommand("pull"));
    push_command(set->add_subcommand("push"));
    {
        CLI::App* app = set->add_subcommand("remote");
        json_flag(app, record<SyncRemote>(app).json);
    }
    record<SyncStatus>(set->add_subcommand("status"));
    add_help_command(set);
}

template <typename T>
void Tree::session_view(CLI::App* app)
{
    T& a = record<T>(app);
    all_homes_flag(app, a.all_homes);
    json_flag(app, a.json);
}

void Tree::add_session()
{
    CLI::App* set = command_set(&root, "session", "Inspect and manage Codex sessions");
    session_view<SessionList>(set->add_subcommand("list", "List Codex sessions from state_5.sqlite"));
    {
        CLI::App* app = set->add_subcommand("stats", "Show token and file statistics for one session");
        SessionStats& a = record<SessionStats>(app);
        positional(app, "SESSION_ID", a.session_id)->required();
        all_homes_flag(app, a.all_homes);
        json_flag(app, a.json);
    }
    {
        CLI::App* app = set->add_subcommand("trash", "Move sessions into the ovik trash and hide them from Codex");
        SessionTrash& a = record<SessionTrash>(app);
        positional(app, "SESSION_IDS", a.session_ids);
        all_homes_flag(app, a.all_homes);
    }
    session_view<TrashList>(set->add_subcommand("trash-list", "List sessions stored in ovik trash"));
    {
        CLI::App* app = set->add_subcommand("restore", "Restore sessions from ovik trash");
        SessionRestore& a = record<SessionRestore>(app);
        positional(app, "SESSION_IDS", a.session_ids);
        all_homes_flag(app, a.all_homes);
    }
    CLI::App* visibility = command_set(set, "visibility", "Check or repair Codex session visibility");
    session_view<VisibilityCheck>(visibility->add_subcommand("check"));
    session_view<VisibilityRepair>(visibility->add_subcommand("repair"));
    add_help_command(visibility);
    {
        CLI::App* app = set->add_subcommand(
            "sync-threads", "Copy missing session threads across managed CODEX_HOME directories");
        SyncThreads& a = record<SyncThreads>(app);
        all_homes_flag(app, a.all_homes);
        flag(app, "--dry-run", a.dry_run);
        json_flag(app, a.json);
    }
    add_help_command(set);
}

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

}  // namespace

Parsed parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    Tree tree;
    try {
        std::vector<std::string> reversed = prepare(tree, args);
        std::reverse(reversed.begin(), reversed.end());  // CLI11 consumes from the back
        tree.root.parse(reversed);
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
        // A command set that needs one of its subcommands.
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
    dispatch(*parsed.command);
    return 0;
}

}  // namespace ovik::cli
