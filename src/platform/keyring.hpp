// The desktop keyring: items of the Secret Service on the session D-Bus, through
// libsecret opened at its first use (lazy_library.hpp), so that commands which
// never meet a keyring never load it. Items are found by their attributes in
// every collection and are never unlocked here: a locked one is reported, as
// no prompt could be answered from a console program. Secrets are held only in
// memory and never appear in an error message.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ovik::platform {

using KeyringAttributes = std::map<std::string, std::string>;

struct KeyringItem {
    std::string path;  // the item's D-Bus object path
    std::string label;
    KeyringAttributes attributes;
    bool locked = false;
    std::optional<std::string> secret;  // loaded for unlocked items
};

// Nothing when libsecret can be loaded, else dlerror()'s text.
std::optional<std::string> keyring_library_error();

// Every item whose attributes include `match`, with its secret. Throws
// "无法连接系统钥匙环: {}" when there is no Secret Service to ask, and
// "libsecret-1.so.0 could not be loaded …" without the library.
std::vector<KeyringItem> keyring_search(const KeyringAttributes& match);

// Sets the secret (content type text/plain) of the existing item at `path`.
void keyring_replace_secret(const std::string& path, const std::string& secret);

// Creates an item in the collection under the alias "default", replacing one
// with the same attributes there. Throws when there is no such collection or it
// is locked.
void keyring_create_item(const KeyringAttributes& attributes, const std::string& label, const std::string& secret);

// Deletes the item at `path`.
void keyring_delete_item(const std::string& path);

}  // namespace ovik::platform
