// `show`, `account show` and `account current`: saved accounts as stored, without refreshing quota.
#include "account/show.hpp"

#include "account/listing.hpp"
#include "account/registry.hpp"
#include "util/error.hpp"

#include <fmt/format.h>

namespace ovik::account {

void show_accounts(const platform::Context& ctx, Format format)
{
    print_accounts(Store::load(ctx.home), format, ctx.out, look_for(ctx, ColorChoice::Auto));
}

void show_account(const platform::Context& ctx, const std::string& reference, Format format)
{
    Store store = Store::load(ctx.home);
    print_record(ctx.out, resolve_account(store, reference), format);
}

void current_account(const platform::Context& ctx, Format format)
{
    Store store = Store::load(ctx.home);
    if (!store.meta.current_account_id) {
        fmt::print(ctx.out, "当前未设置账号。\n");
        return;
    }
    const std::string& id = *store.meta.current_account_id;
    const Account* account = store.find_account(id);
    if (!account) fail("current_account_id 指向不存在的账号: {}", id);
    print_record(ctx.out, *account, format);
}

}  // namespace ovik::account
