// Managed Codex homes: named folders recorded in the store, optionally bound
// to an account that `run --home` prepares there.
#pragma once

#include "platform/context.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace ovik::account {

void list_homes(const platform::Context& ctx, bool json);
void create_home(const platform::Context& ctx, const std::string& name, const std::filesystem::path& path,
                 const std::optional<std::string>& account);
void bind_home(const platform::Context& ctx, const std::string& name, const std::string& account);
void home_path(const platform::Context& ctx, const std::string& name);
void remove_home(const platform::Context& ctx, const std::string& name);

// The folder (tilde-expanded) of the home `name` in the store of `store_home`, and its bound account id.
std::pair<std::filesystem::path, std::optional<std::string>> resolve_home_for_run(
    const std::filesystem::path& store_home, const std::string& name);

}  // namespace ovik::account
