// The browser login: nothing is written before the token exchange has succeeded;
// the account is then saved through the registry.
#pragma once

#include "platform/context.hpp"

#include <cstdint>

namespace ovik::account {

// `login`, `login oauth`.
void login_oauth(const platform::Context& ctx, uint16_t port, bool manual, bool switch_to);

}  // namespace ovik::account
