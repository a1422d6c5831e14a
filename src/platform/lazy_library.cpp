/*
 * Opens a shared library and binds its functions by name, turning a dlopen or dlsym failure into
 * dlerror()'s text, or into the soname or function name when dlerror() has none.
 */
#include "platform/lazy_library.hpp"

#include <dlfcn.h>

namespace ovik::platform {

namespace {

std::string last_dl_error(const char* fallback)
{
    const char* why = dlerror();
    return why ? why : fallback;
}

}  // namespace

void* SymbolBinder::find(const char* name)
{
    if (!error_.empty()) return nullptr;
    dlerror();  // a null function is told from a missing one by dlerror()
    void* fn = dlsym(lib_, name);
    if (!fn) error_ = last_dl_error(name);
    return fn;
}

std::optional<std::string> open_library(const char* soname, const std::function<void(SymbolBinder&)>& bind)
{
    // RTLD_NOW resolves the library's own symbols here, not at some later call.
    void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return last_dl_error(soname);
    SymbolBinder binder(lib);
    bind(binder);
    if (binder.error().empty()) return std::nullopt;
    return binder.error();
}

}  // namespace ovik::platform
