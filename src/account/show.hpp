// `show`, `account show`, `account current`: the saved accounts as stored.
#pragma once

#include "platform/context.hpp"

#include <string>

namespace ovik::account {

// `show` (cached figures).
void show_accounts(const platform::Context& ctx, bool json);
// `account show`, `account current`.
void show_account(const platform::Context& ctx, const std::string& reference, bool json);
void current_account(const platform::Context& ctx, bool json);

}  // namespace ovik::account
