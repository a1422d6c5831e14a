/*
 * Runs a program as a forked child in a private environment and collects what it prints. Every
 * Sandbox run goes through run_until. It merges the inherited environment with `env`, feeds stdin,
 * and reads stdout and stderr until both close. It enforces a deadline and can signal the child's
 * process group once a condition holds. The result carries the exit status (128 + signal when a
 * signal ended it) and the peak memory that wait4 reports. TempDir supplies the private HOME. The
 * file helpers and free_port serve tests that plant files, inspect them or need a loopback port.
 */
#include "support/e2e.hpp"

#include "platform/socket.hpp"
#include "support/wait.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

// The current process environment is the base that run_until copies for every child.
extern char** environ;

namespace fs = std::filesystem;

namespace ovik::test {

TempDir::TempDir()
{
    std::string tmpl = (fs::temp_directory_path() / "ovik-test-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place, so `tmpl` must be a writable buffer;
    // afterwards it holds the created folder's name.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; anything that cannot be removed
    // is left behind silently.
    fs::remove_all(path_, ec);
}

Sandbox::Sandbox()
{
    env["HOME"] = home().string();
    // An empty optional makes run_until remove the variable instead of setting it to an empty
    // value.
    env["CODEX_HOME"] = std::nullopt;
    // Never the user's own keyring: a test that wants one brings a PrivateKeyring.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home() / "no-session-bus").string();
}

RunResult Sandbox::run(const std::vector<std::string>& args, const std::string& input, int timeout_s) const
{
    return run_program(OVIK_BINARY, args, input, timeout_s);
}

RunResult Sandbox::run_program(const std::string& program, const std::vector<std::string>& args,
                               const std::string& input, int timeout_s) const
{
    return run_until(program, args, input, timeout_s, {});
}

RunResult Sandbox::run_killed_when(const std::vector<std::string>& args, const std::function<bool()>& condition) const
{
    // The condition ignores the output so far. With the default signal SIGKILL, run_until kills
    // the child as soon as the condition holds, and the count of kPatience serves as the timeout
    // in seconds.
    return run_until(OVIK_BINARY, args, "", kPatience.count(), [&](const RunResult&) { return condition(); });
}

RunResult Sandbox::run_signalled_when(const std::vector<std::string>& args,
                                      const std::function<bool(const RunResult&)>& condition, int signal,
                                      int timeout_s) const
{
    return run_until(OVIK_BINARY, args, "", timeout_s, condition, signal);
}

RunResult Sandbox::run_until(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                             int timeout_s, const std::function<bool(const RunResult&)>& signal_when, int sig) const
{
    // Inherited variables come first, then `env` overrides or erases them. In the std::map, a name
    // seen twice keeps its last value.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
        if (v) vars[k] = *v;
        else vars.erase(k);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
    // These pointers point into env_strings and argv_strings, which must stay alive until execve.
    // Both arrays end in the null pointer that execve requires.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int in_pipe[2], out_pipe[2], err_pipe[2];
    // O_CLOEXEC closes the original pipe ends in the child at exec, leaving only fds 0–2. If the
    // child kept in_pipe[1] open, its stdin would never reach end of file.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    // The child starts as a copy of this process: memory freed here but kept
    // by the allocator would count in the child's peak too.
    malloc_trim(0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // Its own session: no controlling terminal to prompt on, whatever runs the tests.
        setsid();
        // Status 126 marks a failed chdir, and 127 marks a program that neither exec call could
        // start.
        if (chdir(home().c_str()) != 0) _exit(126);
        // execve returns only when it fails.
        execve(program.c_str(), argv.data(), envp.data());
        // Not a path: look it up on PATH like a shell would.
        execvpe(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // Closing the child's ends here lets the reads below see end of file once the child and any
    // descendants holding them exit.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);

    // With SIGPIPE ignored, a child that quits before reading all of its input makes write fail (w
    // < 0) instead of killing the test process.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    // With no input, stdin closes at once, so the child reads end of file immediately.
    if (input.empty()) {
        close(in_pipe[1]);
        in_pipe[1] = -1;
    }
    RunResult result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    bool out_open = true, err_open = true;
    bool killed = false, signalled = false;
    while (out_open || err_open) {
        std::vector<pollfd> fds;
        if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
        if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
        if (in_pipe[1] >= 0) fds.push_back({in_pipe[1], POLLOUT, 0});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        bool watching = signal_when && !signalled;
        // The condition is checked before each poll against the output so far, and never again
        // once it has held. Any signal other than SIGKILL goes to the child's whole process group
        // (setsid made it the leader), and reading goes on until the child ends or the deadline
        // passes.
        if (watching && signal_when(result)) {
            signalled = true;
            if (sig != SIGKILL) {
                kill(-pid, sig);
                continue;
            }
        }
        // On the deadline, or when the condition asked for SIGKILL, the group is killed and
        // reading stops; anything still unread in the pipes is lost.
        if (left.count() <= 0 || (signalled && sig == SIGKILL)) {
            kill(-pid, SIGKILL);
            killed = true;
            break;
        }
        // A condition to watch is looked at often; otherwise output wakes the loop.
        int n = poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left.count(), watching ? 5 : 1000)));
        // A timeout or an interrupted poll just loops to recheck the deadline and the condition.
        if (n <= 0) continue;
        for (const pollfd& p : fds) {
            if (!p.revents) continue;
            if (p.fd == in_pipe[1]) {
                // A partial write advances `written`, and the rest waits for the next POLLOUT.
                ssize_t w = write(in_pipe[1], input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                // The pipe closes on an error such as EPIPE or once all input is sent, which gives
                // the child end of file.
                if (w < 0 || written == input.size()) {
                    close(in_pipe[1]);
                    in_pipe[1] = -1;
                }
                continue;
            }
            char buf[65536];
            // A return of 0 (end of file, including after POLLHUP) or an error ends the loop's
            // interest in that stream. Its descriptor is closed after the loop.
            ssize_t r = read(p.fd, buf, sizeof buf);
            std::string& target = p.fd == out_pipe[0] ? result.out : result.err;
            if (r > 0) target.append(buf, static_cast<size_t>(r));
            else (p.fd == out_pipe[0] ? out_open : err_open) = false;
        }
    }
    if (in_pipe[1] >= 0) close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    rusage usage{};
    // wait4 reaps the child and returns its resource usage. On Linux, ru_maxrss is in kilobytes.
    wait4(pid, &status, 0, &usage);
    result.peak_rss_kb = usage.ru_maxrss;
    // A deadline or SIGKILL kill is always reported as 128 + SIGKILL. A status that is neither an
    // exit nor a signal leaves the default -1.
    if (killed) result.status = 128 + SIGKILL;
    else if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
    return result;
}

std::string read_text(const fs::path& path)
{
    // Binary mode returns the bytes unchanged.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const fs::path& path, const std::string& text)
{
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Checked after writing, so a failure to open and a failure to write both throw.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

unsigned file_mode(const fs::path& path)
{
    struct stat st {};
    // A missing path also gives 0, so callers cannot tell it from a mode of 000.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

uint16_t free_port()
{
    // Port 0 lets the system choose; the listener closes when the function returns, freeing the
    // port.
    platform::LoopbackListener listener(0);
    return listener.port();
}

}  // namespace ovik::test
