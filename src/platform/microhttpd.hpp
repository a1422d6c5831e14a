// GNU libmicrohttpd, opened at its first use (src/platform/lazy_microhttpd.cpp).
// Code that serves HTTP includes <microhttpd.h> and calls the MHD_ functions
// defined there; this tells why they would fail.
#pragma once

#include <optional>
#include <string>

namespace ovik::platform {

// Opens the library now; nothing when it is usable, else why it is not
// ("libmicrohttpd.so.12: cannot open shared object file ...").
std::optional<std::string> microhttpd_load_error();

}  // namespace ovik::platform
