/*
 * Turns the store document into TOML text and back, loads and saves it under a Codex home, and
 * keeps the account and removal lists in step. store_to_toml writes the sections in a fixed order
 * (meta, homes, server, sync, settings, removals, accounts), and read_store reads the same keys
 * back through either reader type. store_from_toml tries the quick plain reader first and falls
 * back to the full parser. load and save wrap this text work with file checks, a backup and an
 * atomic write. upsert_account, remove_account, merge_removals and apply_removals compare
 * created_at against removed_at to decide whether a removal or a later re-add wins.
 */
#include "store/store.hpp"

#include "platform/atomic_file.hpp"
#include "store/paths.hpp"
#include "store/records_toml.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace fs = std::filesystem;

namespace ovik {

// Each table header opens a section that owns every key line after it until the next header, so
// the order of the Writer calls decides where each key lands. Optional members that are empty
// produce no line at all.
std::string store_to_toml(const Store& s)
{
    toml_io::Writer w;
    w.table("meta");
    w.integer("version", s.meta.version);
    w.opt_str("current_account_id", s.meta.current_account_id);
    w.opt_str("current_home", s.meta.current_home);
    w.opt_str("auto_policy", s.meta.auto_policy);
    w.opt_str("previous_account_id", s.meta.previous_account_id);
    // Written only when true, so stores that keep the default have no such key.
    if (s.meta.switch_picker) w.boolean("switch_picker", true);
    for (const Home& h : s.homes) {
        w.array_table("homes");
        w.str("name", h.name);
        w.str("path", h.path);
        w.opt_str("bound_account_id", h.bound_account_id);
    }
    write_server_config_toml(w, s.server, "server");
    w.table("sync");
    w.opt_str("server_url", s.sync.server_url);
    w.opt_str("username", s.sync.username);
    w.opt_str("token", s.sync.token);
    w.opt_integer("last_pull_at", s.sync.last_pull_at);
    w.opt_integer("last_push_at", s.sync.last_push_at);
    // unsigned_integer throws for a revision above the signed 64-bit maximum, and save then fails
    // before the file is touched.
    if (s.sync.last_remote_revision) w.unsigned_integer("last_remote_revision", *s.sync.last_remote_revision);
    w.opt_str("ca_file", s.sync.ca_file);
    w.table("settings");
    w.unsigned_integer("quota_concurrency", s.settings.quota_concurrency);
    // Removals and accounts are all array tables and come last, after every plain table header.
    write_removals_toml(w, s.removals, "removals");
    for (const Account& a : s.accounts) write_account_toml(w, a, "accounts");
    return w.take();
}

namespace {

// R is toml_io::Reader or toml_io::PlainReader.
template <typename R>
Store read_store(const R& r)
{
    // Starts from the defaults, so any table missing from the document leaves its members as a new
    // Store has them.
    Store s;
    if (auto mr = r.top("meta")) {
        // Defaults to 1 when the key is missing, the same value Meta's member starts with.
        s.meta.version = mr->opt_u32("version").value_or(1);
        s.meta.current_account_id = mr->opt_str("current_account_id");
        // A meta table without current_home means none, not "default".
        s.meta.current_home = mr->opt_str("current_home");
        s.meta.auto_policy = mr->opt_str("auto_policy");
        s.meta.previous_account_id = mr->opt_str("previous_account_id");
        s.meta.switch_picker = mr->opt_bool("switch_picker").value_or(false);
    }
    if (const auto* arr = r.opt_array("homes")) {
        for (size_t i = 0; i < arr->size(); ++i) {
            auto h = r.element(*arr, "homes", i);
            // name and path are required: a home without one throws "missing field" naming the
            // element, e.g. homes[1].
            s.homes.push_back({h.str("name"), h.str("path"), h.opt_str("bound_account_id")});
        }
    }
    if (auto srv = r.top("server")) s.server = read_server_config_toml(*srv);
    if (auto sr = r.top("sync")) {
        s.sync.server_url = sr->opt_str("server_url");
        s.sync.username = sr->opt_str("username");
        s.sync.token = sr->opt_str("token");
        s.sync.last_pull_at = sr->opt_integer("last_pull_at");
        s.sync.last_push_at = sr->opt_integer("last_push_at");
        s.sync.last_remote_revision = sr->opt_u64("last_remote_revision");
        s.sync.ca_file = sr->opt_str("ca_file");
    }
    // The 4 matches the member initializer in Settings, so a missing key and a missing table read
    // the same.
    if (auto st = r.top("settings")) s.settings.quota_concurrency = st->opt_u64("quota_concurrency").value_or(4);
    s.removals = read_removals_toml(r, "removals");
    s.accounts = read_accounts_toml(r, "accounts");
    return s;
}

}  // namespace

Store store_from_toml(std::string_view text)
{
    // Every command reads the store, most of them from a shell prompt or TAB: the
    // layout the store is written in is read in place, without the full parser. A
    // document it cannot take, or one whose values are wrong, goes through the
    // full parser, whose errors name the line.
    if (auto plain = toml_io::read_plain(text)) {
        try {
            return read_store(toml_io::PlainReader(*plain, 0));
        } catch (const Error&) {
        }
    }
    // Reached when the plain reader declines the text or throws Error. Any other exception from it
    // propagates instead of falling back.
    toml::table t = toml_io::parse(text);
    return read_store(toml_io::Reader(t, "document"));
}

Store Store::load(const fs::path& home)
{
    fs::path file = config_path(home);
    // Any failure to see the file (missing, no access) means a fresh store;
    // a dangling link does not: the save through it would fail after the rest.
    std::error_code ec, link_ec;
    // Example: a link whose target is gone makes exists false, but symlink_status still reports a
    // link, so loading goes on and the read below reports the failure.
    if ((!fs::exists(file, ec) || ec) && !fs::is_symlink(fs::symlink_status(file, link_ec)))
        return with_default_home(home);

    std::string text;
    try {
        text = platform::read_whole_file(file);
        // Raised as Error so that bad encoding gets the same "读取配置失败" context as a read failure.
        if (!text::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
    } catch (Error& e) {
        throw e.context(fmt::format("读取配置失败: {}", path_to_string(file)));
    }
    // A file holding only whitespace counts as missing.
    if (text::trim_view(text).empty()) return with_default_home(home);

    Store store;
    try {
        store = store_from_toml(text);
    } catch (Error& e) {
        throw e.context(fmt::format("解析配置失败: {}", path_to_string(file)));
    }
    // Added in memory only; the file gets the default home at the next save.
    store.ensure_default_home(home);
    return store;
}

void Store::save(const fs::path& home) const
{
    fs::path file = config_path(home);
    // The backup comes first, so it holds the previous file even when serializing below fails.
    platform::backup_if_exists(file, home, "ovik.toml");
    std::string text;
    try {
        text = store_to_toml(*this);
    } catch (Error& e) {
        throw e.context("序列化 ovik.toml 失败");
    }
    // Serialization runs before this call, so a failure there leaves the existing file unchanged.
    platform::write_atomic(file, text, platform::FileMode::OwnerOnly);
}

Store Store::with_default_home(const fs::path& home)
{
    Store s;
    s.ensure_default_home(home);
    return s;
}

void Store::ensure_default_home(const fs::path& home)
{
    // Only the name is checked: an existing "default" home that points elsewhere is kept as it is.
    if (find_home("default")) return;
    homes.push_back({"default", path_to_string(home), std::nullopt});
}

namespace {

// Tests run in order and the first hit wins. Example: id "oauth_ab12" matches "oauth",
// "oauth_ab12" and "ab". An empty query matches every account, because every string starts with
// "".
bool matches(const Account& a, std::string_view q)
{
    if (a.id == q || a.id.starts_with(q)) return true;
    if (auto us = a.id.find('_'); us != std::string::npos && std::string_view(a.id).substr(us + 1).starts_with(q))
        return true;
    if (a.alias && text::iequals_ascii(*a.alias, q)) return true;
    if (text::iequals_ascii(a.email, q)) return true;
    return text::ascii_lower(a.email).starts_with(text::ascii_lower(q));
}

}  // namespace

bool account_matches_reference(const Account& account, std::string_view reference)
{
    return matches(account, reference);
}

// Store order breaks ties, so a prefix shared by two accounts returns the earlier one.
const Account* Store::find_account(std::string_view query) const
{
    for (const Account& a : accounts)
        if (matches(a, query)) return &a;
    return nullptr;
}

Account* Store::find_account_mut(std::string_view query)
{
    const Account* found = find_account(query);
    // Finds the match, then looks it up again by exact id to get a mutable pointer. With duplicate
    // ids this is the first entry carrying that id.
    return found ? account_by_id_mut(found->id) : nullptr;
}

const Account* Store::account_by_id(std::string_view id) const
{
    for (const Account& a : accounts)
        if (a.id == id) return &a;
    return nullptr;
}

Account* Store::account_by_id_mut(std::string_view id)
{
    // Reuses the const lookup; the cast only drops const from an element of this non-const Store.
    return const_cast<Account*>(std::as_const(*this).account_by_id(id));
}

// Example: a removal at 1000 and a re-added account with created_at 900 give created_at 1001, so
// apply_removals on another machine sees it as created after the removal and keeps it.
void Store::upsert_account(Account account)
{
    account.updated_at = clock::now_seconds();
    // Added again: after its removal, also when that was in this same second.
    std::erase_if(removals, [&](const Removal& r) {
        if (r.id != account.id) return false;
        account.created_at = std::max(account.created_at, r.removed_at + 1);
        return true;
    });
    if (Account* existing = account_by_id_mut(account.id)) {
        // An entry still in the list keeps its own created_at, which replaces any value set from a
        // removal above.
        account.created_at = existing->created_at;
        *existing = std::move(account);
    } else {
        accounts.push_back(std::move(account));
    }
}

void Store::remove_account(std::string_view id, int64_t now)
{
    std::erase_if(accounts, [&](const Account& a) { return a.id == id; });
    // Merging with the one new record keeps a single record per id, the latest, and drops records
    // past the keep period.
    removals = merge_removals(removals, {{std::string(id), now}}, now);
}

std::vector<Removal> merge_removals(const std::vector<Removal>& a, const std::vector<Removal>& b, int64_t now)
{
    std::vector<Removal> all;
    // Example: with now = 10,000,000 and kRemovalKeepSeconds = 7,776,000, records with removed_at
    // below 2,224,000 are dropped from both lists.
    for (const auto* list : {&a, &b})
        for (const Removal& r : *list)
            if (r.removed_at >= now - kRemovalKeepSeconds) all.push_back(r);
    // Latest first within an id, so unique keeps it.
    std::sort(all.begin(), all.end(), [](const Removal& x, const Removal& y) {
        return std::pair(x.id, -x.removed_at) < std::pair(y.id, -y.removed_at);
    });
    // std::unique only collapses neighbours, which is why the sort must group each id together
    // first.
    all.erase(std::unique(all.begin(), all.end(), [](const Removal& x, const Removal& y) { return x.id == y.id; }),
              all.end());
    return all;
}

// For each removal it checks only the first account with that id. If there is none, the record
// stays. If the account was created after the removal, the record goes. Otherwise the account is
// erased and the record stays. Example: created_at 500 and removed_at 500 count as not after, so
// the account is removed.
std::vector<std::string> apply_removals(std::vector<Account>& accounts, std::vector<Removal>& removals)
{
    std::vector<std::string> removed;
    std::erase_if(removals, [&](const Removal& r) {
        auto it = std::find_if(accounts.begin(), accounts.end(), [&](const Account& a) { return a.id == r.id; });
        if (it == accounts.end()) return false;
        // Added again after the removal: the later login wins.
        if (it->created_at > r.removed_at) return true;
        removed.push_back(it->id);
        accounts.erase(it);
        return false;
    });
    return removed;
}

const Home* Store::find_home(std::string_view name) const
{
    // Exact, case-sensitive name match; the first home with that name wins.
    for (const Home& h : homes)
        if (h.name == name) return &h;
    return nullptr;
}

Home* Store::find_home_mut(std::string_view name)
{
    return const_cast<Home*>(std::as_const(*this).find_home(name));
}

}  // namespace ovik
