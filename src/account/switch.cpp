/*
 * Keeps saved accounts in step with the tokens Codex rotates inside its homes, and writes a saved
 * account into a home. take_tokens_from_home reads one home's auth.json under Codex's lock and
 * accepts its tokens only for a saved OAuth account, and only when they are provably newer.
 * sync_tokens_from_home, home_has_newer_tokens and sync_tokens_from_known_homes drive it over one
 * home or over every home known_homes lists. switch_account routes to the picker, to auto
 * selection or to a named account; the named path stores the options and calls hand_home_over
 * inside one StoreTransaction, which syncs, refreshes, writes the files, makes the account current
 * and commits.
 */
#include "account/switch.hpp"

#include "account/auto_select.hpp"
#include "account/custody.hpp"
#include "account/home_handover.hpp"
#include "account/picker.hpp"
#include "account/registry.hpp"
#include "codex/auth_file.hpp"
#include "codex/auth_lock.hpp"
#include "codex/credentials.hpp"
#include "codex/jwt.hpp"
#include "provider/token.hpp"
#include "store/paths.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace fs = std::filesystem;

namespace ovik::account {

namespace {

// The sync from one home; with `apply` false only tells whether it would take anything.
bool take_tokens_from_home(Store& store, const fs::path& codex_home, bool apply)
{
    // Homes that cannot hold credentials return before any lock is attempted.
    if (!codex::may_hold_credentials(codex_home)) return false;
    // A home where Codex's lock cannot be taken is one whose file cannot be trusted either.
    std::optional<codex::AuthLock> lock;
    // A lock that cannot be taken means the home has nothing to take; this is not an error for the
    // caller.
    try {
        lock.emplace(codex_home);
    } catch (const Error&) {
        return false;
    }

    Tokens found;
    std::string id;
    std::optional<std::string> file_account_id;
    codex::TokenSetAge file_age;
    std::string origin;
    // Any Error while reading, parsing or dating the file makes this home contribute nothing,
    // including an access token whose age cannot be decoded.
    try {
        auto credentials = codex::read_home_credentials(codex_home);
        if (!credentials) return false;
        origin = credentials->origin;
        codex::CodexAuthFile auth = codex::parse_home_credentials(*credentials);
        if (!auth.tokens) return false;
        file_account_id = auth.tokens->account_id;
        found = codex::auth_tokens_to_store(*auth.tokens);
        // The store id is derived from the file's tokens plus its own account id, so the file is
        // matched to a saved account by content.
        id = oauth_account(found, file_account_id).id;
        // The file's access token must decode: its issue time or expiry is what proves it newer.
        file_age = codex::token_set_age(found.access_token, auth.last_refresh);
    } catch (const Error&) {
        return false;
    }

    Account* account = store.account_by_id_mut(id);
    // API-key accounts and ids the store does not know are left alone.
    if (!account || account->auth_mode != AuthMode::OAuth) return false;
    // Identical tokens mean there is nothing to take and no notice to print.
    if (account->tokens && *account->tokens == found) return false;

    std::optional<codex::TokenSetAge> stored_age;
    // A stored token that cannot be decoded leaves stored_age empty, and then any decodable file
    // counts as newer.
    if (account->tokens) {
        try {
            stored_age = codex::token_set_age(account->tokens->access_token);
        } catch (const Error&) {
        }
    }
    // Stored tokens are never replaced by older ones: the file must prove itself newer.
    bool newer = !stored_age || codex::is_newer(file_age, *stored_age);
    if (!newer) return false;
    // The probe mode stops here, before any write to the store, which is what lets
    // home_has_newer_tokens cast away const.
    if (!apply) return true;

    // A file without a refresh token cannot renew anything; the stored one is
    // the better bet then.
    if (!found.refresh_token && account->tokens) found.refresh_token = account->tokens->refresh_token;
    account->tokens = std::move(found);
    // The account id is overwritten only when the file carried one; otherwise the stored id stays.
    if (file_account_id) account->account_id = file_account_id;
    // Fresh tokens end the need to log in again, so the re-login mark and the refusal time are
    // cleared together.
    account->requires_reauth = false;
    account->refresh_rejected_at.reset();
    account->updated_at = clock::now_seconds();
    std::fputs(fmt::format("提示: 已从 {} 同步账号 {} 的最新 token\n", origin, id).c_str(), stderr);
    return true;
}

}  // namespace

bool sync_tokens_from_home(Store& store, const fs::path& codex_home)
{
    return take_tokens_from_home(store, codex_home, true);
}

bool home_has_newer_tokens(const Store& store, const fs::path& codex_home)
{
    // Without `apply` the store is only read.
    return take_tokens_from_home(const_cast<Store&>(store), codex_home, false);
}

// Every home is visited even after a hit, because different homes can hold different accounts; the
// result is true if any of them changed something.
bool sync_tokens_from_known_homes(Store& store, const std::vector<fs::path>& extra_homes)
{
    bool taken = false;
    for (const fs::path& home : known_homes(store, extra_homes))
        if (sync_tokens_from_home(store, home)) taken = true;
    return taken;
}

// Homes are deduplicated by canonical path, but each is returned as it was first given, so
// "~/.codex" after expansion and the same folder with a trailing slash appear once.
std::vector<fs::path> known_homes(const Store& store, const std::vector<fs::path>& extra_homes)
{
    std::vector<fs::path> found;
    std::vector<fs::path> seen;
    auto add = [&](const fs::path& home) {
        std::error_code ec;
        fs::path key = fs::weakly_canonical(home, ec);
        // When canonicalising fails, the lexical normal form serves as the key instead.
        if (ec) key = home.lexically_normal();
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) return;
        seen.push_back(key);
        found.push_back(home);
    };
    for (const Home& home : store.homes) add(expand_home(home.path));
    for (const fs::path& home : extra_homes) add(home);
    // The homes `ping` prepares, one per account, under each home's ovik-ping folder.
    std::vector<fs::path> roots;
    if (const Home* def = store.find_home("default")) roots.push_back(expand_home(def->path) / "ovik-ping");
    for (const fs::path& home : extra_homes) roots.push_back(home / "ovik-ping");
    for (const fs::path& root : roots) {
        std::error_code ec;
        std::vector<fs::path> dirs;
        // A missing ovik-ping folder sets ec and ends the loop quietly; symlinked entries are
        // skipped.
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path());
        // Sorting gives a stable order from one run to the next, since directory iteration order
        // is unspecified.
        std::sort(dirs.begin(), dirs.end());
        for (const fs::path& dir : dirs) add(dir);
    }
    return found;
}

SwitchContext switch_prelude(const platform::Context& ctx, const SwitchArgs& args)
{
    // The flag only produces this notice on the error stream and is otherwise ignored.
    if (args.apply_fingerprint) std::fputs("提示: M1 尚未实现设备指纹应用，已忽略 --apply-fingerprint。\n", ctx.err);
    return {ctx.home, codex_home(args.codex_home, ctx.env)};
}

std::string previous_account(const Store& store)
{
    const auto& previous = store.meta.previous_account_id;
    // A previous id whose account has since been removed gets the same error as having none.
    if (!previous || !store.account_by_id(*previous)) fail("没有上一个账号");
    return *previous;
}

void switch_account(const platform::Context& ctx, const SwitchArgs& args)
{
    // The picker runs when asked for explicitly, or when neither an account nor --auto was given
    // and wants_picker agrees.
    if (args.pick || (!args.account && !args.auto_select && wants_picker(ctx))) {
        switch_pick(ctx, args);
        return;
    }
    // With no account name and no picker, auto selection decides.
    if (args.auto_select || !args.account) {
        switch_auto(ctx, args);
        return;
    }
    auto [store_home, target_home] = switch_prelude(ctx, args);
    // The transaction covers both the store's home and the target home.
    StoreTransaction tx(store_home, {target_home});
    std::string id = *args.account == kPreviousAccount ? previous_account(tx.store())
                                                       : find_unique_account_id(tx.store(), *args.account);
    // The options are stored inside the same transaction, so they are committed together with the
    // switch.
    update_account_switch_options(tx.store(), id, {args.model, args.effort, args.name});
    switch_account_id(tx, target_home, id, ctx.out);
}

void update_account_switch_options(Store& store, const std::string& id, const SwitchOptions& options)
{
    Account* account = store.account_by_id_mut(id);
    if (!account) fail("账号不存在: {}", id);
    auto model = text::normalize_optional(options.model);
    auto effort = text::normalize_optional(options.reasoning_effort);
    auto provider_name = text::normalize_optional(options.provider_name);
    // A provider name is rejected for OAuth accounts before any field changes.
    if (provider_name && account->auth_mode == AuthMode::OAuth) fail("--name 仅支持 API Key 账号");

    bool changed = false;
    auto set = [&](std::optional<std::string>& field, const std::optional<std::string>& value) {
        // An absent value, or one equal to the stored value, changes nothing and does not touch
        // updated_at.
        if (!value || field == value) return;
        field = value;
        changed = true;
    };
    set(account->model, model);
    set(account->reasoning_effort, effort);
    set(account->api_provider_name, provider_name);
    if (changed) account->updated_at = clock::now_seconds();
}

Account& put_account_into_home(StoreTransaction& tx, const fs::path& target_home, const std::string& id)
{
    Store& store = tx.store();
    // Syncing first means a refresh spends the newest refresh token rather than one Codex already
    // used; the sync result itself is not needed.
    sync_tokens_from_home(store, target_home);
    bool refreshed = false;
    // On a failed refresh, the store is committed anyway so that a re-login mark is kept, and then
    // the refresh error is rethrown; a failing commit is swallowed so it cannot hide that error.
    try {
        refreshed = provider::refresh_account_if_needed(store, id);
    } catch (const Error&) {
        // The re-login mark of a refused refresh is saved, for the commands waiting behind this one.
        try {
            tx.commit();
        } catch (const Error&) {
            // The refresh error is the one to report.
        }
        throw;
    }
    // A successful refresh is committed at once because the old refresh token is spent; otherwise
    // the commit is left to the caller.
    if (refreshed) tx.commit();
    // The account is looked up again after the refresh and sync rather than reusing an earlier
    // pointer.
    Account* account = store.account_by_id_mut(id);
    if (!account) fail("账号不存在: {}", id);
    write_account_into_home(target_home, *account);
    // last_used_at changes only in memory; the caller's commit saves it.
    account->last_used_at = clock::now_seconds();
    return *account;
}

void hand_home_over(StoreTransaction& tx, const fs::path& target_home, const std::string& id, bool make_current,
                    FILE* out)
{
    // The handover object is set up before anything is written, and reports only after the switch
    // message is printed.
    HomeHandover handover(target_home);
    put_account_into_home(tx, target_home, id);
    // Only callers passing make_current (the default home) change the current account.
    if (make_current) tx.store().meta.make_current(id);
    tx.commit();
    // The message comes before the notices about what the switch left behind.
    if (out) std::fputs(fmt::format("已切换 Codex 账号: {}\n", id).c_str(), out);
    handover.report(id);
}

void switch_account_id(StoreTransaction& tx, const fs::path& target_home, const std::string& id, FILE* out)
{
    hand_home_over(tx, target_home, id, true, out);
}

std::string prepare_account_in_home(const fs::path& store_home, const fs::path& target_home, std::string_view reference)
{
    StoreTransaction tx(store_home, {target_home});
    const std::string id = resolve_account(tx.store(), reference).id;
    // Codex's lock is taken after the account is resolved and is held until the function returns,
    // across the sync and the writes.
    codex::AuthLock lock(target_home);
    std::string email = put_account_into_home(tx, target_home, id).email;
    // This commit saves last_used_at and any synced tokens.
    tx.commit();
    return email;
}

}  // namespace ovik::account
