/*
 * Holds the option helpers shared by every command builder. kDecimal rewrites a number into plain
 * decimal before CLI11 converts it. The functions that take a Tree pass their option through
 * tree.values, which records what kind of value it takes so completion can offer it. HelpFormatter
 * changes how CLI11 lays out help text.
 */
#include "cli/options.hpp"

#include "cli/tree.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <string_view>

namespace ovik::cli {

// CLI11 reads numbers with strtoull in base 0 ("010" is octal, "0x1f" hex, "-1"
// wraps around, overflow saturates). Users type plain decimal, so accept only
// digits (after an optional "+") and hand CLI11 the canonical form.
const CLI::Validator kDecimal(
    [](std::string& value) -> std::string {
        std::string_view digits = value;
        // Only one "+" is removed, so "++5" is refused as invalid. "-1" is refused too, because
        // from_chars for an unsigned type stops before the sign.
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        uint64_t number = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // This check comes before the error code, so empty input, a lone "+" or trailing junk such
        // as "12a" is reported as invalid. For "+007" the digits "007" give 7, and the value
        // becomes "7", so CLI11 never sees a leading zero.
        if (digits.empty() || end != digits.data() + digits.size()) return fmt::format("invalid number: {}", value);
        // On overflow from_chars still consumes every digit, so the input passes the check above
        // and fails here. For example, "18446744073709551616" is one more than the uint64_t
        // maximum.
        if (ec != std::errc()) return fmt::format("number too large: {}", value);
        value = std::to_string(number);
        // An empty message tells CLI11 the value passed.
        return "";
    },
    "");

CLI::Option* json_flag(CLI::App* app, bool& value, const std::string& help)
{
    return flag(app, "--json", value)->description(help);
}

void account_json_flags(CLI::App* app, bool& json, bool& show_secrets)
{
    CLI::Option* json_option = json_flag(app, json);
    // needs() makes --show-secrets without --json a parse error.
    flag(app, "--show-secrets", show_secrets)
        ->needs(json_option)
        ->description("Print tokens and API keys in full in the JSON (they are null otherwise)");
}

void codex_home_option(Tree& tree, CLI::App* app, std::optional<std::filesystem::path>& value)
{
    tree.values(
        option(app, "--codex-home", value, "CODEX_HOME", "Codex home to use instead of $CODEX_HOME or ~/.codex"),
        ValueKind::Path);
}

std::string HelpFormatter::make_option_opts(const CLI::Option* opt) const
{
    // A type size of zero means the option takes no value, as with flags, so nothing follows its
    // name in the option column.
    if (opt->get_type_size() == 0) return "";
    std::string out;
    if (!opt->get_type_name().empty()) out += " " + opt->get_type_name();
    // Options declared with number() show their captured default here, for example " N=5".
    if (!opt->get_default_str().empty()) out += "=" + opt->get_default_str();
    if (opt->get_expected_max() > 1) out += " ...";
    if (opt->get_required()) out += " REQUIRED";
    return out;
}

std::string HelpFormatter::make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const
{
    std::string help = CLI::Formatter::make_help(app, std::move(name), mode);
    std::string out;
    // Trailing spaces are stripped before each newline only, so "  --json   \n" becomes "
    // --json\n". A final line without a newline keeps its spaces.
    for (char c : help) {
        if (c == '\n')
            while (!out.empty() && out.back() == ' ') out.pop_back();
        out += c;
    }
    return out;
}

void policy_option(Tree& tree, CLI::App* app, std::optional<std::string>& value)
{
    tree.values(option(app, "--policy", value, "POLICY",
                       "How the account is chosen: most-left (the default) or soonest-reset (the quota renewed "
                       "soonest first)")
                    ->check(CLI::IsMember({"most-left", "soonest-reset"}).description("")),
                ValueKind::Policy);
}

void color_option(Tree& tree, CLI::App* app, std::string& value)
{
    tree.values(option(app, "--color", value, "WHEN",
                       "Bars and colours: auto (on a terminal, unless NO_COLOR is set), always or never")
                    ->check(CLI::IsMember({"auto", "always", "never"}).description("")),
                ValueKind::Color);
}

}  // namespace ovik::cli
