// Refreshing an OAuth account's access token with its refresh token. Changes
// the in-memory store only; callers save.
#pragma once

#include "store/store.hpp"

#include <string>
#include <string_view>

namespace ovik::provider {

// Refreshes when the access token expires within 300 seconds; returns whether it did.
bool refresh_account_if_needed(Store& store, std::string_view account);
// Refreshes unconditionally (after the usage endpoint rejected the token).
void refresh_account(Store& store, std::string_view account);
// The HTTP exchange alone.
Tokens refresh_access_token(const std::string& refresh_token, const std::string& id_token);

}  // namespace ovik::provider
