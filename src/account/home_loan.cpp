/*
 * Lends a saved account to one Codex home for a run and restores what the home held afterwards.
 * lend records the home's account, credentials text and config.toml before the first write, puts
 * the account in, notes config.toml as left and commits under the home's auth.lock. end opens a
 * new transaction that also syncs this home, takes the renewed tokens and, only when the home
 * still holds the lent account, calls put_back. lent_, before_ and config_after_ carry state from
 * lend to end; end before any lend does nothing.
 */
#include "account/home_loan.hpp"

#include "account/home_handover.hpp"
#include "account/registry.hpp"
#include "account/switch.hpp"
#include "codex/auth_lock.hpp"
#include "codex/credentials.hpp"
#include "platform/atomic_file.hpp"
#include "platform/files.hpp"
#include "store/paths.hpp"
#include "util/error.hpp"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace ovik::account {

namespace {

std::optional<std::string> text_of(const fs::path& file)
{
    std::error_code ec;
    // A missing file yields nothing, which differs from an empty file; an error from exists also
    // counts as missing.
    if (!fs::exists(file, ec)) return std::nullopt;
    return with_context(fmt::format("读取文件失败: {}", path_to_string(file)),
                        [&] { return platform::read_whole_file(file); });
}

// The home's credentials as stored (auth.json or its keyring item).
std::optional<std::string> credentials_text(const fs::path& home)
{
    auto credentials = codex::read_home_credentials(home);
    if (!credentials) return std::nullopt;
    return std::move(credentials->text);
}

// Writes `text` to the home's file `label` (backup first), or removes the file for none.
void restore_file(const fs::path& home, const fs::path& file, const std::string& label,
                  const std::optional<std::string>& text, platform::FileMode mode)
{
    // The current file is backed up before it is overwritten or removed.
    platform::backup_if_exists(file, home, label);
    if (text) {
        platform::write_atomic(file, *text, mode);
        return;
    }
    std::error_code ec;
    // A file already gone returns false without an error and is not a failure.
    if (!fs::remove(file, ec) && ec)
        throw os_error(ec.value()).context(fmt::format("删除文件失败: {}", path_to_string(file)));
}

}  // namespace

HomeLoan::HomeLoan(fs::path store_home, fs::path home) : store_home_(std::move(store_home)), home_(std::move(home)) {}

void HomeLoan::lend(StoreTransaction& tx, const std::string& id, bool notice)
{
    HomeHandover handover(home_);
    std::optional<std::string> held = account_in_home(home_);
    // A second lend over this loan's own account keeps the first record: home held A, lend B
    // records A, then lend C while it holds B still records A.
    if (!lent_ || held != lent_) before_ = {held, credentials_text(home_), text_of(codex_config_path(home_))};
    put_account_into_home(tx, home_, id);
    lent_ = id;
    config_after_ = text_of(codex_config_path(home_));
    // The commit happens while the handover still holds the auth.lock; the notice follows it.
    tx.commit();
    if (notice) handover.report(id);
}

void HomeLoan::end()
{
    if (!lent_) return;
    // The home is passed as an extra home so the transaction's constructor syncs its tokens too.
    StoreTransaction tx(store_home_, {home_});
    {
        codex::AuthLock lock(home_);
        sync_tokens_from_home(tx.store(), home_);
        // Put back only when the home held a different account before and still holds the lent
        // one; if a switch changed it meanwhile, that choice stays.
        if (before_.id != lent_ && account_in_home(home_) == lent_) put_back(tx.store());
    }
    // The auth.lock is released at the end of the block, before the store is saved.
    tx.commit();
    // Cleared so a second end is a no-op.
    lent_.reset();
}

void HomeLoan::put_back(const Store& store) const
{
    with_context(fmt::format("恢复 {} 原来的账号失败", path_to_string(home_)), [&] {
        if (before_.id) {
            // A saved account is written from the store, with the tokens just synced, rather than
            // the old file text.
            if (const Account* account = store.account_by_id(*before_.id)) {
                write_account_into_home(home_, *account);
                return;
            }
        }
        // Not a saved account: the files as they were.
        if (before_.auth_text) codex::write_home_credentials(home_, *before_.auth_text);
        else codex::remove_home_credentials(home_);
        fs::path config = codex_config_path(home_);
        // config.toml goes back only when it is unchanged since the last lend and that lend had
        // changed it; otherwise a user's edit stays.
        if (text_of(config) == config_after_ && config_after_ != before_.config_text)
            restore_file(home_, config, "config.toml", before_.config_text, platform::FileMode::Normal);
    });
}

}  // namespace ovik::account
