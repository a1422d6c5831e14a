// `switch --pick`: the accounts with their quota bars on the terminal, the
// current one marked; arrow keys move, typed text filters on alias, e-mail and
// id, Enter switches to the chosen account, Esc (or Ctrl-C) cancels with
// nothing changed.
#pragma once

#include "account/switch.hpp"
#include "platform/context.hpp"

namespace ovik::account {

// The accounts among `rows` whose alias, e-mail or id holds `filter` (ASCII case ignored).
std::vector<const Account*> filter_accounts(const std::vector<const Account*>& rows, const std::string& filter);

// Whether bare `switch` opens the picker: the store's meta asks for it and
// both standard input and output are a terminal.
bool wants_picker(const platform::Context& ctx);

// `switch --pick`.
void switch_pick(const platform::Context& ctx, const SwitchArgs& args);

}  // namespace ovik::account
