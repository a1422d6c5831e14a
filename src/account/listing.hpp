// Printing saved accounts: the bordered table, the JSON array, one account
// field by field, and the short quota texts other commands reuse.
#pragma once

#include "store/store.hpp"

#include <string>

namespace ovik::account {

// `list`, `account list` (refreshes quota first) and `show` (cached figures).
void list_accounts(bool json, bool force);
void show_accounts(bool json);
// `account show`, `account current`.
void show_account(const std::string& reference, bool json);
void current_account(bool json);

// The table or the JSON array of every saved account.
void print_accounts(const Store& store, bool json);
// "5h=N%, weekly=M%", or "-" without cached quota.
std::string format_quota(const Account& account);

}  // namespace ovik::account
