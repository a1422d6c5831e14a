// Why a library opened at its first use (platform/lazy_library.hpp) cannot be
// used. Code calls the library's own functions; where they would only fail
// without saying why, it asks here. Each call opens the library now.
#pragma once

#include <optional>
#include <string>

namespace ovik::platform {

// Nothing when the library is usable, else dlerror()'s text
// ("libcurl.so.4: cannot open shared object file: ...").
std::optional<std::string> curl_load_error();
std::optional<std::string> microhttpd_load_error();
std::optional<std::string> libpq_load_error();
// Also initializes libsodium once loaded.
std::optional<std::string> sodium_load_error();

}  // namespace ovik::platform
