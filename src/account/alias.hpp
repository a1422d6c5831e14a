// `account alias`: give any saved account (OAuth or API key) a short name to
// refer to it by, or take it away.
#pragma once

#include "platform/context.hpp"

#include <string>

namespace ovik::account {

// The name is trimmed like the alias of `login api`; a blank one removes the
// alias. Prints "已设置账号别名: {id} -> {alias}" or "已清除账号别名: {id}".
void set_alias(const platform::Context& ctx, const std::string& reference, const std::string& name);

}  // namespace ovik::account
