// libmicrohttpd, opened at its first use (platform/lazy_library.hpp): only
// `server run` serves HTTP, and the library pulls in GnuTLS and its
// dependencies, whose loading every other command would otherwise pay at start.
// The MHD_ functions the program calls are defined here and forwarded to the
// library's.
#include "platform/lazy_library.hpp"
#include "platform/libraries.hpp"

#include <microhttpd.h>

#include <cstdarg>

namespace {

// MHD_start_daemon is bound as its va_list form, because a variadic call cannot be forwarded as it
// stands.
#define OVIK_MHD_FUNCTIONS(X)                                                                                  \
    X(MHD_start_daemon_va)                                                                                     \
    X(MHD_stop_daemon)                                                                                         \
    X(MHD_lookup_connection_value) X(MHD_lookup_connection_value_n) X(MHD_get_connection_values_n)             \
        X(MHD_get_connection_info) X(MHD_create_response_from_buffer_with_free_callback_cls)                   \
            X(MHD_add_response_header) X(MHD_queue_response) X(MHD_destroy_response) X(MHD_suspend_connection) \
                X(MHD_resume_connection)

struct Mhd {
    static constexpr const char* kSoname = "libmicrohttpd.so.12";
    OVIK_LAZY_FUNCTIONS(OVIK_MHD_FUNCTIONS)
};

constexpr auto& mhd = ovik::platform::lazy_library<Mhd>;

}  // namespace

namespace ovik::platform {

std::optional<std::string> microhttpd_load_error()
{
    return mhd().error;
}

}  // namespace ovik::platform

// Without the library every call fails the way libmicrohttpd reports failure.
extern "C" {

struct MHD_Daemon* MHD_start_daemon(unsigned int flags, uint16_t port, MHD_AcceptPolicyCallback apc, void* apc_cls,
                                    MHD_AccessHandlerCallback dh, void* dh_cls, ...)
{
    // A caller given null here can ask microhttpd_load_error whether the library was the cause.
    if (!mhd().loaded()) return nullptr;
    va_list ap;
    va_start(ap, dh_cls);
    // The options after dh_cls reach the library through ap without being read here. va_end comes
    // after the call because the library reads ap during it.
    struct MHD_Daemon* daemon = mhd().fn.MHD_start_daemon_va(flags, port, apc, apc_cls, dh, dh_cls, ap);
    va_end(ap);
    return daemon;
}

void MHD_stop_daemon(struct MHD_Daemon* daemon)
{
    // A null daemon, which is what a failed start returns, is ignored.
    if (daemon) mhd().fn.MHD_stop_daemon(daemon);
}

const char* MHD_lookup_connection_value(struct MHD_Connection* connection, enum MHD_ValueKind kind, const char* key)
{
    // Null is also what a lookup returns when it finds no such key.
    return mhd().loaded() ? mhd().fn.MHD_lookup_connection_value(connection, kind, key) : nullptr;
}

enum MHD_Result MHD_lookup_connection_value_n(struct MHD_Connection* connection, enum MHD_ValueKind kind,
                                              const char* key, size_t key_size, const char** value_ptr,
                                              size_t* value_size_ptr)
{
    // On MHD_NO, *value_ptr and *value_size_ptr are left unwritten, so callers must not read them.
    if (!mhd().loaded()) return MHD_NO;
    return mhd().fn.MHD_lookup_connection_value_n(connection, kind, key, key_size, value_ptr, value_size_ptr);
}

int MHD_get_connection_values_n(struct MHD_Connection* connection, enum MHD_ValueKind kind,
                                MHD_KeyValueIteratorN iterator, void* iterator_cls)
{
    // -1 is libmicrohttpd's error result, kept apart from a count of zero for a request that has
    // no values of this kind.
    return mhd().loaded() ? mhd().fn.MHD_get_connection_values_n(connection, kind, iterator, iterator_cls) : -1;
}

// The kinds this program asks for take no further argument.
const union MHD_ConnectionInfo* MHD_get_connection_info(struct MHD_Connection* connection,
                                                        enum MHD_ConnectionInfoType info_type, ...)
{
    // Any argument after info_type is dropped; the library's function always gets exactly two
    // arguments.
    return mhd().loaded() ? mhd().fn.MHD_get_connection_info(connection, info_type) : nullptr;
}

struct MHD_Response* MHD_create_response_from_buffer_with_free_callback_cls(size_t size, void* buffer,
                                                                            MHD_ContentReaderFreeCallback crfc,
                                                                            void* crfc_cls)
{
    // Without the library crfc is not called, so buffer is not released here.
    return mhd().loaded()
               ? mhd().fn.MHD_create_response_from_buffer_with_free_callback_cls(size, buffer, crfc, crfc_cls)
               : nullptr;
}

enum MHD_Result MHD_add_response_header(struct MHD_Response* response, const char* header, const char* content)
{
    // This tests the response, not loaded(): a non-null response exists only after create
    // succeeded with the library bound.
    return response ? mhd().fn.MHD_add_response_header(response, header, content) : MHD_NO;
}

enum MHD_Result MHD_queue_response(struct MHD_Connection* connection, unsigned int status_code,
                                   struct MHD_Response* response)
{
    // A null response, as a failed create leaves, is refused with MHD_NO before the connection is
    // touched.
    return response ? mhd().fn.MHD_queue_response(connection, status_code, response) : MHD_NO;
}

void MHD_suspend_connection(struct MHD_Connection* connection)
{
    // Without the library these do nothing: a connection comes only from a daemon, and no daemon
    // starts without it.
    if (mhd().loaded()) mhd().fn.MHD_suspend_connection(connection);
}

void MHD_resume_connection(struct MHD_Connection* connection)
{
    if (mhd().loaded()) mhd().fn.MHD_resume_connection(connection);
}

void MHD_destroy_response(struct MHD_Response* response)
{
    // A null response from a failed create is ignored.
    if (response) mhd().fn.MHD_destroy_response(response);
}

}  // extern "C"
