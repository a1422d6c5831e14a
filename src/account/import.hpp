// `import`, `import auth`: save the account a Codex auth.json holds.
#pragma once

#include "account/registry.hpp"
#include "platform/context.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace ovik::account {

void import_auth(const platform::Context& ctx, const std::optional<std::filesystem::path>& file,
                 const std::optional<std::filesystem::path>& codex_home, bool switch_to);

}  // namespace ovik::account
