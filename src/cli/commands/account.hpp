// The `account` set: list, current, show, alias, remove, add-api-key. list, remove and
// add-api-key share their records with the top-level commands (accounts.hpp).
#pragma once

#include "cli/commands/record.hpp"

namespace ovik::cli {

// `account current`
struct CurrentAccount {
    bool json = false, show_secrets = false;
    bool operator==(const CurrentAccount&) const = default;
};
// `account show`
struct ShowAccount {
    std::string account;
    bool json = false, show_secrets = false;
    bool operator==(const ShowAccount&) const = default;
};

// `account alias`
struct AccountAlias {
    std::string account, name;
    bool operator==(const AccountAlias&) const = default;
};

void add_account(Tree& tree);

void handle(const CurrentAccount& c, const platform::Context& ctx);
void handle(const ShowAccount& c, const platform::Context& ctx);
void handle(const AccountAlias& c, const platform::Context& ctx);

}  // namespace ovik::cli
