// Putting a saved account into a Codex home: fresh token, auth.json,
// config.toml, last use and current account, then one save of the store.
#pragma once

#include "store/store.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovik::account {

// The arguments of `switch`.
struct SwitchArgs {
    std::optional<std::string> account;
    bool auto_select = false;
    std::optional<std::filesystem::path> codex_home;
    bool apply_fingerprint = false;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> name;
};

// `switch ACCOUNT`.
void switch_account(const SwitchArgs& args);

// The common final step of both switch paths; saves `store` to `store_home`.
void switch_account_id(Store& store, const std::filesystem::path& store_home,
                       const std::filesystem::path& target_home, const std::string& id);

// Writes an account into a home for `run` and `ping` without making it the
// current one; returns its e-mail.
std::string prepare_account_in_home(const std::filesystem::path& target_home, std::string_view reference);

}  // namespace ovik::account
