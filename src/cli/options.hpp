// The small vocabulary every command's builder uses to declare its options and
// positionals, so they read, parse and show in help the same way everywhere.
#pragma once

#include <CLI/CLI.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace ovik::cli {

class Tree;

// Plain decimal numbers only (CLI11 alone would read "010" as octal and wrap "-1").
extern const CLI::Validator kDecimal;

inline constexpr char kAccountHelp[] = "Account id, exact email, or email prefix";

inline CLI::Option* flag(CLI::App* app, const std::string& names, bool& value)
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

CLI::Option* json_flag(CLI::App* app, bool& value, const std::string& help = "Print JSON instead of text");
// `--json` and `--show-secrets` of the commands that print saved accounts.
void account_json_flags(CLI::App* app, bool& json, bool& show_secrets);
// `--codex-home`, a path.
void codex_home_option(Tree& tree, CLI::App* app, std::optional<std::filesystem::path>& value);
// `--policy`, the ranking of an automatic choice.
void policy_option(Tree& tree, CLI::App* app, std::optional<std::string>& value);
// `--color`, when tables draw bars and colours.
void color_option(Tree& tree, CLI::App* app, std::string& value);

// CLI11's help without its conflict notes, which would name the hidden alias
// of `switch --effort` and crowd the option column.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option* opt) const override;
    // Options and commands without a help text would leave their column padding at the line end.
    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;
};

}  // namespace ovik::cli
