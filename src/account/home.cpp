/*
 * Implements the home commands on the store's list of named Codex homes. Listing, path lookup and
 * resolve_home_for_run read a store loaded without the lock; create, bind and remove change it
 * inside a StoreTransaction and commit before printing. Creating a home bound to an account also
 * holds a HomeHandover on the new folder from before the token sync until after the commit, then
 * reports a running Codex that keeps its old account.
 */
#include "account/home.hpp"

#include "account/custody.hpp"
#include "account/home_handover.hpp"
#include "account/registry.hpp"
#include "account/switch.hpp"
#include "store/paths.hpp"
#include "store/store.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/table.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace fs = std::filesystem;

namespace ovik::account {

void list_homes(const platform::Context& ctx, bool json)
{
    Store store = Store::load(ctx.home);
    if (json) {
        ojson out = ojson::array();
        for (const Home& h : store.homes) out.push_back(home_to_json(h));
        fmt::print(ctx.out, "{}\n", pretty_json(out));
        return;
    }
    const text::Table table({{1}, {18}, {48}, {0, text::Cut::None, false, false}});
    for (const Home& h : store.homes) {
        // The current home is marked with "*" in the first column.
        bool current = store.meta.current_home == h.name;
        fmt::print(ctx.out, "{}", table.row({current ? "*" : " ", h.name, h.path, h.bound_account_id.value_or("-")}));
    }
}

void create_home(const platform::Context& ctx, const std::string& name, const fs::path& path,
                 const std::optional<std::string>& account)
{
    StoreTransaction tx(ctx.home);
    Store& store = tx.store();
    // A duplicate name fails before any folder is created; the uncommitted transaction writes
    // nothing.
    if (store.find_home(name)) fail("home 已存在: {}", name);

    const Account* bound = nullptr;
    if (account) {
        bound = &resolve_account(store, *account);
    }

    // Stored absolute, so `run --home` finds the same folder from any directory.
    fs::path dir = expand_home(path, ctx.env);
    std::error_code ec;
    // Relative paths are resolved against the current working directory.
    dir = fs::absolute(dir, ec);
    if (ec) throw os_error(ec.value()).context(fmt::format("创建 CODEX_HOME 目录失败: {}", path_to_string(path)));
    // An existing folder is accepted; create_directories reports no error for it.
    fs::create_directories(dir, ec);
    if (ec) throw os_error(ec.value()).context(fmt::format("创建 CODEX_HOME 目录失败: {}", path_to_string(dir)));

    std::optional<HomeHandover> handover;
    if (bound) {
        // The handover locks the folder's auth.lock and notes its account before the sync, so
        // tokens Codex rotated there reach the store before write_account_into_home replaces them.
        handover.emplace(dir);
        sync_tokens_from_home(store, dir);
        write_account_into_home(dir, *bound);
    }

    std::string dir_text = path_to_string(dir);
    // The record keeps the absolute path text and a copy of the bound account's id.
    store.homes.push_back({name, dir_text, bound ? std::optional(bound->id) : std::nullopt});
    tx.commit();
    fmt::print(ctx.out, "已创建 home: {} -> {}\n", name, dir_text);
    // The notice comes after the store is saved and the success line printed; it runs only for a
    // bound home.
    if (handover) handover->report(*store.homes.back().bound_account_id);
}

void bind_home(const platform::Context& ctx, const std::string& name, const std::string& account)
{
    StoreTransaction tx(ctx.home);
    Store& store = tx.store();
    const Account* found = &resolve_account(store, account);
    Home* home = store.find_home_mut(name);
    if (!home) fail("home 不存在: {}", name);
    // Only the record changes here; the folder's credentials are not written, the next run puts
    // the account there.
    home->bound_account_id = found->id;
    std::string id = found->id;
    // The stored path is tilde-expanded so the running-Codex check looks at the real folder.
    fs::path dir = expand_home(fs::path(home->path));
    tx.commit();
    fmt::print(ctx.out, "已绑定 home {} -> {}\n", name, id);
    // Prints a notice only when the folder's credentials hold another account and a Codex process
    // uses it.
    report_running_codex(dir, id);
}

void home_path(const platform::Context& ctx, const std::string& name)
{
    Store store = Store::load(ctx.home);
    const Home* home = store.find_home(name);
    if (!home) fail("home 不存在: {}", name);
    fmt::print(ctx.out, "{}\n", home->path);
}

void remove_home(const platform::Context& ctx, const std::string& name)
{
    // The default home is refused by name before the lock is taken.
    if (name == "default") fail("不能删除 default home");
    StoreTransaction tx(ctx.home);
    Store& store = tx.store();
    // erase_if returns how many entries went; zero means no such home, and failing before commit
    // leaves the file unchanged.
    if (std::erase_if(store.homes, [&](const Home& h) { return h.name == name; }) == 0) fail("home 不存在: {}", name);
    tx.commit();
    fmt::print(ctx.out, "已删除 home: {}\n", name);
}

std::pair<fs::path, std::optional<std::string>> resolve_home_for_run(const fs::path& store_home,
                                                                     const std::string& name)
{
    // Read without the lock: the result is a snapshot for starting a run.
    Store store = Store::load(store_home);
    const Home* home = store.find_home(name);
    if (!home) fail("home 不存在: {}", name);
    return {expand_home(fs::path(home->path)), home->bound_account_id};
}

}  // namespace ovik::account
