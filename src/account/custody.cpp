/*
 * Guards the account store with a file lock and keeps OAuth tokens consistent between the store
 * and Codex homes. StoreTransaction takes the lock, loads the store and pulls newer tokens from
 * known homes. On commit it saves the store and offers renewed tokens to every home through
 * write_back_tokens. Token refresh, the synced load and saving quota results each work inside
 * their own transaction, so commands touching the store run one at a time.
 */
#include "account/custody.hpp"

#include "account/quota_refresh.hpp"
#include "account/registry.hpp"
#include "account/switch.hpp"
#include "codex/auth_file.hpp"
#include "codex/auth_lock.hpp"
#include "codex/credentials.hpp"
#include "codex/jwt.hpp"
#include "platform/atomic_file.hpp"
#include "platform/files.hpp"
#include "provider/token.hpp"
#include "store/paths.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <set>

namespace fs = std::filesystem;

namespace ovik::account {

namespace {

// A broken auth.json is named once per command, however many transactions meet it.
void report_skipped_home_once(const std::string& name, const std::string& why)
{
    // Function-local statics live for the whole process; the mutex lets several threads report at
    // once.
    static std::mutex mu;
    static std::set<std::string> reported;
    std::lock_guard<std::mutex> guard(mu);
    // insert returns false in second for a name already in the set, so a repeat stays silent.
    if (!reported.insert(name).second) return;
    std::fputs(fmt::format("提示: 无法更新 {}，已跳过: {}\n", name, why).c_str(), stderr);
}

std::optional<codex::TokenSetAge> age_of(const std::string& access_token, std::optional<int64_t> last_refresh = {})
{
    // Any decode Error becomes nullopt, which write_back_tokens treats as not proven older.
    try {
        return codex::token_set_age(access_token, last_refresh);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Names the holder rather than the file: deleting a held lock file would let
// two writers in at once.
[[noreturn]] void fail_lock_timeout(const fs::path& lock_file, std::chrono::milliseconds waited)
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
    // When no holder can be read, the message names no process.
    auto holder = platform::lock_holder(lock_file);
    if (!holder) fail("等待账号库锁超时 ({} 秒): 另一个进程一直持有它，请稍后再试", seconds);
    std::string command = holder->command.empty() ? "?" : text::shorten_dots(holder->command, 120);
    fail("等待账号库锁超时 ({} 秒): 进程 {} ({}) 一直持有它，请等它结束后再试", seconds, holder->pid, command);
}

}  // namespace

fs::path store_lock_path(const fs::path& store_home)
{
    fs::path file = config_path(store_home);
    // The lock file sits beside the config file: a config file named X gets X.lock in the same
    // directory.
    return file.parent_path() / (file.filename().string() + ".lock");
}

StoreTransaction::StoreTransaction(const fs::path& store_home, std::vector<fs::path> extra_homes,
                                   std::chrono::milliseconds wait)
    : store_home_(store_home), extra_homes_(std::move(extra_homes))
{
    fs::path lock_file = store_lock_path(store_home_);
    with_context(fmt::format("无法锁定账号库: {}", path_to_string(lock_file)), [&] {
        // The directory is created first so that acquiring the lock can create the lock file
        // there, readable by the owner only.
        platform::create_private_directories(lock_file.parent_path());
        lock_ = platform::ExclusiveFileLock::acquire_within(lock_file, wait, platform::FileMode::OwnerOnly,
                                                            platform::wait_notice_on_stderr(lock_file));
    });
    // An empty lock_ means the wait ran out without getting the lock.
    if (!lock_) fail_lock_timeout(lock_file, wait);
    loaded_ = Store::load(store_home_);
    // loaded_ keeps the store as read. Tokens synced after the copy differ from it, so commit
    // saves them even if the caller changes nothing else.
    store_ = loaded_;
    sync_tokens_from_known_homes(store_, extra_homes_);
}

void StoreTransaction::commit()
{
    // An unchanged store is neither saved nor written back.
    if (store_ == loaded_) return;
    store_.save(store_home_);
    std::vector<const Account*> renewed;
    for (const Account& a : store_.accounts) {
        if (a.auth_mode != AuthMode::OAuth || !a.tokens) continue;
        const Account* before = loaded_.account_by_id(a.id);
        // An account counts as renewed when it is new to the store or its tokens or account_id
        // changed.
        if (before && before->tokens == a.tokens && before->account_id == a.account_id) continue;
        renewed.push_back(&a);
    }
    if (!renewed.empty()) {
        // Every renewed account is offered to every known home; write_back_tokens decides, home by
        // home, whether to write.
        for (const fs::path& home : known_homes(store_, extra_homes_))
            for (const Account* a : renewed) write_back_tokens(home, *a);
    }
    // A later commit of the same transaction saves and writes back only what changes after this one.
    loaded_ = store_;
}

bool write_back_tokens(const fs::path& home, const Account& account)
{
    if (account.auth_mode != AuthMode::OAuth || !account.tokens) return false;
    if (!codex::may_hold_credentials(home)) return false;
    // Codex rewrites its credentials under this lock; the read and the write below must not straddle a rotation.
    std::string where = path_to_string(auth_path(home));
    std::optional<codex::AuthLock> lock;
    try {
        // Failing to take the Codex lock skips this home with a one-time note instead of failing
        // the commit.
        lock.emplace(home);
    } catch (const Error& e) {
        report_skipped_home_once(where, top_message(e));
        return false;
    }

    std::optional<codex::HomeCredentials> credentials;
    codex::CodexAuthFile auth;
    try {
        credentials = codex::read_home_credentials(home);
        // A home with no credentials is left as it is.
        if (!credentials) return false;
        where = credentials->origin;
        auth = codex::parse_home_credentials(*credentials);
    } catch (const Error& e) {
        report_skipped_home_once(where, top_message(e));
        return false;
    }
    if (codex::is_api_key_mode(auth) || !auth.tokens) return false;

    Tokens found = codex::auth_tokens_to_store(*auth.tokens);
    try {
        // Only a home logged in to this same account is touched: the identity decoded from the
        // home's tokens must give this account's id.
        if (oauth_account(found, auth.tokens->account_id).id != account.id) return false;
    } catch (const Error&) {
        return false;  // an identity that does not decode is nobody we know
    }
    if (found == *account.tokens && auth.tokens->account_id == account.account_id) return false;
    // Only a set proven older is replaced: Codex may have rotated it since.
    auto ours = age_of(account.tokens->access_token);
    auto theirs = age_of(found.access_token, auth.last_refresh);
    // An unknown age on either side counts as not newer, so the home keeps its tokens.
    if (!ours || !theirs || !codex::is_newer(*ours, *theirs)) return false;

    try {
        // The new file is built from the home's own text as read under the lock.
        codex::write_home_credentials(home, codex::auth_json_with_tokens(credentials->text, account));
    } catch (const Error& e) {
        report_skipped_home_once(where, top_message(e));
        return false;
    }
    std::fputs(fmt::format("提示: 已将账号 {} 的最新 token 写入 {}\n", account.id, where).c_str(), stderr);
    return true;
}

bool refresh_tokens_in_custody(const fs::path& store_home, Store& snapshot, const std::string& id, bool force,
                               const std::vector<fs::path>& extra_homes)
{
    const Account* seen = snapshot.account_by_id(id);
    // Without force, an API-key account, or one whose token codex::token_expired does not flag
    // within kRefreshMarginSeconds, returns false without locking.
    if (!force && seen) {
        if (seen->auth_mode == AuthMode::ApiKey) return false;
        if (seen->tokens && !codex::token_expired(seen->tokens->access_token, provider::kRefreshMarginSeconds))
            return false;
    }
    // The snapshot's tokens are the ones judged stale; with force they are compared against the
    // locked store's tokens below.
    const std::optional<Tokens> rejected = seen ? seen->tokens : std::nullopt;

    StoreTransaction tx(store_home, extra_homes);
    Store& store = tx.store();
    // The account may have been removed by another process since the snapshot was taken.
    if (!store.account_by_id(id)) fail("账号不存在: {}", id);
    auto take_back = [&] {
        const Account* saved = store.account_by_id(id);
        Account* mine = snapshot.account_by_id_mut(id);
        if (!saved || !mine) return false;
        // The whole saved record is copied into the snapshot; the return value reports only
        // whether the tokens changed.
        bool changed = mine->tokens != saved->tokens;
        *mine = *saved;
        return changed;
    };
    try {
        // With `force`, a set another process renewed meanwhile is not the rejected one.
        if (!force) provider::refresh_account_if_needed(store, id);
        else if (store.account_by_id(id)->tokens == rejected) provider::refresh_account(store, id);
    } catch (...) {
        // The re-login mark of a failed refresh is kept like any other change.
        try {
            // An Error from this commit is swallowed, and the bare throw then rethrows the
            // original refresh failure.
            tx.commit();
            take_back();
        } catch (const Error&) {
            // The refresh error is the one to report.
        }
        throw;
    }
    tx.commit();
    // True when the snapshot ended up with different tokens, whether this process or another one
    // renewed them.
    return take_back();
}

Store load_synced_store(const fs::path& store_home)
{
    Store store = Store::load(store_home);
    // The first home holding newer tokens opens a transaction whose constructor pulls them in and
    // whose commit saves them. Otherwise the store is never locked.
    for (const fs::path& home : known_homes(store)) {
        if (!home_has_newer_tokens(store, home)) continue;
        StoreTransaction tx(store_home);
        tx.commit();
        return tx.store();
    }
    return store;
}

void save_quota_results(const fs::path& store_home,
                        const std::vector<std::pair<std::string, provider::FetchQuotaResult>>& results)
{
    // No results means no lock is taken and nothing is saved.
    if (results.empty()) return;
    StoreTransaction tx(store_home);
    // All results are applied in a single transaction, so the store is saved once.
    for (const auto& [id, result] : results) apply_quota_result(tx.store(), id, result);
    tx.commit();
}

}  // namespace ovik::account
