/*
 * Tests `parse`, which turns an argument list (without the program name) into a `Parsed` result
 * that holds either a `Command` variant or an exit status, writing help, usage and errors to the
 * two streams it is given. `parse_args` runs it against fresh string streams, so each case can
 * check what went to stdout and stderr as well as the record. The cases check that each command
 * yields its record and prints nothing, and that usage errors exit with 2 and print usage on
 * stderr. Bare command sets also print help on stderr, while `--help`, `-h` and `help COMMAND`
 * print on stdout with status 0. The `operator==` overloads below let the whole `Command` variant
 * be compared with `==`.
 */
#include "cli/cli.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <tuple>

// Field-wise equality for the argument records other modules declare.
namespace ovik::account {
// Defined in the record's own namespace so that argument-dependent lookup finds it when the
// variant's `==` compares two alternatives of this type. `std::tie` compares the fields in order
// and stops at the first mismatch; a field left out of the tie is never checked.
bool operator==(const SwitchArgs& a, const SwitchArgs& b)
{
    return std::tie(a.account, a.auto_select, a.codex_home, a.apply_fingerprint, a.model, a.effort, a.name, a.policy) ==
           std::tie(b.account, b.auto_select, b.codex_home, b.apply_fingerprint, b.model, b.effort, b.name, b.policy);
}
// `homes` is compared as a whole vector, so `--home a --home b` must keep both values in the order
// they were given.
bool operator==(const WatchArgs& a, const WatchArgs& b)
{
    return std::tie(a.homes, a.interval_seconds, a.threshold, a.policy, a.json, a.once) ==
           std::tie(b.homes, b.interval_seconds, b.threshold, b.policy, b.json, b.once);
}
}  // namespace ovik::account
namespace ovik::runner {
// `command` is compared word by word, so the tests also pin down where the command begins and
// which `--` words it keeps.
bool operator==(const RunArgs& a, const RunArgs& b)
{
    return std::tie(a.account, a.home, a.codex_home, a.command, a.auto_select, a.carry_on, a.policy) ==
           std::tie(b.account, b.home, b.codex_home, b.command, b.auto_select, b.carry_on, b.policy);
}
// Covers every `PingArgs` field the parser fills, in the same order as the aggregate initialiser
// of `ping_full` below.
bool operator==(const PingArgs& a, const PingArgs& b)
{
    return std::tie(a.account, a.concurrency, a.codex_home, a.model, a.reasoning_effort, a.prompt) ==
           std::tie(b.account, b.concurrency, b.codex_home, b.model, b.reasoning_effort, b.prompt);
}
}  // namespace ovik::runner

namespace ovik::cli {
namespace {

using Args = std::vector<std::string>;

// One parse's result, plus the text it wrote to each stream.
struct Outcome {
    // `command` is empty when parsing stopped, whether for help, version or an error;
    // `exit_status` then tells which.
    Parsed parsed;
    std::string out, err;
};

// New streams on each call keep output from one case out of the next.
Outcome parse_args(const Args& args)
{
    std::ostringstream out, err;
    Parsed p = parse(args, out, err);
    return {p, out.str(), err.str()};
}

// Spaces go only between words: {"a", "b"} gives "a b", and an empty list gives "". The help test
// also uses this to build the expected "Usage: ovik ..." line.
std::string joined(const Args& args)
{
    std::string s;
    for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

// Each case pairs an argument list with the record it must yield. A default-constructed record
// stands for "no options given", so a parser default that differs from the record's own default
// fails the case.
TEST(CliParse, EveryCommandYieldsItsRecord)
{
    // Bare `switch` must leave every field at its default; in particular `auto_select` stays false
    // unless `-a` or `--auto` is given.
    account::SwitchArgs switch_auto;
    account::SwitchArgs switch_named;
    switch_named.account = "me";
    switch_named.model = "gpt-5";
    switch_named.effort = "high";
    switch_named.codex_home = "/tmp/h";
    switch_named.apply_fingerprint = true;
    switch_named.name = "n";
    // `-a` sets `auto_select`, and the hidden `--reasoning-effort` alias fills the same `effort`
    // field that `--effort` does.
    account::SwitchArgs switch_alias;
    switch_alias.auto_select = true;
    switch_alias.effort = "low";
    switch_alias.policy = "soonest-reset";
    runner::PingArgs ping_defaults;
    // The case below passes "010" for the concurrency and expects 10, so leading zeros are read as
    // decimal digits.
    runner::PingArgs ping_full{{"a", "b"}, 10, Path("/h"), "m", "high", "hi"};

    // For `Login` the fields run key, base URL, alias, model, name, manual, port, switch. 1455
    // appears wherever the args give no `--port`, so it is the port the parser fills in by
    // default.
    const std::pair<Args, Command> cases[] = {
        {{}, NoCommand{}},
        {{"login"}, Login{}},
        {{"login", "--api", "sk-1", "--base-url", "u", "--alias", "a", "--model", "m", "--name", "n", "--switch"},
         Login{"sk-1", "u", "a", "m", "n", false, 1455, true}},
        {{"login", "--manual", "--port", "8080"}, Login{{}, {}, {}, {}, {}, true, 8080, false}},
        // The subcommand wins; the options of `login` itself are ignored.
        {{"login", "--api", "sk-1", "--port", "1", "oauth"}, OauthLogin{}},
        {{"login", "oauth", "--manual", "--port", "9", "--switch"}, OauthLogin{true, 9, true}},
        {{"login", "oauth", "--alias", "work"}, OauthLogin{false, 1455, false, "work"}},
        {{"account", "alias", "me@x", "work"}, AccountAlias{"me@x", "work"}},
        {{"login", "api", "--key", "k", "--alias", "a", "--switch"}, AddApiKey{"k", {}, "a", {}, {}, true}},
        {{"import"}, Import{}},
        {{"import", "--file", "f.json", "--switch"}, Import{Path("f.json"), {}, true}},
        {{"import", "auth", "--codex-home", "/h"}, Import{{}, Path("/h"), false}},
        {{"list"}, List{}},
        {{"list", "--json", "-f"}, List{true, false, true}},
        {{"list", "--json", "--show-secrets"}, List{true, true, false}},
        {{"show", "--json"}, Show{true}},
        {{"show", "--json", "--show-secrets"}, Show{true, true}},
        {{"pull", "--force"}, Pull{true}},
        {{"push"}, Push{false}},
        {{"remove", "me@x.com"}, Remove{"me@x.com"}},
        {{"switch"}, switch_auto},
        {{"switch", "me", "--model", "gpt-5", "--effort", "high", "--codex-home", "/tmp/h", "--apply-fingerprint",
          "--name", "n"},
         switch_named},
        {{"switch", "-a", "--reasoning-effort", "low", "--policy", "soonest-reset"}, switch_alias},
        {{"run", "--account", "me", "--", "codex", "exec", "--foo"},
         runner::RunArgs{"me", {}, {}, {"codex", "exec", "--foo"}}},
        // Everything from the first command word on belongs to the command, a later "--" included.
        {{"run", "--home", "h", "codex", "--model", "x", "--", "-y"},
         runner::RunArgs{{}, "h", {}, {"codex", "--model", "x", "--", "-y"}}},
        {{"run", "--codex-home=/h", "--", "--help"}, runner::RunArgs{{}, {}, Path("/h"), {"--help"}}},
        {{"run", "--auto", "--carry-on", "codex", "--auto"},
         runner::RunArgs{{}, {}, {}, {"codex", "--auto"}, true, true}},
        {{"run", "--home", "h", "--auto", "--", "codex"}, runner::RunArgs{{}, "h", {}, {"codex"}, true, false}},
        {{"run", "--account", "me", "--carry-on", "--", "codex"},
         runner::RunArgs{"me", {}, {}, {"codex"}, false, true}},
        {{"run", "--auto", "--policy", "soonest-reset", "--", "codex"},
         runner::RunArgs{{}, {}, {}, {"codex"}, true, false, "soonest-reset"}},
        {{"ping"}, ping_defaults},
        {{"ping", "--account", "a", "--account", "b", "--concurrency", "010", "--codex-home", "/h", "--model", "m",
          "--reasoning-effort", "high", "--prompt", "hi"},
         ping_full},
        {{"watch"}, account::WatchArgs{}},
        {{"watch", "--home", "a", "--home", "b", "--interval", "60", "--threshold", "0", "--policy", "most-left",
          "--json", "--once"},
         account::WatchArgs{{"a", "b"}, 60, 0, "most-left", true, true}},
        {{"quota"}, Quota{}},
        {{"quota", "a", "b", "--json"}, Quota{{"a", "b"}, true}},
        {{"account", "list", "--force"}, List{false, false, true}},
        {{"account", "current", "--json"}, CurrentAccount{true}},
        {{"account", "current", "--json", "--show-secrets"}, CurrentAccount{true, true}},
        {{"account", "show", "x", "--json"}, ShowAccount{"x", true}},
        {{"account", "show", "x", "--json", "--show-secrets"}, ShowAccount{"x", true, true}},
        {{"account", "remove", "x"}, Remove{"x"}},
        {{"account", "add-api-key", "--key", "k", "--base-url", "u", "--model", "m", "--name", "n"},
         AddApiKey{"k", "u", {}, "m", "n", false}},
        {{"home", "list", "--json"}, HomeList{true}},
        {{"home", "create", "w", "--path", "~/w", "--account", "me"}, HomeCreate{"w", Path("~/w"), "me"}},
        {{"home", "bind", "w", "me"}, HomeBind{"w", "me"}},
        // A positional that happens to be a command name is still a value.
        {{"home", "path", "list"}, HomePath{"list"}},
        {{"home", "remove", "w"}, HomeRemove{"w"}},
        {{"server", "run"}, ServerRun{"127.0.0.1:8765", {}}},
        {{"server", "run", "--bind", "0.0.0.0:1", "--data-dir", "/d"}, ServerRun{"0.0.0.0:1", Path("/d")}},
        {{"server", "user", "add", "bob", "--password", "pw", "--data-dir", "/d"},
         ServerUserAdd{"bob", "pw", false, Path("/d")}},
        {{"server", "user", "add", "bob"}, ServerUserAdd{"bob", {}, false, {}}},
        {{"server", "user", "add", "bob", "--password-stdin"}, ServerUserAdd{"bob", {}, true, {}}},
        {{"sync", "login", "--server", "http://s", "--user", "u", "--password", "p"},
         SyncLogin{"http://s", "u", "p", false}},
        {{"sync", "login", "--server", "http://s", "--user", "u"}, SyncLogin{"http://s", "u", {}, false}},
        {{"sync", "login", "--server", "http://s", "--user", "u", "--password-stdin"},
         SyncLogin{"http://s", "u", {}, true}},
        {{"sync", "pull", "-f"}, Pull{true}},
        {{"sync", "push"}, Push{false}},
        {{"sync", "remote", "--json"}, SyncRemote{true}},
        {{"sync", "status"}, SyncStatus{}},
        {{"session", "list", "--all-homes"}, SessionList{true, false}},
        {{"session", "stats", "s1", "--json"}, SessionStats{"s1", false, true}},
        {{"session", "trash"}, SessionTrash{{}, false}},
        {{"session", "trash", "s1", "s2", "--all-homes"}, SessionTrash{{"s1", "s2"}, true}},
        {{"session", "trash-list", "--json"}, TrashList{false, true}},
        {{"session", "restore", "s1"}, SessionRestore{{"s1"}, false}},
        {{"session", "visibility", "check", "--json"}, VisibilityCheck{false, true}},
        {{"session", "visibility", "repair", "--all-homes"}, VisibilityRepair{true, false}},
        {{"session", "sync-threads", "--dry-run", "--json"}, SyncThreads{false, true, true}},
    };
    for (const auto& [args, expected] : cases) {
        Outcome r = parse_args(args);
        // ASSERT stops this test at the first case that does not parse, and prints the arguments
        // and stderr so the cause shows.
        ASSERT_TRUE(r.parsed.command) << joined(args) << "\n" << r.err;
        // The alternative index is checked first, so a wrong command type is reported as such
        // rather than just as a false `==`.
        EXPECT_EQ(r.parsed.command->index(), expected.index()) << joined(args);
        EXPECT_TRUE(*r.parsed.command == expected) << joined(args);
        // A successful parse prints nothing on either stream.
        EXPECT_EQ(r.out + r.err, "") << joined(args);
    }
}

// Each argument list must be rejected. Ports 70000, 0 and -1 are out of range. Hex, fractions,
// overflow and an empty string are not valid concurrency values. Some option pairs may not be
// combined, such as `--account` with `--home`, or `--password` with `--password-stdin`.
// `--show-secrets` without `--json` is refused, and a flag given a value with "=" is too.
TEST(CliParse, UsageErrorsExitTwoWithUsageOnStderr)
{
    const Args cases[] = {
        {"nope"},
        {"list", "extra"},
        {"list", "show"},
        {"--json"},
        {"login", "--port", "70000"},
        {"login", "oauth", "--port", "0"},
        {"login", "--port", "-1"},
        {"login", "--port=-1"},
        {"login", "oauth", "--api", "k"},
        {"login", "api"},
        {"remove"},
        {"switch", "me", "--auto"},
        {"switch", "--effort", "a", "--reasoning-effort", "b"},
        {"run", "--account", "me"},
        {"run", "--account", "me", "--"},
        {"run", "--account", "a", "--home", "b", "codex"},
        {"run", "--auto", "--account", "a", "codex"},
        {"run", "--auto", "--policy", "fastest", "codex"},
        {"ping", "--account", "a", "b"},
        {"ping", "--concurrency", "0x10"},
        {"ping", "--concurrency", "1.5"},
        {"ping", "--concurrency", "99999999999999999999999"},
        {"ping", "--concurrency", ""},
        {"home", "create", "w"},
        {"home", "bind", "w"},
        {"server", "user", "add", "bob", "--password", "p", "--password-stdin"},
        {"sync", "login", "--server", "s", "--password-stdin"},
        {"show", "--show-secrets"},
        {"account", "current", "--show-secrets"},
        {"session", "stats"},
        {"session", "visibility", "check", "extra"},
        {"list", "--json=false"},
        // An option never becomes the value of the option before it.
        {"login", "--api", "--switch"},
        {"login", "api", "--key", "-x"},
        {"switch", "--model", "--name", "n"},
        {"run", "--account", "--", "codex"},
        {"remove", "-5"},
        {"help", "nope"},
    };
    for (const Args& args : cases) {
        Outcome r = parse_args(args);
        // No record comes back for a rejected list, not even a partly filled one.
        EXPECT_FALSE(r.parsed.command) << joined(args);
        EXPECT_EQ(r.parsed.exit_status, 2) << joined(args);
        EXPECT_EQ(r.out, "") << joined(args);
        // Both the message and the usage line go to stderr: "error: " marks the message, and
        // "Usage: ovik" marks the usage of the command that failed.
        EXPECT_NE(r.err.find("error: "), std::string::npos) << joined(args) << "\n" << r.err;
        EXPECT_NE(r.err.find("Usage: ovik"), std::string::npos) << joined(args) << "\n" << r.err;
    }
}

// Joining the value with "=" takes the text literally, even when it starts with "-"; "+80" is read
// as port 80.
TEST(CliParse, ValuesAfterAnEqualsSignAreTakenAsTheyAre)
{
    Outcome r = parse_args({"login", "--alias=--x", "--api=-k", "--port=+80"});
    ASSERT_TRUE(r.parsed.command) << r.err;
    // `--api` fills the key (first field) and `--alias` the alias (third); every field not given
    // keeps its default.
    EXPECT_TRUE(*r.parsed.command == Command(Login{"-k", {}, "--x", {}, {}, false, 80, false}));
    // A lone "-" is a value, not an option.
    r = parse_args({"home", "create", "w", "--path", "-"});
    ASSERT_TRUE(r.parsed.command) << r.err;
    // With a space before it, the lone "-" is still taken as the value of `--path`, not refused as
    // an option.
    EXPECT_EQ(std::get<HomeCreate>(*r.parsed.command).path, Path("-"));
}

// A command set given without a subcommand is a usage error (status 2). Instead of running
// anything, the parser shows that set's own help on stderr.
TEST(CliParse, CommandSetsWithoutSubcommandPrintHelpOnStderr)
{
    for (const Args& args : std::vector<Args>{
             {"account"}, {"home"}, {"server"}, {"server", "user"}, {"sync"}, {"session"}, {"session", "visibility"}}) {
        Outcome r = parse_args(args);
        EXPECT_FALSE(r.parsed.command) << joined(args);
        EXPECT_EQ(r.parsed.exit_status, 2) << joined(args);
        EXPECT_EQ(r.out, "");
        // For {"server", "user"} the expected text is "Usage: ovik server user [OPTIONS]".
        EXPECT_NE(r.err.find("Usage: ovik " + joined(args) + " [OPTIONS]"), std::string::npos) << r.err;
    }
}

// Each level of the tree is listed, from the root to the three-word `session visibility` commands.
// Each is tried with both help flags and, below the root, through the `help` subcommand.
TEST(CliParse, HelpOnEveryLevelGoesToStdout)
{
    const Args commands[] = {{},
                             {"login"},
                             {"login", "oauth"},
                             {"login", "api"},
                             {"import"},
                             {"import", "auth"},
                             {"list"},
                             {"show"},
                             {"pull"},
                             {"push"},
                             {"remove"},
                             {"switch"},
                             {"run"},
                             {"ping"},
                             {"quota"},
                             {"account"},
                             {"account", "list"},
                             {"account", "current"},
                             {"account", "show"},
                             {"account", "remove"},
                             {"account", "add-api-key"},
                             {"home"},
                             {"home", "list"},
                             {"home", "create"},
                             {"home", "bind"},
                             {"home", "path"},
                             {"home", "remove"},
                             {"server"},
                             {"server", "run"},
                             {"server", "user"},
                             {"server", "user", "add"},
                             {"sync"},
                             {"sync", "login"},
                             {"sync", "pull"},
                             {"sync", "push"},
                             {"sync", "remote"},
                             {"sync", "status"},
                             {"session"},
                             {"session", "list"},
                             {"session", "stats"},
                             {"session", "trash"},
                             {"session", "trash-list"},
                             {"session", "restore"},
                             {"session", "visibility"},
                             {"session", "visibility", "check"},
                             {"session", "visibility", "repair"},
                             {"session", "sync-threads"}};
    for (const Args& command : commands) {
        // For the root this is "Usage: ovik"; for {"session", "stats"} it is "Usage: ovik session
        // stats".
        std::string usage = "Usage: " + joined(Args{"ovik"}) + (command.empty() ? "" : " " + joined(command));
        for (const char* flag : {"--help", "-h"}) {
            Args args = command;
            args.push_back(flag);
            Outcome r = parse_args(args);
            EXPECT_FALSE(r.parsed.command) << joined(args);
            // Help is a success, not an error: status 0 with nothing on stderr.
            EXPECT_EQ(r.parsed.exit_status, 0) << joined(args);
            EXPECT_EQ(r.err, "") << joined(args);
            EXPECT_NE(r.out.find(usage), std::string::npos) << joined(args) << "\n" << r.out;
            // Checks that no help line ends in a trailing space, which column padding could leave
            // behind.
            EXPECT_EQ(r.out.find(" \n"), std::string::npos) << "padding at a line end:\n" << r.out;
        }
        // `help COMMAND...` in the enclosing set shows the same text.
        if (!command.empty()) {
            Args args = command;
            // "help" goes in before the last word, so {"session", "visibility", "check"} becomes
            // {"session", "visibility", "help", "check"}, and {"login"} becomes {"help", "login"}
            // on the root.
            args.insert(args.end() - 1, "help");
            Outcome r = parse_args(args);
            // Only the status and stdout are checked here; stderr may carry the error text if the
            // status is wrong.
            EXPECT_EQ(r.parsed.exit_status, 0) << joined(args) << "\n" << r.err;
            EXPECT_NE(r.out.find(usage), std::string::npos) << joined(args) << "\n" << r.out;
        }
    }
}

// The about texts of the root's and the `session` set's commands appear in their help, and
// `switch` help names `--effort` but never its alias.
TEST(CliParse, HelpShowsAboutTextsAndHidesTheEffortAlias)
{
    std::string root = parse_args({"--help"}).out;
    for (const char* about :
         {"Ovik CLI", "Login to Codex through OpenAI OAuth", "Import an existing Codex auth file",
          "List saved accounts", "List saved accounts without refreshing quota",
          "Pull account state from the sync server", "Push account state to the sync server", "Remove a saved account",
          "Switch Codex auth.json to a saved account", "Prepare auth, set CODEX_HOME, and execute a command",
          "Run a minimal Codex exec to refresh Codex-side quota state", "Refresh and display Codex quota",
          "Account management commands", "Managed CODEX_HOME commands", "Run or manage the ovik sync server",
          "Sync local ovik.toml with a server", "Inspect and manage Codex sessions"})
        EXPECT_NE(root.find(about), std::string::npos) << about;
    // Commands are listed in their fixed order.
    EXPECT_LT(root.find("login"), root.find("import"));
    // The two leading spaces match the command column, not the same word inside an about text such
    // as "Refresh and display Codex quota".
    EXPECT_LT(root.find("  quota"), root.find("  account"));
    EXPECT_LT(root.find("  sync"), root.find("  session"));

    std::string session = parse_args({"session", "--help"}).out;
    for (const char* about :
         {"List Codex sessions from state_5.sqlite", "Show token and file statistics for one session",
          "Move sessions into the ovik trash and hide them from Codex", "List sessions stored in ovik trash",
          "Restore sessions from ovik trash", "Check or repair Codex session visibility",
          "Copy missing session threads across managed CODEX_HOME directories"})
        EXPECT_NE(session.find(about), std::string::npos) << about;

    std::string login = parse_args({"login", "--help"}).out;
    EXPECT_NE(login.find("Add an API key account directly, for example: ovik login --api sk-..."), std::string::npos);
    EXPECT_NE(login.find("Start OpenAI OAuth login for Codex"), std::string::npos);
    EXPECT_NE(login.find("Add an OpenAI API key account"), std::string::npos);
    EXPECT_NE(parse_args({"import", "--help"}).out.find("Import OAuth/API-key auth from auth.json"), std::string::npos);

    std::string sw = parse_args({"switch", "--help"}).out;
    EXPECT_NE(sw.find("--effort EFFORT"), std::string::npos);
    // The parser accepts `--reasoning-effort`, as the `switch_alias` case shows, but help must not
    // mention it.
    EXPECT_EQ(sw.find("reasoning-effort"), std::string::npos) << sw;
    EXPECT_NE(sw.find("Account id, exact email, or email prefix"), std::string::npos);

    EXPECT_NE(parse_args({"run", "--help"}).out.find("Command after `--`, for example: ovik run --account me -- codex"),
              std::string::npos);
    std::string ping = parse_args({"ping", "--help"}).out;
    // Ping help shows each option's default as NAME=value.
    for (const char* value : {"CONCURRENCY=5", "MODEL=gpt-5.4", "REASONING_EFFORT=none", "PROMPT=hello"})
        EXPECT_NE(ping.find(value), std::string::npos) << value;
}

// `--version` and `-V` print the version to stdout and exit with 0.
TEST(CliParse, VersionOnTheRootOnly)
{
    for (const char* flag : {"--version", "-V"}) {
        Outcome r = parse_args({flag});
        EXPECT_FALSE(r.parsed.command);
        EXPECT_EQ(r.parsed.exit_status, 0);
        EXPECT_EQ(r.out, "ovik 0.1.6\n");
    }
    // Below the root the flag is unknown, so `list -V` is a usage error with status 2.
    EXPECT_EQ(parse_args({"list", "-V"}).parsed.exit_status, 2);
}

}  // namespace
}  // namespace ovik::cli
