/*
 * Removes one account in a store transaction: resolves the reference, removes the account, clears
 * the current, previous and home bindings that name its id, commits, then prints the id.
 */
#include "account/remove.hpp"

#include "account/custody.hpp"
#include "util/clock.hpp"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace ovik::account {

void remove_account(const platform::Context& ctx, const std::string& reference)
{
    StoreTransaction tx(ctx.home);
    Store& store = tx.store();
    // An ambiguous or unknown reference throws here, before anything changes or is committed.
    std::string id = resolve_account(store, reference).id;

    store.remove_account(id, clock::now_seconds());
    if (store.meta.current_account_id == id) store.meta.current_account_id.reset();
    if (store.meta.previous_account_id == id) store.meta.previous_account_id.reset();
    for (Home& h : store.homes)
        if (h.bound_account_id == id) h.bound_account_id.reset();

    tx.commit();
    fmt::print(ctx.out, "已删除账号: {}\n", id);
}

}  // namespace ovik::account
