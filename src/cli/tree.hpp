// The command tree on CLI11, shared by the parser (parse.cpp), the completion
// engine and the man page. Each leaf command binds its options into a fresh
// record; `records` makes the record of the command that was chosen. The
// commands themselves are added by their families' builders (cli/commands/).
#pragma once

#include "cli/commands.hpp"

#include <CLI/CLI.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ovik::cli {

// What the values of an option or positional are, so completion can offer them.
enum class ValueKind {
    Text,  // nothing to offer
    Path,  // the shell's own file completion
    Account,  // saved accounts: ids, aliases, e-mails
    Home,  // managed home names
    Session,  // session ids in the homes' databases
    TrashedSession,  // session ids in the homes' trash
    // The same in the default home alone: what a command with --all-homes
    // accepts when the flag is not typed.
    SessionInDefaultHome,
    TrashedSessionInDefaultHome,
    Shell,  // bash, zsh, fish
    Policy,  // the rankings of an automatic choice
    Color,  // auto, always, never
};

class Tree {
public:
    // The whole tree, or with `only` the root and that one top-level command:
    // a start then pays for one command's options, not for all of them. An
    // empty `only` builds the root alone; a name that is no command, the whole tree.
    // `sub` narrows a command set among them to its one subcommand of that name
    // (not `help`).
    explicit Tree(std::optional<std::string_view> only = std::nullopt, std::string_view sub = {});
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    CLI::App root{"Ovik CLI", "ovik"};
    std::map<const CLI::App*, std::function<Command()>> records;
    // The `help` subcommands and the command path typed after one of them.
    std::set<const CLI::App*> help_commands;
    std::vector<std::string> help_topic;
    const CLI::App* run_command = nullptr;
    // Options and positionals whose values are not free text.
    std::map<const CLI::Option*, ValueKind> value_kinds;

    // Whether `sub` named a subcommand of the command set, which then has no other.
    bool narrowed() const { return narrowed_; }
    // Whether nothing of the commands built was left out for `sub`.
    bool complete() const { return !left_out_; }

    ValueKind kind_of(const CLI::Option* option) const
    {
        auto found = value_kinds.find(option);
        return found == value_kinds.end() ? ValueKind::Text : found->second;
    }

    // ---- for the builders ----

    // A new record of type T for `app`; the caller binds options to its fields.
    template <typename T>
    T& record(CLI::App* app)
    {
        auto value = std::make_shared<T>();
        records[app] = [value] { return Command(*value); };
        return *value;
    }
    CLI::Option* values(CLI::Option* option, ValueKind kind)
    {
        value_kinds[option] = kind;
        return option;
    }

    // A group of subcommands of which at most one is given. Unless the group
    // also gets a record, giving none is a usage error (see parse()).
    static CLI::App* command_set(CLI::App* set)
    {
        set->require_subcommand(0, 1);
        return set;
    }
    // Subcommand `name` of a top-level command set, or nothing when the set is
    // narrowed to another one.
    CLI::App* subcommand(CLI::App* set, const std::string& name, const std::string& about);
    void add_help_command(CLI::App* set);

private:
    std::string_view sub_;
    bool narrowed_ = false, left_out_ = false;
};

// The name of the hidden command that the completion scripts call.
inline constexpr char kCompleteCommand[] = "__complete";

}  // namespace ovik::cli
