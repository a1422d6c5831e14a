// `list` and `account list`: the account table after bringing cached quota up to date.
#pragma once

#include "platform/context.hpp"

namespace ovik::account {

void list_accounts(const platform::Context& ctx, bool json, bool force);

}  // namespace ovik::account
