// The OAuth account the config.toml tests switch to, with optional model settings.
#pragma once

#include "store/records.hpp"

#include <optional>
#include <string>
#include <utility>

namespace ovik::test {

inline Account oauth_with_model(std::optional<std::string> model = std::nullopt,
                                std::optional<std::string> effort = std::nullopt)
{
    Account a;
    a.id = "oauth_1111222233334444";
    a.auth_mode = AuthMode::OAuth;
    a.model = std::move(model);
    a.reasoning_effort = std::move(effort);
    return a;
}

}  // namespace ovik::test
