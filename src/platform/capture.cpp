/*
 * Finds programs by walking PATH by hand, and runs a child whose output arrives through one
 * descriptor. run_captured spawns it through Child, reads with poll against one deadline, then
 * closes the pipe, kills the process tree on a timeout and reaps the child before returning.
 */
#include "platform/capture.hpp"

#include "platform/process.hpp"
#include "util/error.hpp"

#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ovik::platform {

std::optional<fs::path> find_on_path(const std::string& program)
{
    const char* path = std::getenv("PATH");
    // A name holding a slash is a path, not a PATH search, so nothing is returned for it.
    if (!path || program.empty() || program.find('/') != std::string::npos) return std::nullopt;
    std::string folders = path;
    // The bound includes the end so a trailing colon still yields a last empty entry: "/bin:"
    // checks /bin, then ".".
    for (size_t start = 0; start <= folders.size();) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        // An empty entry means the current folder.
        fs::path folder = end > start ? fs::path(folders.substr(start, end - start)) : fs::path(".");
        fs::path candidate = folder / program;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<Captured> run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds limit)
{
    if (argv.empty()) return std::nullopt;
    std::optional<Child> child;
    try {
        child.emplace(Child::spawn(argv, {.capture_output = true}));
    } catch (const Error&) {
        return std::nullopt;
    }

    Captured result;
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false;
    for (;;) {
        // Time left is recomputed on each pass, so EINTR retries and reads all share the one
        // deadline instead of restarting it.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{child->output_fd(), POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // Zero is the deadline passing; any other poll error just stops reading without counting
        // as a timeout.
        if (ready <= 0) {
            timed_out = ready == 0;
            break;
        }
        char buffer[4096];
        ssize_t n = ::read(child->output_fd(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes is end of file: every writer has closed its end of the pipe.
        if (n <= 0) break;
        result.output.append(buffer, static_cast<size_t>(n));
    }
    // The pipe is closed and a late child killed before waiting, so wait does not block on a child
    // still writing.
    child->close_output();
    if (timed_out) child->kill_tree();
    ExitStatus status;
    try {
        status = child->wait();
    } catch (const Error&) {
        // Reaped by someone else (SIGCHLD ignored): the status is lost.
    }
    if (timed_out) return std::nullopt;
    result.exit_code = status.code;
    return result;
}

}  // namespace ovik::platform
