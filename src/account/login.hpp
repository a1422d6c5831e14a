// The browser login: nothing is written before the token exchange has succeeded;
// the account is then saved through the registry.
#pragma once

#include "platform/context.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace ovik::account {

// `login`, `login oauth`; `alias` as `account alias` takes it (a login without
// one keeps the account's alias).
void login_oauth(const platform::Context& ctx, uint16_t port, bool manual, bool switch_to,
                 const std::optional<std::string>& alias = {});

}  // namespace ovik::account
