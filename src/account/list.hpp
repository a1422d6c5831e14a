// `list` and `account list`: the account table after bringing cached quota up to date.
#pragma once

#include "account/listing.hpp"
#include "platform/context.hpp"

namespace ovik::account {

void list_accounts(const platform::Context& ctx, Format format, bool force, ColorChoice color = ColorChoice::Auto);

}  // namespace ovik::account
