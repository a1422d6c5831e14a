// Where Codex keeps a home's login and how it is read and written there: the
// home's auth.json, or the desktop keyring, as `cli_auth_credentials_store` in
// its config.toml chooses (absent: "file"). Every read and write of a home's
// credentials goes through here, under the home's auth.lock (held by callers),
// and matches what Codex itself does: in "keyring" only the item counts and a
// stale auth.json is removed; in "auto" the item wins when the keyring answers
// and auth.json is the fallback Codex uses when it does not.
#pragma once

#include "codex/auth_file.hpp"

#include <toml++/toml.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ovik::codex {

enum class CredentialStore { File, Keyring, Auto, Ephemeral };

struct CredentialSetting {
    CredentialStore store = CredentialStore::File;
    std::string name = "file";  // the setting's value
    // `[features] secret_auth_storage = true`: the keyring then holds only the
    // key of an encrypted file, which nothing outside Codex can write.
    bool age_file = false;
};

// The home's setting. Throws read_config()'s errors and "cli_auth_credentials_store
// 的值无效: …" for a value Codex refuses.
CredentialSetting read_credential_setting(const std::filesystem::path& home);
CredentialSetting parse_credential_setting(const toml::table& config);

// Throws, naming the setting, when the home keeps its login where nothing but
// Codex can read or write it: "ephemeral" (Codex's memory) or, with
// `[features] secret_auth_storage = true`, an encrypted file.
void require_reachable(const std::filesystem::path& home, const CredentialSetting& setting);

// The keyring account Codex files the home's item under: "cli|" and the first
// 16 hex digits of SHA-256 of the home's real path (symbolic links resolved).
std::string keyring_account(const std::filesystem::path& home);

// The credentials as stored, and where they were found ("auth.json"'s path or
// the keyring item, for messages).
struct HomeCredentials {
    std::string text;
    std::string origin;
    bool in_keyring = false;
};

// What Codex would load from the home now; nothing when it holds no login.
// Throws when that cannot be told: a keyring home whose keyring is unreachable
// or locked or holds two matching items, libsecret missing, an unreadable file.
std::optional<HomeCredentials> read_home_credentials(const std::filesystem::path& home);

// Whether the home may hold a login, told without locking or opening anything:
// auth.json exists or config.toml keeps the login in the keyring.
bool may_hold_credentials(const std::filesystem::path& home);

// The document parsed, with the origin in the error.
CodexAuthFile parse_home_credentials(const HomeCredentials& credentials);

// Puts `text` (an auth.json document) where Codex will load it from. A file is
// backed up before it is replaced or removed. Throws, with nothing changed,
// for "ephemeral", the encrypted-file backend, libsecret missing and, in
// "keyring", a keyring that cannot take the item; "auto" writes auth.json
// instead then, with a notice on standard error, as Codex falls back to it.
void write_home_credentials(const std::filesystem::path& home, const std::string& text);

// Removes what write_home_credentials() put there (undoing a write into a home
// that held nothing).
void remove_home_credentials(const std::filesystem::path& home);

// What `doctor` shows of a home's keyring item.
struct KeyringState {
    std::string account;
    std::optional<std::string> problem;  // why the keyring could not be asked
    size_t items = 0;  // matching items
    bool locked = false;
    std::optional<std::string> secret;  // the one item's secret
};
KeyringState inspect_keyring(const std::filesystem::path& home);

}  // namespace ovik::codex
