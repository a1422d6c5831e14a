#include "account/registry.hpp"

#include "util/not_ready.hpp"

namespace ovik::account {

void add_api_key(const std::string&, const std::optional<std::string>&, const ApiKeyOptions&, bool)
{
    not_ready("login --api");
}

void import_auth(const std::optional<std::filesystem::path>&, const std::optional<std::filesystem::path>&, bool)
{
    not_ready("import");
}

void remove_account(const std::string&)
{
    not_ready("remove");
}

Account upsert_oauth_tokens(const Tokens&, const std::optional<std::string>&, bool)
{
    not_ready("login");
}

Account oauth_account(const Tokens&, const std::optional<std::string>&)
{
    not_ready("login");
}

std::string find_unique_account_id(const Store&, std::string_view)
{
    not_ready("switch");
}

}  // namespace ovik::account
