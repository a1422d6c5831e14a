/*
 * Reads, writes and removes a Codex home's login in whichever store its config.toml names: the
 * home's auth.json, or a desktop-keyring item found through libsecret. Each public call first
 * parses the home's setting with read_credential_setting(). A call that writes also refuses stores
 * nothing outside Codex can reach, then routes to the file helpers or the keyring helpers. Keyring
 * items are found by service and by an account derived from the home's path, and exactly one item
 * must match. Files are backed up before they are replaced or removed. In "auto", keyring failures
 * fall back to auth.json, as Codex does.
 */
#include "codex/credentials.hpp"

#include "codex/codex_config.hpp"
#include "platform/atomic_file.hpp"
#include "platform/files.hpp"
#include "platform/keyring.hpp"
#include "store/paths.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace fs = std::filesystem;

namespace ovik::codex {

namespace {

// These attribute values are what matching_items() searches by and what new items are created
// with, so changing either makes existing items invisible.
const char* const kService = "Codex Auth";
const char* const kTarget = "default";

// The four values parse_credential_setting() accepts, quoted, for its error messages.
std::string store_names()
{
    return "\"file\"、\"keyring\"、\"auto\"、\"ephemeral\"";
}

// Codex files a home's item under these; `application` only on items it creates.
platform::KeyringAttributes item_attributes(const std::string& account)
{
    // Searches use only service and username, so the extra application attribute never affects
    // which items match.
    return {{"service", kService}, {"username", account}, {"target", kTarget}, {"application", "rust-keyring"}};
}

std::string item_label(const std::string& account)
{
    return fmt::format("{}@{}:{} (keyring v3.6.3)", account, kService, kTarget);
}

std::string item_origin(const fs::path& home, const std::string& account)
{
    // Names the item and its home in every keyring error and message.
    return fmt::format("钥匙环条目 {} ({})", account, path_to_string(home));
}

void require_library()
{
    // keyring_library_error() yields a reason when libsecret cannot be used; every keyring path
    // calls this first, so a missing library gets this install hint rather than a lower-level
    // failure.
    if (auto why = platform::keyring_library_error())
        throw Error(*why).context("使用系统钥匙环需要 libsecret (Debian/Ubuntu 的 libsecret-1-0 包)");
}

// The items Codex would take for the home: those of its service and account
// with the default target, else those of an older version without a target.
std::vector<platform::KeyringItem> matching_items(const std::string& account)
{
    // Items whose target is neither absent nor "default" fall into neither list and are ignored.
    // Example: one item with target "default" and one without a target returns only the first; the
    // untargeted one is used only when no targeted item exists.
    require_library();
    std::vector<platform::KeyringItem> targeted, legacy;
    for (platform::KeyringItem& item : platform::keyring_search({{"service", kService}, {"username", account}})) {
        auto target = item.attributes.find("target");
        if (target == item.attributes.end()) legacy.push_back(std::move(item));
        else if (target->second == kTarget) targeted.push_back(std::move(item));
    }
    return targeted.empty() ? legacy : targeted;
}

// The one matching item, nothing for none; throws for two or more, which Codex
// refuses ("Entry is matched by N credentials"), and for a locked one.
std::optional<platform::KeyringItem> the_item(const fs::path& home, const std::string& account)
{
    std::vector<platform::KeyringItem> items = matching_items(account);
    if (items.empty()) return std::nullopt;
    // Two or more matches are an error rather than a choice, because any pick could differ from
    // the item Codex would read.
    if (items.size() > 1)
        fail(
            "{} 有 {} 个匹配的条目，Codex 拒绝两个匹配的条目 (Entry is matched by {} credentials)；请用 secret-tool "
            "search --all service '{}' username '{}' 查看并删除多余的条目",
            item_origin(home, account), items.size(), items.size(), kService, account);
    // A locked item arrives without a secret, and so can an item whose secret could not be read;
    // both are refused, so callers can rely on secret being set.
    if (items.front().locked || !items.front().secret)
        fail("{} 所在的钥匙环已锁定，请先解锁", item_origin(home, account));
    return std::move(items.front());
}

// The document as Codex writes it into the keyring: compact, members in place.
std::string compact_json(const std::string& text)
{
    // ojson keeps members in insertion order, so the dump below keeps the document's order. An
    // indent of -1 drops all whitespace, and ensure_ascii false leaves non-ASCII text as UTF-8.
    // Example: {"a": 1,\n "b": 2} becomes {"a":1,"b":2}.
    ojson doc;
    try {
        doc = ojson::parse(text);
    } catch (const ojson::exception& e) {
        // json_error_message() gives a message that is shown in place of the parser's own
        // exception text.
        throw Error(json_error_message(e));
    }
    return doc.dump(-1, ' ', false);
}

void write_keyring_item(const fs::path& home, const std::string& text)
{
    std::string account = keyring_account(home);
    with_context(fmt::format("写入{}失败", item_origin(home, account)), [&] {
        std::string secret = compact_json(text);
        // An existing item keeps its path, attributes and label, and only its secret changes;
        // otherwise a new item is created under the home's attributes.
        if (auto item = the_item(home, account)) platform::keyring_replace_secret(item->path, secret);
        else platform::keyring_create_item(item_attributes(account), item_label(account), secret);
    });
}

void write_auth_file(const fs::path& home, const std::string& text)
{
    fs::path file = auth_path(home);
    // The backup is taken before the atomic replace, so the previous login survives a bad write;
    // the new file is owner-only.
    platform::backup_if_exists(file, home, "auth.json");
    platform::write_atomic(file, text, platform::FileMode::OwnerOnly);
}

// Codex deletes auth.json once the keyring holds the login; a copy left
// behind would be loaded the moment the keyring fails in "auto".
void remove_auth_file(const fs::path& home)
{
    fs::path file = auth_path(home);
    std::error_code ec;
    // symlink_status lets a dangling symbolic link count as present, so it is removed too. A
    // status error makes exists() false, and the function then returns without doing anything.
    if (!fs::exists(fs::symlink_status(file, ec))) return;
    platform::backup_if_exists(file, home, "auth.json");
    // remove() returns false without an error when the file vanished after the check, which is not
    // treated as a failure.
    if (!fs::remove(file, ec) && ec)
        throw os_error(ec.value()).context(fmt::format("删除文件失败: {}", path_to_string(file)));
}

std::optional<HomeCredentials> read_auth_file_text(const fs::path& home)
{
    fs::path file = auth_path(home);
    std::error_code ec;
    // An error while checking is treated like an absent file, so the caller sees no login rather
    // than an exception.
    if (!fs::exists(file, ec)) return std::nullopt;
    std::string text = with_context(fmt::format("读取 auth.json 失败: {}", path_to_string(file)),
                                    [&] { return platform::read_whole_file(file); });
    return HomeCredentials{std::move(text), path_to_string(file), false};
}

std::optional<HomeCredentials> read_keyring_item(const fs::path& home)
{
    std::string account = keyring_account(home);
    auto item = with_context(fmt::format("读取{}失败", item_origin(home, account)),
                             [&] { return the_item(home, account); });
    if (!item) return std::nullopt;
    // the_item() has already refused an item without a secret, so dereferencing secret here cannot
    // find it empty.
    return HomeCredentials{std::move(*item->secret), item_origin(home, account), true};
}

// The setting where it would be written: nothing can be put where Codex would not read it.
CredentialSetting writable_setting(const fs::path& home)
{
    CredentialSetting setting = read_credential_setting(home);
    require_reachable(home, setting);
    // A keyring write in "auto" is attempted first, so "auto" needs libsecret as much as "keyring"
    // does.
    if (setting.store != CredentialStore::File) require_library();
    return setting;
}

}  // namespace

void require_reachable(const fs::path& home, const CredentialSetting& setting)
{
    std::string config = path_to_string(codex_config_path(home));
    // This runs before any write, so write_home_credentials() never reaches its ephemeral case.
    if (setting.store == CredentialStore::Ephemeral)
        fail(
            "{} 设置了 cli_auth_credentials_store = \"ephemeral\"：Codex 只把登录保存在自己的内存中，其他程序无法读取"
            "或切换；请改为 \"file\"、\"keyring\" 或 \"auto\"",
            config);
    // With "file" the setting is harmless, because Codex still reads auth.json; any other store
    // sends the login to the encrypted file.
    if (setting.age_file && setting.store != CredentialStore::File)
        fail(
            "{} 设置了 [features] secret_auth_storage = true：Codex 把登录加密保存在 secrets 文件夹中，其他程序无法"
            "读取或切换；请关闭该设置",
            config);
}

CredentialSetting parse_credential_setting(const toml::table& config)
{
    CredentialSetting setting;
    // A secret_auth_storage value that is not a boolean is ignored and leaves age_file false.
    if (auto features = config["features"]["secret_auth_storage"].value<bool>()) setting.age_file = *features;
    const toml::node* node = config.get("cli_auth_credentials_store");
    // Without the key the defaults stand: CredentialStore::File named "file".
    if (!node) return setting;
    auto name = node->value<std::string>();
    // A value that is present but not a string, such as 1 or true, is refused rather than
    // defaulted.
    if (!name) fail("cli_auth_credentials_store 的值无效: 应为字符串 {}", store_names());
    setting.name = *name;
    if (*name == "file") setting.store = CredentialStore::File;
    else if (*name == "keyring") setting.store = CredentialStore::Keyring;
    else if (*name == "auto") setting.store = CredentialStore::Auto;
    else if (*name == "ephemeral") setting.store = CredentialStore::Ephemeral;
    else fail("cli_auth_credentials_store 的值无效: \"{}\" (可用: {})", *name, store_names());
    return setting;
}

CredentialSetting read_credential_setting(const fs::path& home)
{
    fs::path config = codex_config_path(home);
    // read_config() errors pass through unchanged; only a refused setting gets the parse context.
    toml::table table = read_config(config);
    return with_context(fmt::format("解析 Codex config.toml 失败: {}", path_to_string(config)),
                        [&] { return parse_credential_setting(table); });
}

std::string keyring_account(const fs::path& home)
{
    std::error_code ec;
    // canonical() resolves symbolic links and needs the path to exist. For a missing home, the
    // absolute, lexically normalised path is used instead.
    fs::path real = fs::canonical(home, ec);
    if (ec) real = fs::absolute(home, ec).lexically_normal();
    std::string text = real.string();
    // lexically_normal() keeps a trailing separator, so "/home/u/.codex/" becomes "/home/u/.codex"
    // before hashing, matching the canonical form. The root "/" is left alone. The result is
    // "cli|" followed by the first 16 hex digits of the hash.
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    return "cli|" + crypto::sha256_hex(text).substr(0, 16);
}

std::optional<HomeCredentials> read_home_credentials(const fs::path& home)
{
    CredentialSetting setting = read_credential_setting(home);
    switch (setting.store) {
    case CredentialStore::File:
        return read_auth_file_text(home);
    case CredentialStore::Ephemeral:
        return std::nullopt;
    case CredentialStore::Keyring:
        // With the encrypted-file backend, neither a keyring item nor auth.json is what Codex
        // loads, so nothing is reported.
        if (setting.age_file) return std::nullopt;
        return read_keyring_item(home);
    case CredentialStore::Auto:
        if (setting.age_file) return std::nullopt;
        // This sits outside the try, so a missing library is thrown to the caller rather than
        // silently falling back to auth.json.
        require_library();  // without it an item that would win cannot be seen
        try {
            // An empty keyring also falls through to auth.json, as does any error below, including
            // a locked item or duplicate items.
            if (auto item = read_keyring_item(home)) return item;
        } catch (const Error&) {
            // Codex loads auth.json whenever the keyring fails.
        }
        return read_auth_file_text(home);
    }
    // Reached only for a value outside the four enumerators.
    return std::nullopt;
}

bool may_hold_credentials(const fs::path& home)
{
    std::error_code ec;
    // An existing auth.json counts whatever the setting says. A config that cannot be read or
    // parsed counts as no keyring login, so this never throws.
    if (fs::exists(auth_path(home), ec)) return true;
    if (!fs::is_directory(home, ec)) return false;
    try {
        CredentialStore store = read_credential_setting(home).store;
        return store == CredentialStore::Keyring || store == CredentialStore::Auto;
    } catch (const Error&) {
        return false;
    }
}

CodexAuthFile parse_home_credentials(const HomeCredentials& credentials)
{
    auto failed = [&](const char* verb) {
        // The context names either the keyring item or the auth.json path, whichever origin says.
        if (credentials.in_keyring) return fmt::format("{}{}失败", verb, credentials.origin);
        return fmt::format("{} auth.json 失败: {}", verb, credentials.origin);
    };
    // Checked here, not when read: a broken file can still be kept aside and replaced.
    if (!text::is_valid_utf8(credentials.text))
        throw Error("stream did not contain valid UTF-8").context(failed("读取"));
    return with_context(failed("解析"), [&] { return parse_auth_json(credentials.text); });
}

void write_home_credentials(const fs::path& home, const std::string& text)
{
    // This throws for ephemeral, the encrypted-file backend and a missing libsecret before
    // anything is touched.
    CredentialSetting setting = writable_setting(home);
    switch (setting.store) {
    case CredentialStore::File:
    case CredentialStore::Ephemeral:
        write_auth_file(home, text);
        return;
    case CredentialStore::Keyring:
        write_keyring_item(home, text);
        // auth.json is removed only after the item was written. A failed keyring write therefore
        // throws with the old file still in place.
        remove_auth_file(home);
        return;
    case CredentialStore::Auto:
        try {
            write_keyring_item(home, text);
        } catch (const Error& e) {
            // A keyring failure in "auto" is not rethrown: the login goes to auth.json, and the
            // reason is printed on one line to standard error.
            write_auth_file(home, text);
            std::fputs(fmt::format("提示: {} 的系统钥匙环不可用 ({})，已按 Codex 的做法把登录写入 auth.json。\n",
                                   path_to_string(home), e.one_line())
                           .c_str(),
                       stderr);
            return;
        }
        // After a successful keyring write, a leftover auth.json is removed, because Codex would
        // load it whenever the keyring later failed.
        remove_auth_file(home);
        return;
    }
}

void remove_home_credentials(const fs::path& home)
{
    CredentialSetting setting = read_credential_setting(home);
    if (setting.store == CredentialStore::Keyring || setting.store == CredentialStore::Auto) {
        try {
            std::string account = keyring_account(home);
            // Deletes only when exactly one unlocked item matches. None is a no-op, and duplicates
            // or a locked item throw.
            if (auto item = the_item(home, account)) platform::keyring_delete_item(item->path);
        } catch (const Error&) {
            // In "auto" a keyring error is swallowed so auth.json is still removed; in "keyring"
            // it propagates before auth.json is touched.
            if (setting.store == CredentialStore::Keyring) throw;
        }
    }
    remove_auth_file(home);
}

KeyringState inspect_keyring(const fs::path& home)
{
    KeyringState state;
    // keyring_account() sits outside the try, so its errors are not folded into problem.
    state.account = keyring_account(home);
    try {
        // Any keyring error, including a missing libsecret, becomes problem, and items stays 0.
        std::vector<platform::KeyringItem> items = matching_items(state.account);
        state.items = items.size();
        // locked and secret are filled only for a single match; with duplicates they keep their
        // defaults.
        if (items.size() == 1) {
            state.locked = items.front().locked;
            state.secret = items.front().secret;
        }
    } catch (const Error& e) {
        state.problem = e.one_line();
    }
    return state;
}

}  // namespace ovik::codex
