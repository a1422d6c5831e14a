// The sync server's documents in its data directory: "server.toml" (users and
// the hashes of issued tokens) and "states/<user>.toml" (one account document
// per user). These functions read or write the files themselves (the running
// server keeps parsed copies, see server_cache.hpp). Writes back up the
// previous file, keeping the newest kMaxBackups copies of each, and replace it
// atomically, owner-only, because the documents hold password hashes and the
// users' account tokens.
#pragma once

#include "platform/file_lock.hpp"
#include "store/records.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovik::sync {

inline constexpr size_t kMaxBackups = 20;
inline constexpr size_t kMaxUsernameLength = 64;

// The `data-dir` option after tilde expansion, else "ovik-server" in the default Codex home.
std::filesystem::path resolve_data_dir(const std::optional<std::filesystem::path>& data_dir);
std::filesystem::path states_dir(const std::filesystem::path& data_dir);
// Creates the data and states folders (owner-only when new); "创建 states 目录失败: {}".
void create_states_dir(const std::filesystem::path& data_dir);
// "states/<username>.toml"; the name is checked first, so no path can leave the folder.
std::filesystem::path user_state_path(const std::filesystem::path& data_dir, std::string_view username);

// Held around each read-modify-write of server.toml (login, `server user add`):
// the command runs as a process of its own beside a running server, and without
// it one rewrite could drop the user or session the other just added. Creates
// the data directory when missing; "锁定 server.toml 失败: {}".
platform::ExclusiveFileLock lock_server_store(const std::filesystem::path& data_dir);

std::filesystem::path server_store_path(const std::filesystem::path& data_dir);

// Missing or blank file: no users, no sessions.
ServerConfig load_server_store(const std::filesystem::path& data_dir);
void save_server_store(const std::filesystem::path& data_dir, const ServerConfig& config);
// Missing or blank file: revision 0, updated_at 0, no accounts.
AccountSyncState load_user_state(const std::filesystem::path& data_dir, std::string_view username);
void save_user_state(const std::filesystem::path& data_dir, std::string_view username, const AccountSyncState& state);
// Saves the empty state when the user has no file yet.
void ensure_user_state(const std::filesystem::path& data_dir, std::string_view username);

// Trimmed name of ASCII letters, digits, "-" and "_", at most kMaxUsernameLength
// of them; throws "用户名不能为空", "用户名只能包含字母、数字、- 和 _" or
// "用户名不能超过 64 个字符" (the name itself is never part of the message).
std::string normalize_username(std::string_view raw);

// 32 random bytes, base64url without padding (43 characters).
std::string random_token();
// SHA-256 hex of a fixed domain prefix and the token: what the server keeps.
std::string hash_token(std::string_view token);
// SHA-256 hex of salt, ":" and password: the old form of stored passwords (see password_hash.hpp).
std::string hash_secret(std::string_view salt, std::string_view password);

}  // namespace ovik::sync
