// `quota`: fetch and print quota now.
#pragma once

#include "platform/context.hpp"

#include <string>
#include <vector>

namespace ovik::account {

// `quota`.
void quota_command(const platform::Context& ctx, const std::vector<std::string>& accounts, bool json);

}  // namespace ovik::account
