/*
 * Checks how running codex processes are found. running_codex_processes reports each process whose
 * program is named codex, together with the home folder it resolved from CODEX_HOME or HOME.
 * codex_pids_using_home filters those by home folder, and role_of classifies a command line. The
 * fakes are copies of sleep named codex, started through env -i so that each sees only the
 * variables its case gives.
 */
#include "codex/codex_processes.hpp"

#include "platform/process.hpp"
#include "support/e2e.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace fs = std::filesystem;
using namespace ovik::codex;
using namespace ovik::platform;
using ovik::test::TempDir;

namespace {

// `sleep` under the name the native Codex binary has, started through `env`
// with the given variables (env -i: nothing inherited).
Child start_fake_codex(const fs::path& bin_dir, const std::vector<std::string>& vars, const std::string& name = "codex")
{
    fs::path program = bin_dir / name;
    // The binary is copied once per folder, and later cases reuse it.
    if (!fs::exists(program)) fs::copy_file("/bin/sleep", program);
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    argv.insert(argv.end(), vars.begin(), vars.end());
    argv.push_back(program.string());
    argv.push_back("60");
    ProcessOptions options;
    options.own_process_group = true;  // killed with the test even when it fails half-way
    return Child::spawn(argv, options);
}

// Waits until the child runs as `name` (env has replaced itself with it) and
// its environment is in place.
void wait_for_exec(const Child& child, const std::string& name)
{
    // Scanning any earlier would see env instead of the fake and miss the process.
    ASSERT_TRUE(ovik::test::wait_until([&] { return ovik::test::runs_program(child.pid(), name, "HOME="); }))
        << "the fake never started";
}

}  // namespace

TEST(CodexProcesses, FindsTheHomeEachCodexUses)
{
    TempDir t;
    fs::path bin = t.path() / "bin", user = t.path() / "user", side = t.path() / "side";
    fs::create_directories(bin);
    fs::create_directories(user / ".codex");
    fs::create_directories(side);
    fs::create_directory_symlink(side, t.path() / "link");
    const std::string home = "HOME=" + user.string();

    struct Case {
        std::vector<std::string> vars;
        fs::path expected;
    };
    // A non-blank CODEX_HOME wins. Surrounding whitespace is trimmed, a leading ~ expands against
    // HOME, and a symlink resolves to its target. An empty value falls back to HOME/.codex.
    const std::vector<Case> cases = {
        {{home}, user / ".codex"},  // no CODEX_HOME
        {{home, "CODEX_HOME=  " + side.string() + "\t"}, side},  // trimmed
        {{home, "CODEX_HOME=~/.codex"}, user / ".codex"},  // tilde
        {{home, "CODEX_HOME=" + (t.path() / "link").string()}, side},  // canonical
        {{home, "CODEX_HOME="}, user / ".codex"},  // blank
    };
    for (const Case& c : cases) {
        Child codex = start_fake_codex(bin, c.vars);
        wait_for_exec(codex, "codex");
        std::vector<CodexProcess> found = running_codex_processes();
        auto it = std::find_if(found.begin(), found.end(), [&](const CodexProcess& p) { return p.pid == codex.pid(); });
        ASSERT_NE(it, found.end()) << c.vars.back();
        // Reported homes are canonical paths, so the expected folder is canonicalised before
        // comparing.
        EXPECT_EQ(it->home, fs::canonical(c.expected)) << c.vars.back();
        std::vector<int> pids = codex_pids_using_home(c.expected);
        EXPECT_NE(std::find(pids.begin(), pids.end(), codex.pid()), pids.end()) << c.vars.back();
        // The fake is killed and reaped before the next case so its pid cannot linger in the next
        // scan.
        codex.kill_tree();
        codex.wait();
    }
}

TEST(CodexProcesses, OtherProgramsAreNotCodex)
{
    TempDir t;
    fs::create_directories(t.path() / "home");
    // Only CODEX_HOME is given, and the binary's name merely starts with codex, so it must not
    // match.
    Child other = start_fake_codex(t.path(), {"CODEX_HOME=" + (t.path() / "home").string()}, "codex-helper");
    wait_for_exec(other, "codex-helper");
    EXPECT_TRUE(codex_pids_using_home(t.path() / "home").empty());
    for (const CodexProcess& p : running_codex_processes()) EXPECT_NE(p.pid, other.pid());
    other.kill_tree();
    other.wait();
}

// Told apart by the command line, as Codex 0.169 starts them.
TEST(CodexProcesses, RoleFromTheCommandLine)
{
    using Args = std::vector<std::string>;
    // Plain commands and exec are clients. app-server, alone or with flags, is the server.
    // app-server followed by daemon or proxy is a helper. The binary's path makes no difference.
    const std::pair<Args, CodexRole> cases[] = {
        {{"codex"}, CodexRole::Client},
        {{"/usr/lib/codex/bin/codex", "exec", "hello"}, CodexRole::Client},
        {{"codex", "resume", "--last"}, CodexRole::Client},
        {{"codex", "app-server", "--listen", "unix://", "--analytics-default-enabled", "--managed-daemon"},
         CodexRole::AppServer},
        {{"codex", "app-server"}, CodexRole::AppServer},
        {{"codex", "app-server", "daemon", "pid-update-loop"}, CodexRole::Helper},
        {{"codex", "app-server", "daemon", "stop"}, CodexRole::Helper},
        {{"codex", "app-server", "proxy"}, CodexRole::Helper},
    };
    for (const auto& [argv, role] : cases) {
        std::string joined;
        for (const auto& a : argv) joined += a + " ";
        EXPECT_EQ(role_of(argv), role) << joined;
    }
}
