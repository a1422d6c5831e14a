/*
 * Sets or clears the alias of one saved account while holding the store lock. The reference is
 * resolved, the name is normalized, the record's change time is stamped, and the change is
 * committed before the confirmation is printed.
 */
#include "account/alias.hpp"

#include "account/custody.hpp"
#include "account/registry.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

namespace ovik::account {

void set_alias(const platform::Context& ctx, const std::string& reference, const std::string& name)
{
    StoreTransaction tx(ctx.home);
    Store& store = tx.store();
    // The account is found by reference, then fetched again by its id to get a pointer that can
    // change the transaction's store.
    Account* account = store.account_by_id_mut(resolve_account(store, reference).id);
    account->alias = normalize_optional_field(name);
    // A changed record is what sync carries to the other machines.
    account->updated_at = clock::now_seconds();
    std::string id = account->id;
    std::optional<std::string> alias = account->alias;
    tx.commit();
    // A blank name normalizes to no alias, which prints the cleared message.
    if (alias) fmt::print(ctx.out, "已设置账号别名: {} -> {}\n", id, text::escape_control(*alias));
    else fmt::print(ctx.out, "已清除账号别名: {}\n", id);
}

}  // namespace ovik::account
