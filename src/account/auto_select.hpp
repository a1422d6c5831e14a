// `switch` without an account (or with --auto): refresh quota, rank the
// accounts, switch to the best one.
#pragma once

#include "account/switching.hpp"

namespace ovik::account {

void switch_auto(const SwitchArgs& args);

}  // namespace ovik::account
