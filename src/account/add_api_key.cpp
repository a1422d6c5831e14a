/*
 * Builds an API-key account record from the key, the optional base URL and the options, then saves
 * it inside a store transaction, switching to it when asked. Finally prints the account's escaped
 * email and its id.
 */
#include "account/add_api_key.hpp"

#include "account/custody.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace ovik::account {

void add_api_key(const platform::Context& ctx, const std::string& key, const std::optional<std::string>& base_url,
                 const ApiKeyOptions& options, bool switch_to)
{
    const fs::path& home = ctx.home;
    Account account = api_key_account(key, base_url, options);
    // Email and id are copied out first because the record is moved into save_account below.
    std::string email = account.email, id = account.id;
    StoreTransaction tx(home);
    save_account(tx, home, std::move(account), switch_to);
    fmt::print(ctx.out, "已保存 API Key 账号: {} ({})\n", text::escape_control(email), id);
}

}  // namespace ovik::account
