// `remove`, `account remove`: forget a saved account (and unbind homes bound to it).
#pragma once

#include "account/registry.hpp"
#include "platform/context.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace ovik::account {

void remove_account(const platform::Context& ctx, const std::string& reference);

}  // namespace ovik::account
