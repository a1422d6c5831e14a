// A private desktop keyring for tests of Codex homes that keep their login in
// it: a session D-Bus of its own with an unlocked gnome-keyring on it, both
// stopped with the object. Items are looked at and planted with secret-tool,
// as a user would, never through the program's own code.
#pragma once

#include "support/e2e.hpp"

#include <map>
#include <string>
#include <vector>

namespace ovik::test {

struct KeyringEntry {
    std::string label;
    std::map<std::string, std::string> attributes;
    std::string secret;
};

class PrivateKeyring {
public:
    // Throws std::runtime_error when the bus or the keyring does not come up.
    PrivateKeyring();
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    const std::string& address() const { return address_; }
    // Points the sandbox's programs at this keyring.
    void serve(Sandbox& sb) const;

    // The items of Codex's service filed under `account` ("cli|…").
    std::vector<KeyringEntry> items(const std::string& account) const;
    // Stores an item with these attributes (replacing one with the very same ones).
    void add(const std::map<std::string, std::string>& attributes, const std::string& secret,
             const std::string& label = "planted") const;
    // Locks the default collection; nothing here can unlock it again.
    void lock() const;

private:
    RunResult tool(const std::string& program, const std::vector<std::string>& args,
                   const std::string& input = "") const;

    Sandbox tools_;  // the environment of the keyring and of secret-tool
    std::string address_;
    int bus_pid_ = -1;
    int keyring_pid_ = -1;
};

// The keyring account Codex uses for `home`, worked out independently of the
// program: "cli|" and 16 hex digits of SHA-256 of the real path.
std::string codex_keyring_account(const std::filesystem::path& home);
// The attributes of the item Codex creates for `home`.
std::map<std::string, std::string> codex_item_attributes(const std::filesystem::path& home);

}  // namespace ovik::test
