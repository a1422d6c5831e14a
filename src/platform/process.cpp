#include "platform/process.hpp"

#include "util/error.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace ovik::platform {

namespace {

// Process groups of running children that must not outlive this process when
// it is interrupted. Plain atomics: the signal handler reads them.
constexpr size_t kGroupSlots = 256;
std::atomic<pid_t> g_groups[kGroupSlots];

void kill_groups_and_reraise(int sig)
{
    for (auto& slot : g_groups) {
        pid_t pgid = slot.load();
        if (pgid > 0) ::kill(-pgid, SIGKILL);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void install_group_killer()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = kill_groups_and_reraise;
        sigemptyset(&sa.sa_mask);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction old {};
            sigaction(sig, nullptr, &old);
            // A signal this process ignores (nohup, a shell's background job) stays ignored.
            if (old.sa_handler == SIG_IGN) continue;
            sigaction(sig, &sa, nullptr);
        }
    });
}

void register_group(pid_t pgid)
{
    for (auto& slot : g_groups) {
        pid_t expected = 0;
        if (slot.compare_exchange_strong(expected, pgid)) return;
    }
}

void unregister_group(pid_t pgid)
{
    for (auto& slot : g_groups) {
        pid_t expected = pgid;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

const char* signal_name(int sig)
{
    switch (sig) {
    case SIGHUP:
        return "SIGHUP";
    case SIGINT:
        return "SIGINT";
    case SIGQUIT:
        return "SIGQUIT";
    case SIGILL:
        return "SIGILL";
    case SIGTRAP:
        return "SIGTRAP";
    case SIGABRT:
        return "SIGABRT";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGKILL:
        return "SIGKILL";
    case SIGUSR1:
        return "SIGUSR1";
    case SIGSEGV:
        return "SIGSEGV";
    case SIGUSR2:
        return "SIGUSR2";
    case SIGPIPE:
        return "SIGPIPE";
    case SIGALRM:
        return "SIGALRM";
    case SIGTERM:
        return "SIGTERM";
    case SIGCHLD:
        return "SIGCHLD";
    case SIGCONT:
        return "SIGCONT";
    case SIGSTOP:
        return "SIGSTOP";
    case SIGTSTP:
        return "SIGTSTP";
    case SIGTTIN:
        return "SIGTTIN";
    case SIGTTOU:
        return "SIGTTOU";
    case SIGURG:
        return "SIGURG";
    case SIGXCPU:
        return "SIGXCPU";
    case SIGXFSZ:
        return "SIGXFSZ";
    case SIGVTALRM:
        return "SIGVTALRM";
    case SIGPROF:
        return "SIGPROF";
    case SIGWINCH:
        return "SIGWINCH";
    case SIGIO:
        return "SIGIO";
    case SIGSYS:
        return "SIGSYS";
    default:
        return nullptr;
    }
}

ExitStatus decode(int raw)
{
    ExitStatus s;
    if (WIFEXITED(raw)) {
        s.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        s.signal = WTERMSIG(raw);
        s.core_dumped = WCOREDUMP(raw);
    }
    return s;
}

// This process's environment with `var` set, for the child.
std::vector<std::string> child_environment(const std::optional<std::pair<std::string, std::string>>& var)
{
    std::vector<std::string> env;
    std::string prefix = var ? var->first + "=" : std::string();
    for (char** e = environ; e && *e; ++e) {
        if (var && std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) continue;
        env.emplace_back(*e);
    }
    if (var) env.push_back(prefix + var->second);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Sleeps until the child may have changed state, at most `limit`.
void wait_readable(pid_t pid, std::chrono::milliseconds limit)
{
    int ms = static_cast<int>(std::clamp<int64_t>(limit.count(), 0, 60'000));
#ifdef SYS_pidfd_open
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, ms);
        ::close(fd);
        return;
    }
#endif
    // Kernels without pidfd: look again in a short while.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
}

}  // namespace

std::string ExitStatus::text() const
{
    if (code) return fmt::format("exit status: {}", *code);
    if (signal) {
        const char* name = signal_name(*signal);
        std::string out = name ? fmt::format("signal: {} ({})", *signal, name) : fmt::format("signal: {}", *signal);
        if (core_dumped) out += " (core dumped)";
        return out;
    }
    return "unknown status";
}

Child Child::spawn(const std::vector<std::string>& argv, const ProcessOptions& options)
{
    if (argv.empty()) throw os_error(EINVAL);
    std::vector<std::string> args = argv;
    std::vector<std::string> env = child_environment(options.env_var);
    auto argp = pointers(args);
    auto envp = pointers(env);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = 0;
    if (options.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
        install_group_killer();
    }
    posix_spawnattr_setflags(&attr, flags);

    int pipe_fds[2] = {-1, -1};
    if (options.capture_output && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        posix_spawnattr_destroy(&attr);
        throw last_os_error();
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.capture_output) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    } else if (options.discard_output) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0].c_str(), &actions, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    if (rc != 0) {
        if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
        throw os_error(rc);
    }
    if (options.own_process_group) register_group(pid);
    return Child(pid, options.own_process_group, pipe_fds[0]);
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), own_group_(other.own_group_), reaped_(other.reaped_), output_(other.output_)
{
    other.reaped_ = true;
    other.output_ = -1;
}

void Child::close_output()
{
    if (output_ >= 0) ::close(output_);
    output_ = -1;
}

Child::~Child()
{
    close_output();
    if (reaped_) return;
    if (own_group_) kill_tree();
    try {
        wait();
    } catch (const Error&) {
        // Already reaped elsewhere: nothing left to collect.
    }
}

std::optional<ExitStatus> Child::try_reap()
{
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    reaped_ = true;
    if (own_group_) unregister_group(pid_);
    if (r < 0) throw last_os_error();
    return decode(raw);
}

ExitStatus Child::wait()
{
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    if (own_group_) unregister_group(pid_);
    if (r < 0) throw last_os_error();
    return decode(raw);
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (auto status = try_reap()) return status;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        wait_readable(pid_, left);
    }
}

void Child::kill_tree()
{
    if (reaped_) return;
    ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
}

TerminalSignalsIgnored::TerminalSignalsIgnored()
    : old_int_(::signal(SIGINT, SIG_IGN)), old_quit_(::signal(SIGQUIT, SIG_IGN))
{
}

TerminalSignalsIgnored::~TerminalSignalsIgnored()
{
    ::signal(SIGINT, old_int_);
    ::signal(SIGQUIT, old_quit_);
}

}  // namespace ovik::platform
