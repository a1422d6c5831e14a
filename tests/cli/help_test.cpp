// Every command, option and positional explains itself, and completion finds
// commands, options and values from the same tree.
#include "cli/completion.hpp"
#include "cli/man_page.hpp"
#include "cli/tree.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ovik::cli {
namespace {

std::string path_of(const CLI::App* app)
{
    std::string path;
    for (; app; app = app->get_parent()) path = app->get_name() + (path.empty() ? "" : " " + path);
    return path;
}

void walk(const CLI::App* app, const std::function<void(const CLI::App*)>& visit)
{
    visit(app);
    for (const CLI::App* sub : app->get_subcommands({})) walk(sub, visit);
}

TEST(CliHelp, EveryCommandOptionAndPositionalHasADescription)
{
    Tree tree;
    size_t commands = 0, options = 0;
    walk(&tree.root, [&](const CLI::App* app) {
        ++commands;
        EXPECT_FALSE(app->get_description().empty()) << "command without a description: " << path_of(app);
        for (const CLI::Option* opt : app->get_options()) {
            ++options;
            EXPECT_FALSE(opt->get_description().empty())
                << "no description for " << opt->get_name() << " of " << path_of(app);
            // One line, as the help column and the man page show it.
            EXPECT_EQ(opt->get_description().find('\n'), std::string::npos) << opt->get_name();
        }
    });
    // The walk reached the whole tree (nested sets included).
    EXPECT_GT(commands, 50u);
    EXPECT_GT(options, 100u);
    EXPECT_TRUE(tree.root.get_subcommand("session")->get_subcommand("visibility")->get_subcommand("repair"));
}

TEST(CliHelp, ManPageNamesEveryCommandAndOption)
{
    Tree tree;
    std::string page = man_page(tree);
    EXPECT_EQ(page.rfind(".TH OVIK 1", 0), 0u);
    for (const char* piece :
         {".SS \"ovik session visibility repair\"", "\\fB\\-\\-all\\-homes\\fR", ".SS \"ovik completion\"",
          "\\fB\\-\\-codex\\-home\\fR \\fICODEX_HOME\\fR", "Reasoning effort of the ping request (default: none)"})
        EXPECT_NE(page.find(piece), std::string::npos) << piece;
    // The hidden alias stays hidden here too.
    EXPECT_EQ(page.find("reasoning\\-effort\\fR \\fIEFFORT"), std::string::npos);
}

// A start builds only the command its first word names; that part must be the
// whole tree's own, option for option, and the root alone must still know the version.
TEST(CliHelp, OneCommandTreesMatchTheWholeTree)
{
    Tree whole;
    size_t built = 0;
    for (const CLI::App* command : whole.root.get_subcommands({})) {
        if (command->get_name() == "help") continue;
        Tree one(command->get_name());
        ASSERT_EQ(one.root.get_subcommands({}).size(), 1u) << command->get_name();
        std::vector<std::string> whole_part, one_part;
        walk(command, [&](const CLI::App* app) { whole_part.push_back(app->help()); });
        walk(one.root.get_subcommands({}).front(), [&](const CLI::App* app) { one_part.push_back(app->help()); });
        EXPECT_EQ(one_part, whole_part) << command->get_name();
        ++built;
    }
    EXPECT_GT(built, 15u);
    // Not a command, or the help command (which describes the others): everything.
    EXPECT_EQ(Tree("nonsense").root.get_subcommands({}).size(), whole.root.get_subcommands({}).size());
    EXPECT_EQ(Tree("help").root.get_subcommands({}).size(), whole.root.get_subcommands({}).size());
    Tree bare("");
    EXPECT_TRUE(bare.root.get_subcommands({}).empty());
    EXPECT_TRUE(bare.root.get_option_no_throw("--version"));
}

// A second word narrows a command set to that one subcommand, which must be the
// whole tree's own; any other word leaves the command as it is, or tells the
// parser that the set lacks it.
TEST(CliHelp, NarrowedCommandSetsMatchTheWholeTree)
{
    Tree whole;
    size_t narrowed = 0;
    for (const CLI::App* set : whole.root.get_subcommands({})) {
        for (const CLI::App* sub : set->get_subcommands({})) {
            if (sub->get_name() == "help") continue;
            Tree one(set->get_name(), sub->get_name());
            ASSERT_TRUE(one.narrowed()) << path_of(sub);
            EXPECT_FALSE(one.complete());
            auto subs = one.root.get_subcommands({}).front()->get_subcommands({});
            ASSERT_EQ(subs.size(), 1u) << path_of(sub);
            std::vector<std::string> whole_part, one_part;
            walk(sub, [&](const CLI::App* app) { whole_part.push_back(app->help()); });
            walk(subs.front(), [&](const CLI::App* app) { one_part.push_back(app->help()); });
            EXPECT_EQ(one_part, whole_part) << path_of(sub);
            ++narrowed;
        }
    }
    EXPECT_GT(narrowed, 25u);

    Tree not_a_sub("account", "nonsense");
    EXPECT_FALSE(not_a_sub.narrowed());
    EXPECT_FALSE(not_a_sub.complete());
    // `help` describes its siblings; a command without subcommands takes the word as
    // a value; the whole tree, built for a word that is no command, is never narrowed.
    const std::pair<const char*, const char*> unnarrowed[] = {
        {"account", "help"}, {"switch", "work"}, {"show", "x"}, {"nonsense", "list"}};
    for (auto [command, word] : unnarrowed) {
        Tree t(command, word);
        EXPECT_FALSE(t.narrowed()) << command;
        EXPECT_TRUE(t.complete()) << command;
    }
}

std::vector<Candidate> fake_values(ValueKind kind)
{
    switch (kind) {
    case ValueKind::Account:
        return {{"alice@example.com", "oauth_a"}, {"work", "bob@example.com"}, {"oauth_a", "", true}};
    case ValueKind::Home:
        return {{"default", ""}, {"side", ""}};
    case ValueKind::Session:
        return {{"019a-live", "a title"}, {"019c-side", "in another home"}};
    case ValueKind::TrashedSession:
        return {{"019b-trashed", ""}, {"019d-side-trashed", ""}};
    case ValueKind::SessionInDefaultHome:
        return {{"019a-live", "a title"}};
    case ValueKind::TrashedSessionInDefaultHome:
        return {{"019b-trashed", ""}};
    case ValueKind::Shell:
        return {{"bash", ""}, {"zsh", ""}, {"fish", ""}};
    default:
        return {};
    }
}

std::vector<std::string> values_of(const Completions& c)
{
    std::vector<std::string> out;
    for (const Candidate& k : c.candidates) out.push_back(k.value);
    if (c.files) out.push_back(":files");
    return out;
}

TEST(CliCompletion, WordsCompleteFromTheTreeAndTheValues)
{
    using Words = std::vector<std::string>;
    const std::pair<Words, Words> cases[] = {
        {{"sw"}, {"switch"}},
        {{"session", "tr"}, {"trash", "trash-list"}},
        {{"session", "visibility", ""}, {"check", "repair", "help"}},
        {{"switch", ""}, {"alice@example.com", "work"}},
        // Ids show once something is typed.
        {{"switch", "o"}, {"oauth_a"}},
        {{"switch", "--codex-home", "/x", "a"}, {"alice@example.com"}},
        {{"switch", "--a"}, {"--auto", "--apply-fingerprint"}},
        // The hidden alias is not offered.
        {{"switch", "--re"}, {}},
        {{"run", "--home", ""}, {"default", "side"}},
        {{"run", "--home=s"}, {"--home=side"}},
        // bash splits "--home=s" at the "=".
        {{"run", "--home", "=", "s"}, {"side"}},
        {{"run", "--codex-home", ""}, {":files"}},
        {{"run", "--account", "work", "--", "co"}, {":files"}},
        {{"home", "bind", ""}, {"default", "side"}},
        {{"home", "bind", "side", ""}, {"alice@example.com", "work"}},
        {{"home", "create", "new", "--account", "w"}, {"work"}},
        {{"ping", "--account", "x", "--account", "al"}, {"alice@example.com"}},
        {{"quota", "work", ""}, {"alice@example.com", "work"}},
        {{"session", "trash", "019a-live", ""}, {"019a-live"}},
        {{"session", "restore", ""}, {"019b-trashed"}},
        // Other homes' sessions only where the command takes them: with --all-homes.
        {{"session", "stats", "--all-homes", "0"}, {"019a-live", "019c-side"}},
        {{"session", "stats", "0"}, {"019a-live"}},
        {{"session", "trash", "--all-homes", ""}, {"019a-live", "019c-side"}},
        {{"session", "restore", "--all-homes", ""}, {"019b-trashed", "019d-side-trashed"}},
        {{"completion", ""}, {"bash", "zsh", "fish"}},
        {{"sync", "login", "--password", ""}, {}},
        {{"nosuch", ""}, {}},
    };
    Tree tree;
    for (const auto& [words, expected] : cases) {
        std::string typed;
        for (const auto& w : words) typed += "[" + w + "]";
        EXPECT_EQ(values_of(complete_words(tree, words, fake_values)), expected) << typed;
    }
    // Commands and options carry their help text for zsh and fish.
    Completions sw = complete_words(tree, {"sw"}, fake_values);
    ASSERT_EQ(sw.candidates.size(), 1u);
    EXPECT_EQ(sw.candidates[0].description, "Switch Codex auth.json to a saved account");
}

TEST(CliCompletion, ScriptsForTheThreeShells)
{
    EXPECT_NE(completion_script("bash").find("complete -F _ovik ovik"), std::string::npos);
    EXPECT_EQ(completion_script("zsh").rfind("#compdef ovik", 0), 0u);
    EXPECT_NE(completion_script("fish").find("complete -c ovik"), std::string::npos);
    EXPECT_THROW(completion_script("tcsh"), std::invalid_argument);
}

}  // namespace
}  // namespace ovik::cli
