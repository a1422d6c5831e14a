// Starting child programs, the program's one way to do so: an argument list (the
// program found on PATH), one added environment variable, inherited, discarded
// or captured output, waiting with or
// without a deadline, and killing a child together with everything it started.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace ovik::platform {

// How a child ended, with the platform's text for it.
struct ExitStatus {
    std::optional<int> code;  // exited normally with this code
    std::optional<int> signal;  // killed by this signal
    bool core_dumped = false;

    bool success() const { return code == 0; }
    // What a shell reports for it: the code, or 128 + the signal number.
    int shell_status() const { return code ? *code : 128 + signal.value_or(0); }
    // "exit status: N", "signal: N (SIGNAME)" or "signal: N (SIGNAME) (core dumped)".
    std::string text() const;
};

struct ProcessOptions {
    // Set (or replaced) in the child's copy of this process's environment.
    std::optional<std::pair<std::string, std::string>> env_var;
    // Standard output and error go to the null device; standard input stays inherited.
    bool discard_output = false;
    // Standard input from the null device; standard output and error into one pipe,
    // read through Child::output_fd() (a short run whose output is wanted).
    bool capture_output = false;
    // The child leads a process group of its own, so kill_tree() reaches its children too.
    // Such children are also killed when this process gets SIGINT, SIGTERM or SIGHUP.
    bool own_process_group = false;
};

class Child {
public:
    // Starts argv[0] (searched on PATH when it holds no "/") with argv as its
    // arguments. Throws the OS error when the program cannot be started.
    static Child spawn(const std::vector<std::string>& argv, const ProcessOptions& options = {});

    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    // Reaps a child nobody waited for (killing its group first when it has one).
    ~Child();

    pid_t pid() const { return pid_; }
    // The read end of the output pipe (capture_output), -1 without one or once closed.
    int output_fd() const { return output_; }
    void close_output();

    // Blocks until the child ends.
    ExitStatus wait();
    // The status when the child ended within `limit`; nothing when it still runs.
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
    // SIGKILL to the child's process group (or the child alone without one).
    void kill_tree();

private:
    Child(pid_t pid, bool own_group, int output) : pid_(pid), own_group_(own_group), output_(output) {}
    std::optional<ExitStatus> try_reap();

    pid_t pid_ = -1;
    bool own_group_ = false;
    bool reaped_ = false;
    int output_ = -1;
};

// While alive, SIGINT and SIGQUIT are ignored in this process, as a shell does
// around a foreground command: Ctrl-C reaches the child, which decides, and this
// process reports the outcome. Create it after starting the child, which thus
// keeps the signal handling this process was given.
class TerminalSignalsIgnored {
public:
    TerminalSignalsIgnored();
    ~TerminalSignalsIgnored();
    TerminalSignalsIgnored(const TerminalSignalsIgnored&) = delete;
    TerminalSignalsIgnored& operator=(const TerminalSignalsIgnored&) = delete;

private:
    void (*old_int_)(int);
    void (*old_quit_)(int);
};

}  // namespace ovik::platform
