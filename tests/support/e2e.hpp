// Running the built `ovik` binary the way users do: a private HOME (and no
// CODEX_HOME unless a test sets it), captured stdout/stderr and exit status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ovik::test {

// A fresh temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    // The process's peak resident memory, as wait4 reports it. A child starts
    // as a copy of the test process, whose own memory then counts as well.
    long peak_rss_kb = 0;
};

// A private user environment: HOME is a temp folder, PATH is inherited,
// CODEX_HOME is unset, the session bus is one that does not exist; `env` adds or overrides variables (an empty optional
// removes one).
class Sandbox {
public:
    Sandbox();
    const std::filesystem::path& home() const { return home_.path(); }
    // "<home>/.codex", the default Codex home of this sandbox.
    std::filesystem::path codex_home() const { return home() / ".codex"; }
    std::map<std::string, std::optional<std::string>> env;

    // Runs the ovik binary with `args`, feeding `input` on stdin; `timeout_s`
    // kills it (status 128+9) when it hangs.
    RunResult run(const std::vector<std::string>& args, const std::string& input = "", int timeout_s = 60) const;
    // Runs any program with this sandbox's environment.
    RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input = "", int timeout_s = 60) const;
    // Runs the ovik binary and kills it (status 128+9) as soon as `condition`
    // holds while it still runs.
    RunResult run_killed_when(const std::vector<std::string>& args, const std::function<bool()>& condition) const;
    // Runs the ovik binary, sends `signal` to it once `condition` holds for
    // what it printed so far, and waits for it to end (killed after `timeout_s`).
    RunResult run_signalled_when(const std::vector<std::string>& args,
                                 const std::function<bool(const RunResult& so_far)>& condition, int signal,
                                 int timeout_s = 60) const;

private:
    RunResult run_until(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                        int timeout_s, const std::function<bool(const RunResult&)>& signal_when, int sig = 9) const;
    TempDir home_;
};

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);
// The permission bits of `path` (0777 mask); 0 when it cannot be read.
unsigned file_mode(const std::filesystem::path& path);

// A port on 127.0.0.1 that was free a moment ago: another process may take it
// before whoever is handed the number binds it, so callers try again then.
uint16_t free_port();

}  // namespace ovik::test
