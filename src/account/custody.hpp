// Custody of the credentials across ovik processes. Every change of ovik.toml
// is one StoreTransaction: the store lock (flock on ovik.toml.lock beside it),
// a fresh load, the tokens Codex rotated in the known homes taken first, the
// change, one save, the new token sets carried into every home that holds an
// older set of the same account, then the lock released. Network work runs
// outside; its results are applied to a fresh transaction by account id.
// Refresh tokens are single use, so a token refresh only ever happens inside
// a transaction.
#pragma once

#include "platform/file_lock.hpp"
#include "provider/quota.hpp"
#include "store/store.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovik::account {

// How long a command waits for another one to release the store.
inline constexpr std::chrono::milliseconds kStoreLockWait = std::chrono::minutes(2);

// "<store folder>/ovik.toml.lock".
std::filesystem::path store_lock_path(const std::filesystem::path& store_home);

class StoreTransaction {
public:
    // Takes the lock (creating the store folder and the owner-only lock file
    // when missing), loads the store and syncs tokens from the known homes
    // (plus `extra_homes`, a command's --codex-home target). Throws "无法锁定
    // 账号库: {}" when the lock file cannot be opened (a folder, no access) and
    // "等待账号库锁超时 ..." naming the holder's pid and command after `wait`;
    // nothing is written then. A wait past a second says so on standard error.
    explicit StoreTransaction(const std::filesystem::path& store_home,
                              std::vector<std::filesystem::path> extra_homes = {},
                              std::chrono::milliseconds wait = kStoreLockWait);
    StoreTransaction(const StoreTransaction&) = delete;
    StoreTransaction& operator=(const StoreTransaction&) = delete;

    Store& store() { return store_; }
    const std::filesystem::path& store_home() const { return store_home_; }

    // Saves the store when it differs from the file, then writes each OAuth
    // account whose token set changed in this transaction into every known
    // home whose auth.json holds an older set of it. The lock is held until
    // the object goes; a transaction that is never committed writes nothing.
    void commit();

private:
    std::filesystem::path store_home_;
    std::vector<std::filesystem::path> extra_homes_;
    std::optional<platform::ExclusiveFileLock> lock_;
    Store loaded_;  // as read from the file, before the sync from the homes
    Store store_;
};

// Carries `account`'s token set into `home`: only when its auth.json holds
// OAuth tokens of that same account and an older set (by when the set was
// issued, codex::is_newer). Tokens, account_id and last_refresh are replaced, every other member
// kept; backup first, atomic, owner-only; prints "提示: 已将账号 {} 的最新 token
// 写入 {}". An auth.json that cannot be read, parsed or written is reported once
// per process on standard error and left alone. Returns whether it wrote.
bool write_back_tokens(const std::filesystem::path& home, const Account& account);

// Renews the tokens of account `id` inside a transaction: the store reloaded
// and synced from the homes first, then a refresh only when still needed (with
// `force`: only when the saved set is still the one in `snapshot`, which the
// provider rejected), saved and written back. The saved record replaces the one
// in `snapshot`. Without `force`, an account whose snapshot token is still
// valid takes no lock. Returns whether `snapshot`'s tokens changed. Throws the
// refresh error (the re-login mark is saved first) or "账号不存在: {}".
bool refresh_tokens_in_custody(const std::filesystem::path& store_home, Store& snapshot, const std::string& id,
                               bool force, const std::vector<std::filesystem::path>& extra_homes = {});

// The store for a command that works from a snapshot (quota, the account
// table): loaded without the lock; when a known home holds newer tokens they
// are taken and saved in a transaction first.
Store load_synced_store(const std::filesystem::path& store_home);

// Applies fetched quota results to the saved store in one transaction
// (accounts removed meanwhile are skipped; other fields stay as saved).
void save_quota_results(const std::filesystem::path& store_home,
                        const std::vector<std::pair<std::string, provider::FetchQuotaResult>>& results);

}  // namespace ovik::account
