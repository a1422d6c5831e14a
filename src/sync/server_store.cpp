#include "sync/server_store.hpp"

#include "platform/atomic_file.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "store/paths.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace fs = std::filesystem;

namespace ovik::sync {

namespace {

// Separates token hashes from any other SHA-256 use; 11 bytes, fixed for all servers.
constexpr std::string_view kTokenHashDomain = "ovik-token:";
static_assert(kTokenHashDomain.size() == 11);

// A document's text; nothing when the file is missing or blank. A read error
// gains `context` filled with the path.
std::optional<std::string> read_document(const fs::path& path, fmt::format_string<std::string> context)
{
    std::error_code ec;
    // Only a file that is not there counts as missing; any other failure to look is a read error.
    if (!fs::exists(path, ec) && !ec) return std::nullopt;
    std::string text;
    try {
        text = platform::read_whole_file(path);
    } catch (Error& e) {
        throw e.context(fmt::format(context, path_to_string(path)));
    }
    if (text::trim(text).empty()) return std::nullopt;
    return text;
}

void create_data_dir(const fs::path& data_dir)
{
    try {
        platform::create_private_directories(data_dir);
    } catch (Error& e) {
        throw e.context(fmt::format("创建 server data 目录失败: {}", path_to_string(data_dir)));
    }
}

// The backups of one file are "<label>-<stamp>.bak" with a stamp of a fixed
// width ("20250101-120000.123") that sorts by time.
bool is_backup_of(const std::string& name, const std::string& label)
{
    constexpr size_t kStampWidth = 19;
    return name.size() == label.size() + 1 + kStampWidth + 4 && name.starts_with(label + "-") && name.ends_with(".bak");
}

// Backs up `path` and removes all but the newest kMaxBackups backups of it:
// every save makes one, and they would otherwise grow without end.
void backup_keeping_newest(const fs::path& path, const fs::path& data_dir, const std::string& label)
{
    if (!platform::backup_if_exists(path, data_dir, label)) return;
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(platform::backup_dir(data_dir), ec)) {
        std::string name = entry.path().filename().string();
        if (is_backup_of(name, label)) names.push_back(std::move(name));
    }
    if (names.size() <= kMaxBackups) return;
    std::sort(names.begin(), names.end());
    // A backup that cannot be removed now goes with a later save.
    for (size_t i = 0; i + kMaxBackups < names.size(); ++i) fs::remove(platform::backup_dir(data_dir) / names[i], ec);
}

}  // namespace

fs::path server_store_path(const fs::path& data_dir)
{
    return data_dir / "server.toml";
}

fs::path resolve_data_dir(const std::optional<fs::path>& data_dir)
{
    if (data_dir) return expand_home(*data_dir);
    return codex_home() / "ovik-server";
}

fs::path states_dir(const fs::path& data_dir)
{
    return data_dir / "states";
}

void create_states_dir(const fs::path& data_dir)
{
    fs::path dir = states_dir(data_dir);
    try {
        platform::create_private_directories(data_dir);
        platform::create_private_directories(dir);
    } catch (Error& e) {
        throw e.context(fmt::format("创建 states 目录失败: {}", path_to_string(dir)));
    }
}

fs::path user_state_path(const fs::path& data_dir, std::string_view username)
{
    // A session edited by hand could name "../x"; only a clean name becomes a file name.
    if (normalize_username(username) != username) fail("用户名只能包含字母、数字、- 和 _");
    return states_dir(data_dir) / fmt::format("{}.toml", username);
}

ServerConfig load_server_store(const fs::path& data_dir)
{
    fs::path path = server_store_path(data_dir);
    std::optional<std::string> text = read_document(path, "读取 server.toml 失败: {}");
    if (!text) return {};
    return with_context(fmt::format("解析 server.toml 失败: {}", path_to_string(path)),
                        [&] { return server_config_from_toml(*text); });
}

platform::ExclusiveFileLock lock_server_store(const fs::path& data_dir)
{
    create_data_dir(data_dir);
    // A file of its own: server.toml itself is replaced by a rename on every save.
    fs::path lock_file = data_dir / "server.toml.lock";
    try {
        return platform::ExclusiveFileLock(lock_file, 0600);
    } catch (Error& e) {
        throw e.context(fmt::format("锁定 server.toml 失败: {}", path_to_string(lock_file)));
    }
}

void save_server_store(const fs::path& data_dir, const ServerConfig& config)
{
    create_data_dir(data_dir);
    fs::path path = server_store_path(data_dir);
    backup_keeping_newest(path, data_dir, "server.toml");
    std::string text = with_context("序列化 server.toml 失败", [&] { return server_config_to_toml(config); });
    platform::write_atomic(path, text, platform::FileMode::OwnerOnly);
}

AccountSyncState load_user_state(const fs::path& data_dir, std::string_view username)
{
    fs::path path = user_state_path(data_dir, username);
    std::optional<std::string> text = read_document(path, "读取用户同步状态失败: {}");
    if (!text) return {};
    return with_context(fmt::format("解析用户同步状态失败: {}", path_to_string(path)),
                        [&] { return sync_state_from_toml(*text); });
}

void save_user_state(const fs::path& data_dir, std::string_view username, const AccountSyncState& state)
{
    fs::path path = user_state_path(data_dir, username);
    create_states_dir(data_dir);
    backup_keeping_newest(path, data_dir, fmt::format("state-{}.toml", username));
    std::string text = with_context("序列化用户同步状态失败", [&] { return sync_state_to_toml(state); });
    platform::write_atomic(path, text, platform::FileMode::OwnerOnly);
}

void ensure_user_state(const fs::path& data_dir, std::string_view username)
{
    std::error_code ec;
    if (!fs::exists(user_state_path(data_dir, username), ec)) save_user_state(data_dir, username, {});
}

std::string normalize_username(std::string_view raw)
{
    std::string name = text::trim(raw);
    if (name.empty()) fail("用户名不能为空");
    if (name.size() > kMaxUsernameLength) fail("用户名不能超过 {} 个字符", kMaxUsernameLength);
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) fail("用户名只能包含字母、数字、- 和 _");
    }
    return name;
}

std::string random_token()
{
    return crypto::base64url_encode(platform::random_bytes(32));
}

std::string hash_token(std::string_view token)
{
    std::string data(kTokenHashDomain);
    data.append(token);
    return crypto::sha256_hex(data);
}

std::string hash_secret(std::string_view salt, std::string_view password)
{
    std::string data(salt);
    data += ':';
    data.append(password);
    return crypto::sha256_hex(data);
}

}  // namespace ovik::sync
