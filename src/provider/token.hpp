// Refreshing an OAuth account's access token with its refresh token. Changes
// the in-memory store only; callers save. A failed exchange keeps the tokens,
// marks the account `requires_reauth` and clears its plan, ids and quota; a
// refusal by the provider also notes its time, and within
// kRejectedRefreshQuietSeconds of it the token is not sent again.
#pragma once

#include "store/store.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace ovik::provider {

// An access token expiring within this many seconds is refreshed before use.
inline constexpr int64_t kRefreshMarginSeconds = 300;
// A refresh token the provider refused is not sent again for this long: the
// processes that waited for the store meanwhile fail at once instead.
inline constexpr int64_t kRejectedRefreshQuietSeconds = 60;

// The provider answered the refresh with a refusal (a 4xx status).
class RefreshRejected : public Error {
public:
    using Error::Error;
};

// Refreshes when the access token expires within 300 seconds (or cannot be
// decoded); returns whether it did. API-key accounts: false, no request.
bool refresh_account_if_needed(Store& store, std::string_view account);
// Refreshes unconditionally (after the usage endpoint rejected the token).
void refresh_account(Store& store, std::string_view account);
// The HTTP exchange alone; a reply without id_token or refresh_token keeps the given ones.
Tokens refresh_access_token(const std::string& refresh_token, const std::string& id_token);

}  // namespace ovik::provider
