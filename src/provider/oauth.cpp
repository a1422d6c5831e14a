#include "provider/oauth.hpp"

#include "util/not_ready.hpp"

namespace ovik::provider {

void login_oauth(uint16_t, bool, bool) { not_ready("login"); }

}  // namespace ovik::provider
