// The browser login (OAuth authorization code with PKCE) over a loopback
// callback on 127.0.0.1, or a pasted callback URL in manual mode.
#pragma once

#include <cstdint>

namespace ovik::provider {

// `login`, `login oauth`.
void login_oauth(uint16_t port, bool manual, bool switch_to);

}  // namespace ovik::provider
