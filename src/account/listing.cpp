#include "account/listing.hpp"

#include "util/not_ready.hpp"

namespace ovik::account {

void show_accounts(bool) { not_ready("show"); }
void show_account(const std::string&, bool) { not_ready("account show"); }
void current_account(bool) { not_ready("account current"); }
void print_accounts(const Store&, bool) { not_ready("show"); }
std::string format_quota(const Account&) { not_ready("show"); }

}  // namespace ovik::account
