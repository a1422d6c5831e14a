// Parsing: the arguments after the program name become the record of the
// chosen command, or help, a version or a usage error on the given streams.
#include "cli/cli.hpp"
#include "cli/man_page.hpp"
#include "cli/options.hpp"
#include "cli/tree.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <stdexcept>

namespace ovik::cli {

namespace {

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

}  // namespace ovik::cli
