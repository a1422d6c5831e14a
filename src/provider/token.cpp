#include "provider/token.hpp"

#include "util/not_ready.hpp"

namespace ovik::provider {

bool refresh_account_if_needed(Store&, std::string_view) { not_ready("token refresh"); }
void refresh_account(Store&, std::string_view) { not_ready("token refresh"); }
Tokens refresh_access_token(const std::string&, const std::string&) { not_ready("token refresh"); }

}  // namespace ovik::provider
