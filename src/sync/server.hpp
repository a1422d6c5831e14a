// The sync server: users, bearer tokens and one revisioned account document
// per user, kept in a data directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ovik::sync {

// `server run`.
void run_server(const std::string& bind, const std::optional<std::filesystem::path>& data_dir);
// `server user add`.
void add_user(const std::string& username, const std::string& password,
              const std::optional<std::filesystem::path>& data_dir);

}  // namespace ovik::sync
