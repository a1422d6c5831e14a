/*
 * Registers the `completion` and `doctor` subcommands on the command tree and binds the four tool
 * records to the functions that do their work. Each handler only forwards its parsed fields.
 */
#include "cli/commands/tools.hpp"

#include "cli/completion.hpp"
#include "cli/man_page.hpp"
#include "cli/options.hpp"
#include "cli/tree.hpp"
#include "doctor/doctor.hpp"

namespace ovik::cli {

void add_completion(Tree& tree)
{
    CLI::App* app = tree.root.add_subcommand("completion", "Print a shell completion script");
    // The positional is tagged ValueKind::Shell, so completion offers bash, zsh and fish. IsMember
    // rejects any other shell at parse time, and the empty description keeps the check out of the
    // help text.
    tree.values(positional(app, "SHELL", tree.record<Completion>(app).shell, "bash, zsh or fish")
                    ->required()
                    ->check(CLI::IsMember({"bash", "zsh", "fish"}).description("")),
                ValueKind::Shell);
}

void add_doctor(Tree& tree)
{
    CLI::App* app = tree.root.add_subcommand("doctor", "Check the store, the Codex homes and the tools ovik uses");
    json_flag(app, tree.record<Doctor>(app).json);
}

void handle(const Completion& c)
{
    print_completion_script(c.shell);
}

int handle(const Doctor& c, const platform::Context& ctx)
{
    // The doctor's own result is returned, and dispatch makes it the process exit status.
    return doctor::run_doctor(ctx, c.json);
}

void handle(const Complete& c)
{
    complete(c.words);
}

void handle(const ManPage&)
{
    print_man_page();
}

}  // namespace ovik::cli
