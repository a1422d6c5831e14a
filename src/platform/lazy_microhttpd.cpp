// libmicrohttpd, loaded on first use, as libcurl is (see lazy_curl.cpp): only
// `server run` serves HTTP, and the library pulls in GnuTLS and its
// dependencies, whose loading every other command would otherwise pay at start.
// The MHD_ functions the program calls are defined here and forwarded to the
// library opened with dlopen; one not defined here fails the link.
#include "platform/dl_symbol.hpp"
#include "platform/microhttpd.hpp"

#include <microhttpd.h>

#include <cstdarg>

namespace {

struct Mhd {
    decltype(&::MHD_start_daemon_va) start_daemon_va = nullptr;
    decltype(&::MHD_stop_daemon) stop_daemon = nullptr;
    decltype(&::MHD_lookup_connection_value) lookup_connection_value = nullptr;
    decltype(&::MHD_lookup_connection_value_n) lookup_connection_value_n = nullptr;
    decltype(&::MHD_get_connection_values_n) get_connection_values_n = nullptr;
    decltype(&::MHD_get_connection_info) get_connection_info = nullptr;
    decltype(&::MHD_create_response_from_buffer_with_free_callback_cls) create_response_from_buffer = nullptr;
    decltype(&::MHD_add_response_header) add_response_header = nullptr;
    decltype(&::MHD_queue_response) queue_response = nullptr;
    decltype(&::MHD_destroy_response) destroy_response = nullptr;
    std::string error;  // empty once loaded
};

using ovik::platform::bind_symbol;

const Mhd& mhd()
{
    static const Mhd api = [] {
        Mhd m;
        void* lib = dlopen("libmicrohttpd.so.12", RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* why = dlerror();
            m.error = why ? why : "libmicrohttpd.so.12 could not be loaded";
            return m;
        }
        bool ok = bind_symbol(lib, m.start_daemon_va, "MHD_start_daemon_va") &&
                  bind_symbol(lib, m.stop_daemon, "MHD_stop_daemon") &&
                  bind_symbol(lib, m.lookup_connection_value, "MHD_lookup_connection_value") &&
                  bind_symbol(lib, m.lookup_connection_value_n, "MHD_lookup_connection_value_n") &&
                  bind_symbol(lib, m.get_connection_values_n, "MHD_get_connection_values_n") &&
                  bind_symbol(lib, m.get_connection_info, "MHD_get_connection_info") &&
                  bind_symbol(lib, m.create_response_from_buffer,
                              "MHD_create_response_from_buffer_with_free_callback_cls") &&
                  bind_symbol(lib, m.add_response_header, "MHD_add_response_header") &&
                  bind_symbol(lib, m.queue_response, "MHD_queue_response") &&
                  bind_symbol(lib, m.destroy_response, "MHD_destroy_response");
        if (!ok) {
            Mhd missing;
            missing.error = "libmicrohttpd.so.12 lacks a function this program needs";
            return missing;
        }
        return m;
    }();
    return api;
}

bool loaded()
{
    return mhd().error.empty();
}

}  // namespace

namespace ovik::platform {

std::optional<std::string> microhttpd_load_error()
{
    if (loaded()) return std::nullopt;
    return mhd().error;
}

}  // namespace ovik::platform

// Without the library every call fails the way libmicrohttpd reports failure.
extern "C" {

struct MHD_Daemon* MHD_start_daemon(unsigned int flags, uint16_t port, MHD_AcceptPolicyCallback apc, void* apc_cls,
                                    MHD_AccessHandlerCallback dh, void* dh_cls, ...)
{
    if (!loaded()) return nullptr;
    va_list ap;
    va_start(ap, dh_cls);
    struct MHD_Daemon* daemon = mhd().start_daemon_va(flags, port, apc, apc_cls, dh, dh_cls, ap);
    va_end(ap);
    return daemon;
}

void MHD_stop_daemon(struct MHD_Daemon* daemon)
{
    if (daemon) mhd().stop_daemon(daemon);
}

const char* MHD_lookup_connection_value(struct MHD_Connection* connection, enum MHD_ValueKind kind, const char* key)
{
    return loaded() ? mhd().lookup_connection_value(connection, kind, key) : nullptr;
}

enum MHD_Result MHD_lookup_connection_value_n(struct MHD_Connection* connection, enum MHD_ValueKind kind,
                                              const char* key, size_t key_size, const char** value_ptr,
                                              size_t* value_size_ptr)
{
    if (!loaded()) return MHD_NO;
    return mhd().lookup_connection_value_n(connection, kind, key, key_size, value_ptr, value_size_ptr);
}

int MHD_get_connection_values_n(struct MHD_Connection* connection, enum MHD_ValueKind kind,
                                MHD_KeyValueIteratorN iterator, void* iterator_cls)
{
    return loaded() ? mhd().get_connection_values_n(connection, kind, iterator, iterator_cls) : -1;
}

// The kinds this program asks for take no further argument.
const union MHD_ConnectionInfo* MHD_get_connection_info(struct MHD_Connection* connection,
                                                        enum MHD_ConnectionInfoType info_type, ...)
{
    return loaded() ? mhd().get_connection_info(connection, info_type) : nullptr;
}

struct MHD_Response* MHD_create_response_from_buffer_with_free_callback_cls(size_t size, void* buffer,
                                                                            MHD_ContentReaderFreeCallback crfc,
                                                                            void* crfc_cls)
{
    return loaded() ? mhd().create_response_from_buffer(size, buffer, crfc, crfc_cls) : nullptr;
}

enum MHD_Result MHD_add_response_header(struct MHD_Response* response, const char* header, const char* content)
{
    return response ? mhd().add_response_header(response, header, content) : MHD_NO;
}

enum MHD_Result MHD_queue_response(struct MHD_Connection* connection, unsigned int status_code,
                                   struct MHD_Response* response)
{
    return response ? mhd().queue_response(connection, status_code, response) : MHD_NO;
}

void MHD_destroy_response(struct MHD_Response* response)
{
    if (response) mhd().destroy_response(response);
}

}  // extern "C"
