// For commands whose implementation has not landed yet: a plain failure, never a fake success.
#pragma once

#include "util/error.hpp"

namespace ovik {

[[noreturn]] inline void not_ready(const char* command)
{
    fail("命令尚不可用: {}", command);
}

}  // namespace ovik
