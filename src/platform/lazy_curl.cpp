// libcurl, loaded on first use. The program does not link libcurl: this file
// defines the curl functions the program calls and forwards them to the library
// opened with dlopen. Loading libcurl pulls in some thirty libraries (TLS, LDAP,
// Kerberos, ...) whose set-up costs several milliseconds, which every command
// that sends no request (show, switch to a fresh account, run, sessions) would
// otherwise pay at start. A curl function not defined here fails the link: add
// a forwarder below.
#define CURL_DISABLE_TYPECHECK
#include "platform/dl_symbol.hpp"

#include <curl/curl.h>

#include <cstdarg>

namespace {

struct Curl {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_url_strerror) url_strerror = nullptr;
    decltype(&::curl_free) free = nullptr;
    bool loaded = false;
};

using ovik::platform::bind_symbol;

// The library's functions; all unset (`loaded` false) when it cannot be opened.
const Curl& curl()
{
    static const Curl api = [] {
        Curl c;
        void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return c;
        bool ok = bind_symbol(lib, c.global_init, "curl_global_init") &&
                  bind_symbol(lib, c.easy_init, "curl_easy_init") &&
                  bind_symbol(lib, c.easy_cleanup, "curl_easy_cleanup") &&
                  bind_symbol(lib, c.easy_reset, "curl_easy_reset") &&
                  bind_symbol(lib, c.easy_setopt, "curl_easy_setopt") &&
                  bind_symbol(lib, c.easy_perform, "curl_easy_perform") &&
                  bind_symbol(lib, c.easy_getinfo, "curl_easy_getinfo") &&
                  bind_symbol(lib, c.easy_strerror, "curl_easy_strerror") &&
                  bind_symbol(lib, c.slist_append, "curl_slist_append") &&
                  bind_symbol(lib, c.slist_free_all, "curl_slist_free_all") && bind_symbol(lib, c.url, "curl_url") &&
                  bind_symbol(lib, c.url_cleanup, "curl_url_cleanup") && bind_symbol(lib, c.url_set, "curl_url_set") &&
                  bind_symbol(lib, c.url_get, "curl_url_get") &&
                  bind_symbol(lib, c.url_strerror, "curl_url_strerror") && bind_symbol(lib, c.free, "curl_free");
        if (!ok) return Curl{};
        c.loaded = true;
        return c;
    }();
    return api;
}

}  // namespace

// Without the library every call fails the way libcurl reports failure, so
// callers turn it into their usual errors ("创建 HTTP client 失败", ...).
extern "C" {

CURLcode curl_global_init(long flags)
{
    return curl().loaded ? curl().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void)
{
    return curl().loaded ? curl().easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* handle)
{
    if (handle) curl().easy_cleanup(handle);
}

void curl_easy_reset(CURL* handle)
{
    if (handle) curl().easy_reset(handle);
}

// The value's type follows from the option's number range, as in libcurl itself.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...)
{
    if (!handle) return CURLE_BAD_FUNCTION_ARGUMENT;
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT) rc = curl().easy_setopt(handle, option, va_arg(ap, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT) rc = curl().easy_setopt(handle, option, va_arg(ap, void*));
    else if (option < CURLOPTTYPE_OFF_T) rc = curl().easy_setopt(handle, option, va_arg(ap, void (*)(void)));
    else if (option < CURLOPTTYPE_BLOB) rc = curl().easy_setopt(handle, option, va_arg(ap, curl_off_t));
    else rc = curl().easy_setopt(handle, option, va_arg(ap, void*));
    va_end(ap);
    return rc;
}

CURLcode curl_easy_perform(CURL* handle)
{
    return handle ? curl().easy_perform(handle) : CURLE_BAD_FUNCTION_ARGUMENT;
}

// Every CURLINFO takes a pointer to where the value goes.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...)
{
    if (!handle) return CURLE_BAD_FUNCTION_ARGUMENT;
    va_list ap;
    va_start(ap, info);
    CURLcode rc = curl().easy_getinfo(handle, info, va_arg(ap, void*));
    va_end(ap);
    return rc;
}

const char* curl_easy_strerror(CURLcode code)
{
    return curl().loaded ? curl().easy_strerror(code) : "libcurl.so.4 could not be loaded";
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data)
{
    return curl().loaded ? curl().slist_append(list, data) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list)
{
    if (list) curl().slist_free_all(list);
}

CURLU* curl_url(void)
{
    return curl().loaded ? curl().url() : nullptr;
}

void curl_url_cleanup(CURLU* handle)
{
    if (handle) curl().url_cleanup(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags)
{
    return handle ? curl().url_set(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags)
{
    return handle ? curl().url_get(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

const char* curl_url_strerror(CURLUcode code)
{
    return curl().loaded ? curl().url_strerror(code) : "libcurl.so.4 could not be loaded";
}

void curl_free(void* p)
{
    if (p) curl().free(p);
}

}  // extern "C"
