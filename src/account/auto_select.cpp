#include "account/auto_select.hpp"

#include "util/not_ready.hpp"

namespace ovik::account {

void switch_auto(const SwitchArgs&) { not_ready("switch --auto"); }

}  // namespace ovik::account
