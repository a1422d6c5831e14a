/*
 * Renders the command tree as a roff manual page. man_page writes fixed header sections, then
 * describe walks the visible subcommands depth first, writing one .SS per command under its full
 * path and one .TP per visible option. print_man_page writes the result to standard output.
 */
#include "cli/man_page.hpp"

#include <cstdio>

namespace ovik::cli {

namespace {

// Text safe in roff: backslashes doubled, hyphens as minus signs, no control
// word at a line start.
std::string roff(const std::string& text)
{
    std::string out;
    for (char c : text) {
        // '\e' is roff's printable backslash and '\-' a minus sign, so 'a-b\c' becomes 'a\-b\ec'.
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
    }
    // '\&' is a zero-width character that stops a leading '.' or quote from being read as a
    // control line.
    if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
    return out;
}

bool visible(const CLI::App* app)
{
    return !app->get_group().empty();
}

std::string usage_of(const CLI::Option* opt)
{
    std::string names;
    // Short names come first, then long ones, bold and comma-separated. A positional replaces the
    // list with its own name in italics, and a value-taking option with a type name gets it
    // appended in italics, such as '--home NAME'.
    for (const std::string& s : opt->get_snames()) names += (names.empty() ? "" : ", ") + ("\\fB\\-" + s + "\\fR");
    for (const std::string& l : opt->get_lnames())
        names += (names.empty() ? "" : ", ") + ("\\fB\\-\\-" + roff(l) + "\\fR");
    if (opt->get_positional()) names = "\\fI" + roff(opt->get_name()) + "\\fR";
    else if (opt->get_type_size() != 0 && !opt->get_type_name().empty())
        names += " \\fI" + roff(opt->get_type_name()) + "\\fR";
    return names;
}

void describe(const CLI::App& app, const std::string& path, std::string& out)
{
    if (!path.empty()) {
        // The root, with its empty path, gets no section of its own; its options are written by
        // hand under OPTIONS.
        out += ".SS \"ovik " + roff(path) + "\"\n";
        out += roff(app.get_description()) + "\n";
        for (const CLI::Option* opt : app.get_options()) {
            // Every command takes --help; the OPTIONS section says so once.
            if (opt->get_group().empty() || opt == app.get_help_ptr()) continue;
            out += ".TP\n" + usage_of(opt) + "\n" + roff(opt->get_description());
            // Any default and the required mark go at the end of the option's description line.
            if (!opt->get_default_str().empty()) out += " (default: " + roff(opt->get_default_str()) + ")";
            if (opt->get_required()) out += " (required)";
            out += "\n";
        }
    }
    // Recursion extends the path, for example 'home' and then 'home create'. The help subcommand
    // and hidden commands are skipped.
    for (const CLI::App* sub : app.get_subcommands({}))
        if (visible(sub) && sub->get_name() != "help")
            describe(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), out);
}

}  // namespace

std::string man_page(const Tree& tree)
{
    std::string out;
    // OVIK_VERSION must be a string literal, since it is joined to the neighbouring literals at
    // compile time.
    out += ".TH OVIK 1 \"\" \"ovik " OVIK_VERSION "\" \"User Commands\"\n";
    out += ".SH NAME\novik \\- switch OpenAI Codex CLI between accounts, watch their quota, manage sessions\n";
    out += ".SH SYNOPSIS\n.B ovik\n[\\fICOMMAND\\fR] [\\fIOPTIONS\\fR]\n";
    out +=
        ".SH DESCRIPTION\n"
        "ovik keeps Codex accounts (OAuth logins and API keys) in ovik.toml inside the default Codex home and "
        "switches Codex to any of them by writing its auth.json and config.toml. Without a command it lists the "
        "saved accounts with their quota. The store holds tokens and keys and is written owner\\-only; every "
        "rewrite of it, of auth.json or of config.toml leaves the previous file in ovik\\-backups beside it.\n";
    out +=
        ".SH OPTIONS\n.TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nPrint the help of ovik or of the command it follows.\n"
        ".TP\n\\fB\\-V\\fR, \\fB\\-\\-version\\fR\nPrint the version.\n";
    out += ".SH COMMANDS\n";
    // An empty path marks the root, so only its subcommands get sections.
    describe(tree.root, "", out);
    out += ".SH ENVIRONMENT\n.TP\n.B CODEX_HOME\nThe default Codex home (otherwise ~/.codex), where ovik.toml lives.\n";
    out += ".SH FILES\n.TP\n.I ~/.codex/ovik.toml\nThe saved accounts, homes and sync settings.\n";
    out +=
        ".TP\n.I /usr/lib/systemd/user/ovik-watch.service\nRuns \\fBovik watch\\fR as a user service: "
        "\\fBsystemctl \\-\\-user enable \\-\\-now ovik-watch\\fR.\n";
    out +=
        ".SH SEE ALSO\n\\fBcodex\\fR(1); \\fBovik doctor\\fR checks the setup, and \\fBovik completion\\fR prints "
        "shell completions.\n";
    return out;
}

void print_man_page()
{
    Tree tree;
    std::fputs(man_page(tree).c_str(), stdout);
}

}  // namespace ovik::cli
