// Binding one function of a library opened with dlopen, for the libraries
// loaded at their first use.
#pragma once

#include <dlfcn.h>

namespace ovik::platform {

// Sets `slot` to the library's function `name`; false when it has none.
template <typename F>
bool bind_symbol(void* lib, F& slot, const char* name)
{
    slot = reinterpret_cast<F>(dlsym(lib, name));
    return slot != nullptr;
}

}  // namespace ovik::platform
