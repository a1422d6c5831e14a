// libcurl, opened at its first use (platform/lazy_library.hpp): it pulls in
// some thirty libraries (TLS, LDAP, Kerberos, ...) whose set-up costs several
// milliseconds, which every command that sends no request (show, switch to a
// fresh account, run, sessions) would otherwise pay at start. The curl
// functions the program calls are defined here and forwarded to the library's.
#define CURL_DISABLE_TYPECHECK
#include "platform/lazy_library.hpp"
#include "platform/libraries.hpp"

#include <curl/curl.h>

#include <cstdarg>

namespace {

#define OVIK_CURL_FUNCTIONS(X)                                                                             \
    X(curl_global_init)                                                                                    \
    X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_reset) X(curl_easy_setopt) X(curl_easy_perform)     \
        X(curl_easy_getinfo) X(curl_easy_strerror) X(curl_slist_append) X(curl_slist_free_all) X(curl_url) \
            X(curl_url_cleanup) X(curl_url_set) X(curl_url_get) X(curl_url_strerror) X(curl_free)

struct Curl {
    static constexpr const char* kSoname = "libcurl.so.4";
    OVIK_LAZY_FUNCTIONS(OVIK_CURL_FUNCTIONS)
};

constexpr auto& curl = ovik::platform::lazy_library<Curl>;

}  // namespace

namespace ovik::platform {

std::optional<std::string> curl_load_error()
{
    return curl().error;
}

}  // namespace ovik::platform

// Without the library every call fails the way libcurl reports failure, so
// callers turn it into their usual errors ("创建 HTTP client 失败", ...).
extern "C" {

CURLcode curl_global_init(long flags)
{
    return curl().loaded() ? curl().fn.curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void)
{
    return curl().loaded() ? curl().fn.curl_easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* handle)
{
    if (handle) curl().fn.curl_easy_cleanup(handle);
}

void curl_easy_reset(CURL* handle)
{
    if (handle) curl().fn.curl_easy_reset(handle);
}

// The value's type follows from the option's number range, as in libcurl itself.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...)
{
    if (!handle) return CURLE_BAD_FUNCTION_ARGUMENT;
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT) rc = curl().fn.curl_easy_setopt(handle, option, va_arg(ap, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT) rc = curl().fn.curl_easy_setopt(handle, option, va_arg(ap, void*));
    else if (option < CURLOPTTYPE_OFF_T) rc = curl().fn.curl_easy_setopt(handle, option, va_arg(ap, void (*)(void)));
    else if (option < CURLOPTTYPE_BLOB) rc = curl().fn.curl_easy_setopt(handle, option, va_arg(ap, curl_off_t));
    else rc = curl().fn.curl_easy_setopt(handle, option, va_arg(ap, void*));
    va_end(ap);
    return rc;
}

CURLcode curl_easy_perform(CURL* handle)
{
    return handle ? curl().fn.curl_easy_perform(handle) : CURLE_BAD_FUNCTION_ARGUMENT;
}

// Every CURLINFO takes a pointer to where the value goes.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...)
{
    if (!handle) return CURLE_BAD_FUNCTION_ARGUMENT;
    va_list ap;
    va_start(ap, info);
    CURLcode rc = curl().fn.curl_easy_getinfo(handle, info, va_arg(ap, void*));
    va_end(ap);
    return rc;
}

const char* curl_easy_strerror(CURLcode code)
{
    return curl().loaded() ? curl().fn.curl_easy_strerror(code) : curl().failure.c_str();
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data)
{
    return curl().loaded() ? curl().fn.curl_slist_append(list, data) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list)
{
    if (list) curl().fn.curl_slist_free_all(list);
}

CURLU* curl_url(void)
{
    return curl().loaded() ? curl().fn.curl_url() : nullptr;
}

void curl_url_cleanup(CURLU* handle)
{
    if (handle) curl().fn.curl_url_cleanup(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags)
{
    return handle ? curl().fn.curl_url_set(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags)
{
    return handle ? curl().fn.curl_url_get(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

const char* curl_url_strerror(CURLUcode code)
{
    return curl().loaded() ? curl().fn.curl_url_strerror(code) : curl().failure.c_str();
}

void curl_free(void* p)
{
    if (p) curl().fn.curl_free(p);
}

}  // extern "C"
