/*
 * Three of switching.hpp's functions are defined here with bodies that only call not_ready with
 * the command name, "switch" or "run".
 */
#include "account/switching.hpp"

#include "util/not_ready.hpp"

namespace ovik::account {

void switch_account(const SwitchArgs&) { not_ready("switch"); }
void switch_account_id(Store&, const std::filesystem::path&, const std::filesystem::path&, const std::string&) { not_ready("switch"); }
std::string prepare_account_in_home(const std::filesystem::path&, std::string_view) { not_ready("run"); }

}  // namespace ovik::account
