// libpq, opened at its first use (platform/lazy_library.hpp): only a sync
// server given a database talks to PostgreSQL, and every other command would
// otherwise pay for loading the library and its dependencies at start. The PQ
// functions the program calls are defined here and forwarded to the library's.
#include "platform/lazy_library.hpp"
#include "platform/libraries.hpp"

#include <libpq-fe.h>

namespace {

// Each name becomes a member of Pq holding a pointer typed from the header's declaration, bound in
// this order. One name the installed library lacks leaves the whole library unloaded, and a
// forwarder below naming an unlisted function does not compile.
#define OVIK_PQ_FUNCTIONS(X)                                                                                   \
    X(PQconnectdbParams)                                                                                       \
    X(PQstatus)                                                                                                \
    X(PQerrorMessage) X(PQfinish) X(PQexec) X(PQexecParams) X(PQresultStatus) X(PQresultErrorMessage)          \
        X(PQresultErrorField) X(PQclear) X(PQntuples) X(PQnfields) X(PQgetvalue) X(PQgetisnull) X(PQgetlength) \
            X(PQsocket) X(PQconsumeInput) X(PQnotifies) X(PQfreemem)

struct Pq {
    static constexpr const char* kSoname = "libpq.so.5";
    OVIK_LAZY_FUNCTIONS(OVIK_PQ_FUNCTIONS)
};

// Every pq() call returns the same LazyLibrary<Pq>, opening the library at the first call.
constexpr auto& pq = ovik::platform::lazy_library<Pq>;

}  // namespace

namespace ovik::platform {

std::optional<std::string> libpq_load_error()
{
    return pq().error;
}

}  // namespace ovik::platform

// Without the library no connection opens (the caller asks libpq_load_error why);
// nothing else is reached without one.
extern "C" {

PGconn* PQconnectdbParams(const char* const* keywords, const char* const* values, int expand_dbname)
{
    // Only this forwarder tests loaded(); the others test their handle, since a non-null
    // connection can only come from here after a successful load.
    return pq().loaded() ? pq().fn.PQconnectdbParams(keywords, values, expand_dbname) : nullptr;
}

ConnStatusType PQstatus(const PGconn* conn)
{
    return conn ? pq().fn.PQstatus(conn) : CONNECTION_BAD;
}

char* PQerrorMessage(const PGconn* conn)
{
    // A null connection is what a failed load leaves, so its message is the load failure. That
    // text stays empty when the library did load, and the cast only matches libpq's char*
    // signature.
    return conn ? pq().fn.PQerrorMessage(conn) : const_cast<char*>(pq().failure.c_str());
}

void PQfinish(PGconn* conn)
{
    if (conn) pq().fn.PQfinish(conn);
}

PGresult* PQexec(PGconn* conn, const char* query)
{
    return conn ? pq().fn.PQexec(conn, query) : nullptr;
}

PGresult* PQexecParams(PGconn* conn, const char* command, int nParams, const Oid* paramTypes,
                       const char* const* paramValues, const int* paramLengths, const int* paramFormats,
                       int resultFormat)
{
    if (!conn) return nullptr;
    return pq().fn.PQexecParams(conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats,
                                resultFormat);
}

ExecStatusType PQresultStatus(const PGresult* res)
{
    // A missing result reads as a fatal error, so callers testing the status treat a failed load
    // like a failed query.
    return res ? pq().fn.PQresultStatus(res) : PGRES_FATAL_ERROR;
}

char* PQresultErrorMessage(const PGresult* res)
{
    // Never null: an empty string literal that the caller must not write to.
    return res ? pq().fn.PQresultErrorMessage(res) : const_cast<char*>("");
}

char* PQresultErrorField(const PGresult* res, int fieldcode)
{
    return res ? pq().fn.PQresultErrorField(res, fieldcode) : nullptr;
}

void PQclear(PGresult* res)
{
    if (res) pq().fn.PQclear(res);
}

int PQntuples(const PGresult* res)
{
    // Zero rows and zero fields for a missing result end any loop bounded by them before
    // PQgetvalue is reached.
    return res ? pq().fn.PQntuples(res) : 0;
}

int PQnfields(const PGresult* res)
{
    return res ? pq().fn.PQnfields(res) : 0;
}

char* PQgetvalue(const PGresult* res, int tup_num, int field_num)
{
    return pq().fn.PQgetvalue(res, tup_num, field_num);
}

int PQgetisnull(const PGresult* res, int tup_num, int field_num)
{
    return pq().fn.PQgetisnull(res, tup_num, field_num);
}

int PQgetlength(const PGresult* res, int tup_num, int field_num)
{
    return pq().fn.PQgetlength(res, tup_num, field_num);
}

int PQsocket(const PGconn* conn)
{
    // -1 is libpq's value for a connection without a socket.
    return conn ? pq().fn.PQsocket(conn) : -1;
}

int PQconsumeInput(PGconn* conn)
{
    // 0 is libpq's failure return for PQconsumeInput.
    return conn ? pq().fn.PQconsumeInput(conn) : 0;
}

PGnotify* PQnotifies(PGconn* conn)
{
    return conn ? pq().fn.PQnotifies(conn) : nullptr;
}

void PQfreemem(void* ptr)
{
    if (ptr) pq().fn.PQfreemem(ptr);
}

}  // extern "C"
