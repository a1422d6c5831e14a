/*
 * Imports a Codex login as a saved account. import_auth reads either an explicit auth.json or the
 * target home's credentials, wherever its config.toml keeps them, builds an API-key or OAuth
 * account from it and saves it through save_account inside one StoreTransaction. That transaction
 * lists the target home as an extra home, so tokens rotated there are synced before the new
 * account is saved.
 */
#include "account/import.hpp"

#include "account/custody.hpp"
#include "codex/auth_file.hpp"
#include "codex/credentials.hpp"
#include "store/paths.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace ovik::account {

namespace {

// The home's login wherever its config.toml keeps it.
codex::CodexAuthFile read_home_login(const fs::path& home)
{
    std::optional<codex::HomeCredentials> credentials = codex::read_home_credentials(home);
    // No credentials found: with file storage the auth.json read reports the problem, otherwise
    // the keyring setting is checked for reachability and the failure names the setting and
    // keyring account.
    if (!credentials) {
        codex::CredentialSetting setting = codex::read_credential_setting(home);
        if (setting.store == codex::CredentialStore::File)
            return codex::read_auth_file(auth_path(home));  // names the missing file as before
        codex::require_reachable(home, setting);
        fail("{} 中没有 Codex 登录 (cli_auth_credentials_store = \"{}\"，钥匙环账号 {})", path_to_string(home),
             setting.name, codex::keyring_account(home));
    }
    return codex::parse_home_credentials(*credentials);
}

}  // namespace

void import_auth(const platform::Context& ctx, const std::optional<fs::path>& file,
                 const std::optional<fs::path>& target, bool switch_to)
{
    const fs::path& store_home = ctx.home;
    // Without --codex-home the store folder itself is the home the login is taken from.
    fs::path target_home = target ? codex_home(target, ctx.env) : store_home;
    StoreTransaction tx(store_home, {target_home});
    // An explicit file takes precedence over the home's credentials.
    codex::CodexAuthFile auth = file ? codex::read_auth_file(*file) : read_home_login(target_home);

    Account account;
    // API-key mode is checked first, so a file with both a key and tokens becomes an API-key
    // account.
    if (codex::is_api_key_mode(auth)) {
        auto key = codex::extract_api_key(auth);
        if (!key) fail("auth.json 缺少 OPENAI_API_KEY");
        account = api_key_account(*key, codex::api_base_url(auth), ApiKeyOptions{});
    } else if (auth.tokens) {
        account = oauth_account(codex::auth_tokens_to_store(*auth.tokens), auth.tokens->account_id);
    } else {
        fail("auth.json 缺少 tokens 或 OPENAI_API_KEY");
    }

    // Copied before the account is moved into save_account, for the message below.
    std::string email = account.email, id = account.id;
    save_account(tx, target_home, std::move(account), switch_to);
    // The email comes from the imported file, so control characters are escaped before printing.
    fmt::print(ctx.out, "已导入账号: {} ({})\n", text::escape_control(email), id);
}

}  // namespace ovik::account
