/*
 * Runs the built binary under forkpty with a fixed environment plus the sandbox's set variables.
 * It then reads the terminal until it closes or the patience runs out, typing each scripted answer
 * once its prompt has shown. Afterwards it kills a child that is still running, reaps it, and
 * records whether echo is on and the exit status.
 */
#include "support/terminal.hpp"

#include "support/wait.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

namespace ovik::test {

TerminalRun run_on_terminal(const Sandbox& sb, std::vector<std::string> args,
                            const std::vector<std::pair<std::string, std::string>>& answers, TerminalSize size)
{
    std::vector<std::string> env{"HOME=" + sb.home().string(), "PATH=/usr/bin:/bin", "TERM=xterm-256color",
                                 "LANG=C.UTF-8"};
    for (const auto& [name, value] : sb.env)
        if (value) env.push_back(name + "=" + *value);
    args.insert(args.begin(), OVIK_BINARY);
    int master = -1;
    winsize window{size.rows, size.columns, 0, 0};
    pid_t pid = forkpty(&master, nullptr, nullptr, &window);
    if (pid == 0) {
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        execve(OVIK_BINARY, argv.data(), envp.data());
        // A failed execve leaves the child with 127, and _exit keeps it from running the parent's
        // destructors and test state.
        _exit(127);
    }
    TerminalRun run;
    size_t answered = 0, seen = 0;
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child has gone
        run.screen.append(buf, static_cast<size_t>(n));
        if (answered < answers.size()) {
            // Searching from `seen`, the end of the last matched prompt, means an answer is typed
            // only after its prompt appears anew, even when the text repeats.
            size_t at = run.screen.find(answers[answered].first, seen);
            if (at == std::string::npos) continue;
            seen = at + answers[answered].first.size();
            const std::string& typed = answers[answered++].second;
            EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        }
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == 0) kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    termios mode{};
    // Read before close, after the child has ended, so it shows the terminal mode ovik left
    // behind.
    run.echo_after = tcgetattr(master, &mode) == 0 && (mode.c_lflag & ECHO);
    close(master);
    // A signal death maps to 128 plus the signal number, so a run killed at the deadline gives
    // 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace ovik::test
