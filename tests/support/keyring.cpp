/*
 * Runs a private session bus and gnome-keyring and drives them with command-line tools run in
 * their own Sandbox, tools_. The constructor records the bus address and both daemons' pids. serve
 * hands that address to other sandboxes, and the destructor uses the pids to stop the daemons.
 * items parses secret-tool's search output from both streams into entries, while add and lock
 * change the keyring. The free functions derive an item's account and attributes from a home
 * folder without the program's code.
 */
#include "support/keyring.hpp"

#include "support/wait.hpp"
#include "util/crypto.hpp"

#include <signal.h>

#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace ovik::test {

namespace {

const char* const kDbus = "org.freedesktop.DBus";

// Returns the last whitespace-separated word, or an empty string for blank text; dbus-send replies
// end with the value wanted here.
std::string last_word(const std::string& text)
{
    std::istringstream in(text);
    std::string word, last;
    while (in >> word) last = word;
    return last;
}

// Gone or only waiting to be reaped (a daemon's parent may never reap it).
bool ended(int pid)
{
    // Signal 0 only checks whether the process exists. A failure counts as ended.
    if (kill(pid, 0) != 0) return true;
    try {
        std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
        // The process state follows the parenthesised command name, and "Z" marks a zombie. A
        // missing /proc entry throws and also counts as ended.
        return stat.find(") Z") != std::string::npos;
    } catch (const std::exception&) {
        return true;
    }
}

void stop(int pid)
{
    // The -1 default means no pid was recorded. Calling kill with 0 or -1 would signal a whole
    // group or every process.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // SIGTERM comes first, then SIGKILL if the process has not ended within wait_until's wait.
    if (!wait_until([&] { return ended(pid); })) kill(pid, SIGKILL);
}

}  // namespace

PrivateKeyring::PrivateKeyring()
{
    fs::path runtime = tools_.home() / "run";
    fs::create_directories(runtime);
    // The runtime folder must be accessible to its owner only (0700).
    fs::permissions(runtime, fs::perms::owner_all);
    tools_.env["XDG_RUNTIME_DIR"] = runtime.string();
    tools_.env["XDG_DATA_HOME"] = (tools_.home() / "data").string();
    // Without DISPLAY, the tools do not reach for a graphical session.
    tools_.env["DISPLAY"] = std::nullopt;

    // With --fork, the call returns once the daemon has detached. The print options write the
    // address and then the pid, one per line, which is the order read below.
    RunResult bus = tools_.run_program("dbus-daemon", {"--session", "--fork", "--print-address=1", "--print-pid=1"});
    std::istringstream lines(bus.out);
    std::string pid;
    std::getline(lines, address_);
    std::getline(lines, pid);
    if (bus.status != 0 || address_.empty() || pid.empty())
        throw std::runtime_error("dbus-daemon did not start: " + bus.err);
    // std::stoi throws if the pid line is not a number.
    bus_pid_ = std::stoi(pid);
    tools_.env["DBUS_SESSION_BUS_ADDRESS"] = address_;

    // The password on stdin unlocks the login collection (creating it if needed) under --unlock.
    RunResult daemon = tools_.run_program("gnome-keyring-daemon", {"--daemonize", "--unlock", "--components=secrets"},
                                          "ovik-test-password");
    if (daemon.status != 0) throw std::runtime_error("gnome-keyring-daemon did not start: " + daemon.err);
    // Up once it owns the service's name and the unlocked login collection is the default.
    bool up = wait_until([&] {
        RunResult owner = tool("dbus-send",
                               {"--session", "--print-reply", std::string("--dest=") + kDbus, "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"});
        if (owner.status != 0) return false;
        // The keyring daemon's pid comes from the bus, because --daemonize detached it. It is
        // recorded on each try so the destructor can stop the daemon.
        keyring_pid_ = std::stoi(last_word(owner.out));
        RunResult alias = tool(
            "dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                          "org.freedesktop.Secret.Service.ReadAlias", "string:default"});
        // The quoted "/" is what ReadAlias answers while no default collection exists yet.
        return alias.status == 0 && last_word(alias.out) != "\"/\"";
    });
    if (!up) {
        // The destructor does not run when the constructor throws, so both daemons are stopped
        // here.
        stop(keyring_pid_);
        stop(bus_pid_);
        throw std::runtime_error("gnome-keyring did not come up on " + address_);
    }
}

PrivateKeyring::~PrivateKeyring()
{
    stop(keyring_pid_);
    stop(bus_pid_);
}

void PrivateKeyring::serve(Sandbox& sb) const
{
    sb.env["DBUS_SESSION_BUS_ADDRESS"] = address_;
    sb.env["DISPLAY"] = std::nullopt;
}

RunResult PrivateKeyring::tool(const std::string& program, const std::vector<std::string>& args,
                               const std::string& input) const
{
    // Each tool run gets 20 seconds before it is killed.
    return tools_.run_program(program, args, input, 20);
}

std::vector<KeyringEntry> PrivateKeyring::items(const std::string& account) const
{
    // Labels and secrets come on standard output, attributes on standard error,
    // each item's in one block in the same order.
    RunResult r = tool("secret-tool", {"search", "--all", "service", "Codex Auth", "username", account});
    std::vector<KeyringEntry> found;
    // A secret of several lines runs on until the item's "created" line.
    std::istringstream out(r.out);
    bool in_secret = false;
    for (std::string line; std::getline(out, line);) {
        // Each item's block begins with a line starting "[/". Lines before the first block are
        // skipped.
        if (line.rfind("[/", 0) == 0) {
            found.emplace_back();
        } else if (found.empty()) {
            continue;
        } else if (line.rfind("label = ", 0) == 0) {
            found.back().label = line.substr(8);
        } else if (line.rfind("secret = ", 0) == 0) {
            found.back().secret = line.substr(9);
            in_secret = true;
        } else if (line.rfind("created = ", 0) == 0) {
            in_secret = false;
        } else if (in_secret) {
            // Continuation lines of a multi-line secret are joined back with newlines.
            found.back().secret += "\n" + line;
        }
    }
    std::istringstream err(r.err);
    size_t index = 0;
    for (std::string line; std::getline(err, line);) {
        if (line.rfind("attribute.", 0) != 0) continue;
        auto eq = line.find(" = ");
        std::string key = line.substr(10, eq - 10);
        // A key already set on the current entry starts the next item. For example, the keys
        // service, username, service and username go to entries 0, 0, 1 and 1. Attributes beyond
        // the last found item are dropped.
        if (index < found.size() && found[index].attributes.count(key)) ++index;
        if (index < found.size()) found[index].attributes[key] = line.substr(eq + 3);
    }
    return found;
}

void PrivateKeyring::add(const std::map<std::string, std::string>& attributes, const std::string& secret,
                         const std::string& label) const
{
    // secret-tool store takes the label and then name/value pairs as arguments, and reads the
    // secret from stdin.
    std::vector<std::string> args{"store", "--label=" + label};
    for (const auto& [key, value] : attributes) {
        args.push_back(key);
        args.push_back(value);
    }
    RunResult r = tool("secret-tool", args, secret);
    if (r.status != 0) throw std::runtime_error("secret-tool store failed: " + r.err);
}

void PrivateKeyring::lock() const
{
    // Locks the login collection by its object path.
    RunResult r = tool("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                     "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                                     "array:objpath:/org/freedesktop/secrets/collection/login"});
    if (r.status != 0) throw std::runtime_error("locking the keyring failed: " + r.err);
}

std::string codex_keyring_account(const fs::path& home)
{
    // fs::canonical resolves symlinks and throws when `home` does not exist. Only the first 16 hex
    // digits of the digest are kept.
    return "cli|" + crypto::sha256_hex(fs::canonical(home).string()).substr(0, 16);
}

std::map<std::string, std::string> codex_item_attributes(const fs::path& home)
{
    return {{"service", "Codex Auth"},
            {"username", codex_keyring_account(home)},
            {"target", "default"},
            {"application", "rust-keyring"}};
}

}  // namespace ovik::test
