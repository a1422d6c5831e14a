#include "cli/tree.hpp"

#include "cli/options.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace ovik::cli {

namespace {

using Builder = void (*)(Tree&);

// The top-level commands in the order help lists them, with the family builder of each.
constexpr std::array<std::pair<std::string_view, Builder>, 19> kTopLevel{{
    {"login", add_login},
    {"import", add_import},
    {"list", add_list},
    {"show", add_show},
    {"pull", add_pull},
    {"push", add_push},
    {"remove", add_remove},
    {"switch", add_switch},
    {"run", add_run},
    {"ping", add_ping},
    {"quota", add_quota},
    {"watch", add_watch},
    {"account", add_account},
    {"home", add_home},
    {"server", add_server},
    {"sync", add_sync},
    {"session", add_session},
    {"completion", add_completion},
    {"doctor", add_doctor},
}};

}  // namespace

// `help` is never narrowed to: it describes its siblings.
Tree::Tree(std::optional<std::string_view> only, std::string_view sub) : sub_(sub == "help" ? "" : sub)
{
    // Set first: subcommands copy the formatter of their parent when added.
    root.formatter(std::make_shared<HelpFormatter>());
    root.set_version_flag("-V,--version", "ovik " OVIK_VERSION);
    root.require_subcommand(0, 1);
    record<NoCommand>(&root);

    bool known = only &&
                 std::any_of(kTopLevel.begin(), kTopLevel.end(), [&](const auto& c) { return c.first == *only; });
    if (only && (known || only->empty())) {
        for (const auto& [name, add] : kTopLevel)
            if (name == *only) add(*this);
        return;
    }
    sub_ = {};  // the whole tree is never narrowed
    for (const auto& [name, add] : kTopLevel) add(*this);
    add_help_command(&root);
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

}  // namespace ovik::cli
