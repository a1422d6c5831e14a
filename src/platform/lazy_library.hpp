// Shared libraries opened at their first use instead of linked: loading
// libcurl, SQLite or libmicrohttpd with their dependencies would slow the start
// of every command, also of those a shell prompt or TAB runs. Each
// lazy_<library>.cpp describes its library as an `Api` (its soname and the
// functions it binds) and defines the C functions the program calls,
// forwarding them to the ones bound here; a function not defined there fails
// the link.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace ovik::platform {

// Looks up the functions of one opened library; after the first one missing,
// it looks up no more.
class SymbolBinder {
public:
    explicit SymbolBinder(void* lib) : lib_(lib) {}

    // Sets `slot` to the library's function `name` (null when missing).
    template <typename F>
    void operator()(F& slot, const char* name)
    {
        slot = reinterpret_cast<F>(find(name));
    }
    // Empty while every function was found, else dlerror()'s text.
    const std::string& error() const { return error_; }

private:
    void* find(const char* name);

    void* lib_;
    std::string error_;
};

// The members of an `Api`: for each C function `FUNCTIONS` lists (an X-macro
// list of names), a pointer of the same name, and bind(), which looks them up.
#define OVIK_LAZY_SLOT(name) decltype(&::name) name = nullptr;
#define OVIK_LAZY_BIND(name) bind(name, #name);
#define OVIK_LAZY_FUNCTIONS(FUNCTIONS)              \
    FUNCTIONS(OVIK_LAZY_SLOT)                       \
    void bind(::ovik::platform::SymbolBinder& bind) \
    {                                               \
        FUNCTIONS(OVIK_LAZY_BIND)                   \
    }

// Opens `soname` and looks up its functions with `bind`. Nothing when all were
// found, else dlerror()'s text (of the open or of the first missing function).
std::optional<std::string> open_library(const char* soname, const std::function<void(SymbolBinder&)>& bind);

template <typename Api>
struct LazyLibrary {
    Api fn{};  // every function null unless loaded
    std::optional<std::string> error;  // nothing once loaded, else dlerror()'s text
    // "<soname> could not be loaded" over `error`: what a forwarder reports
    // where the library would have described a failure.
    std::string failure;
    bool loaded() const { return !error; }
};

// The library `Api` describes (Api::kSoname, Api::bind(SymbolBinder&)),
// opened at the first call, once per process, safely from any thread.
template <typename Api>
const LazyLibrary<Api>& lazy_library()
{
    static const LazyLibrary<Api> lib = [] {
        LazyLibrary<Api> l;
        l.error = open_library(Api::kSoname, [&](SymbolBinder& bind) { l.fn.bind(bind); });
        if (!l.loaded()) {
            l.fn = Api{};
            l.failure = std::string(Api::kSoname) + " could not be loaded\n" + *l.error;
        }
        return l;
    }();
    return lib;
}

}  // namespace ovik::platform
