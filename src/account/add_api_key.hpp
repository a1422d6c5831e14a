// `login --api`, `login api`, `account add-api-key`: save an API-key account.
#pragma once

#include "account/registry.hpp"
#include "platform/context.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace ovik::account {

void add_api_key(const platform::Context& ctx, const std::string& key, const std::optional<std::string>& base_url,
                 const ApiKeyOptions& options, bool switch_to);

}  // namespace ovik::account
