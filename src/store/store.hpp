// The store document "ovik.toml" in the default Codex home: load it whole,
// change it in memory, save it whole (backup first, then atomic replacement,
// owner-only because it holds tokens and keys).
#pragma once

#include "store/records.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ovik {

struct Store {
    Meta meta = Meta::default_meta();
    std::vector<Home> homes;
    ServerConfig server;
    SyncConfig sync;
    Settings settings;
    std::vector<Account> accounts;
    // Accounts removed in the last kRemovalKeepSeconds, for sync.
    std::vector<Removal> removals;
    bool operator==(const Store&) const = default;

    // Missing or blank file: the default store. Throws "读取配置失败: {}" or
    // "解析配置失败: {}" (with the reader's message as cause).
    static Store load(const std::filesystem::path& home);
    void save(const std::filesystem::path& home) const;

    static Store with_default_home(const std::filesystem::path& home);
    // Adds a "default" home pointing at `home` unless one is named so.
    void ensure_default_home(const std::filesystem::path& home);

    // First account in store order that matches by id, id prefix, the part after
    // the id's first "_", alias or e-mail (ASCII case ignored), or e-mail prefix.
    const Account* find_account(std::string_view query) const;
    Account* find_account_mut(std::string_view query);
    // Exact id lookup.
    const Account* account_by_id(std::string_view id) const;
    Account* account_by_id_mut(std::string_view id);

    // Stamps updated_at; replaces the account with the same id in place (keeping
    // its created_at) or appends it. An account added again after its removal
    // drops the removal record and counts as created after it.
    void upsert_account(Account account);
    // Takes the account out and records its removal at `now`; dropping records
    // older than kRemovalKeepSeconds.
    void remove_account(std::string_view id, int64_t now);

    const Home* find_home(std::string_view name) const;
    Home* find_home_mut(std::string_view name);
};

// The reference test behind find_account: id or id-prefix, the part after the
// id's first "_", alias or e-mail ignoring ASCII case, or e-mail prefix.
bool account_matches_reference(const Account& account, std::string_view reference);

// Both lists in one, the later time for an id, without records older than
// kRemovalKeepSeconds before `now`; ordered by id.
std::vector<Removal> merge_removals(const std::vector<Removal>& a, const std::vector<Removal>& b, int64_t now);
// Removes every account added no later than its removal (created_at up to
// removed_at) and forgets the removals an account was added again after.
// Returns the ids of the removed accounts.
std::vector<std::string> apply_removals(std::vector<Account>& accounts, std::vector<Removal>& removals);

std::string store_to_toml(const Store& store);
// Throws Error with the reader's message.
Store store_from_toml(std::string_view text);

}  // namespace ovik
