// `show`, `account show`, `account current`: the saved accounts as stored.
#pragma once

#include "account/listing.hpp"
#include "platform/context.hpp"

#include <string>

namespace ovik::account {

// `show` (cached figures).
void show_accounts(const platform::Context& ctx, Format format);
// `account show`, `account current`.
void show_account(const platform::Context& ctx, const std::string& reference, Format format);
void current_account(const platform::Context& ctx, Format format);

}  // namespace ovik::account
