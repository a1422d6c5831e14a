// The status line text of an HTTP reply as error messages show it.
#pragma once

#include <string>

namespace ovik::http {

// "401 Unauthorized"; a code without a standard reason: "599 <unknown status code>".
std::string status_text(long status);

}  // namespace ovik::http
