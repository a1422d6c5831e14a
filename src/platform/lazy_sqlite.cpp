// SQLite, opened at its first use (platform/lazy_library.hpp): only the
// session commands open a database. The sqlite3 functions the program calls
// are defined here and forwarded to the library's.
#include "platform/lazy_library.hpp"

#include <sqlite3.h>

#include <cstdarg>

namespace {

// Each name becomes a member of Sqlite typed from the header's declaration. A name the installed
// library lacks leaves the whole library unloaded, because binding stops there and a failed load
// clears every bound pointer.
#define OVIK_SQLITE_FUNCTIONS(X)                                                                                       \
    X(sqlite3_open)                                                                                                    \
    X(sqlite3_open_v2)                                                                                                 \
    X(sqlite3_close) X(sqlite3_busy_timeout) X(sqlite3_exec) X(sqlite3_errmsg) X(sqlite3_errstr) X(sqlite3_db_config)  \
        X(sqlite3_free) X(sqlite3_prepare_v2) X(sqlite3_step) X(sqlite3_reset) X(sqlite3_finalize)                     \
            X(sqlite3_bind_text) X(sqlite3_bind_text64) X(sqlite3_bind_blob) X(sqlite3_bind_blob64)                    \
                X(sqlite3_bind_null) X(sqlite3_bind_int64) X(sqlite3_bind_double) X(sqlite3_column_count)              \
                    X(sqlite3_column_name) X(sqlite3_column_type) X(sqlite3_column_text) X(sqlite3_column_blob)        \
                        X(sqlite3_column_bytes) X(sqlite3_column_int64) X(sqlite3_column_int) X(sqlite3_column_double) \
                            X(sqlite3_backup_init) X(sqlite3_backup_step) X(sqlite3_backup_finish)

struct Sqlite {
    static constexpr const char* kSoname = "libsqlite3.so.0";
    OVIK_LAZY_FUNCTIONS(OVIK_SQLITE_FUNCTIONS)
};

// Each sqlite() call returns the one LazyLibrary<Sqlite>, opening the library at the first call.
constexpr auto& sqlite = ovik::platform::lazy_library<Sqlite>;

// The library's function, or `fallback` without the library. Only opening can
// happen then (and fails), so the fallbacks of the others are what a null
// handle gets: closing nothing succeeds, anything else is misuse.
template <typename F, typename R, typename... A>
R call(F Sqlite::*fn, R fallback, A... args)
{
    // R is deduced from fallback, so fallback must have the forwarder's return type. A plain 0 for
    // sqlite3_column_int64 would make R int and turn a value of 2^40 into 0. A bare nullptr would
    // make R std::nullptr_t, to which the library's pointer cannot convert; hence the casts below.
    const auto& s = sqlite();
    return s.loaded() ? (s.fn.*fn)(args...) : fallback;
}

using Free = void (*)(void*);

}  // namespace

extern "C" {

int sqlite3_open(const char* file, sqlite3** db)
{
    *db = nullptr;
    // Clearing *db first means a failed load leaves the caller a null handle, which sqlite3_close
    // accepts with SQLITE_OK.
    return call(&Sqlite::sqlite3_open, SQLITE_CANTOPEN, file, db);
}

int sqlite3_open_v2(const char* file, sqlite3** db, int flags, const char* vfs)
{
    *db = nullptr;
    return call(&Sqlite::sqlite3_open_v2, SQLITE_CANTOPEN, file, db, flags, vfs);
}

// Every option the program sets takes an int and a pointer to one.
int sqlite3_db_config(sqlite3* db, int op, ...)
{
    va_list ap;
    va_start(ap, op);
    int value = va_arg(ap, int);
    int* result = va_arg(ap, int*);
    va_end(ap);
    // The real function is variadic too, so the two values read above are passed on as plain
    // arguments, with A deduced as int and int*.
    return call(&Sqlite::sqlite3_db_config, SQLITE_MISUSE, db, op, value, result);
}

const char* sqlite3_errmsg(sqlite3* db)
{
    // The fallback argument calls sqlite() before call does, so without the library the message is
    // the load failure; once loaded, failure is empty and never returned.
    return call(&Sqlite::sqlite3_errmsg, sqlite().failure.c_str(), db);
}
const char* sqlite3_errstr(int rc)
{
    // Without the library every rc gets the same load-failure text.
    return call(&Sqlite::sqlite3_errstr, sqlite().failure.c_str(), rc);
}
int sqlite3_close(sqlite3* db)
{
    return call(&Sqlite::sqlite3_close, SQLITE_OK, db);
}
int sqlite3_busy_timeout(sqlite3* db, int ms)
{
    return call(&Sqlite::sqlite3_busy_timeout, SQLITE_MISUSE, db, ms);
}
int sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**), void* arg, char** err)
{
    return call(&Sqlite::sqlite3_exec, SQLITE_MISUSE, db, sql, callback, arg, err);
}
void sqlite3_free(void* p)
{
    // This tests p, not loaded(): of the functions forwarded here, sqlite3_exec's error text is
    // the memory that needs sqlite3_free, and without the library sqlite3_exec writes none.
    if (p) sqlite().fn.sqlite3_free(p);
}

int sqlite3_prepare_v2(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** stmt, const char** tail)
{
    *stmt = nullptr;
    // Clearing *stmt first leaves a null statement after a failed prepare, which sqlite3_finalize
    // then accepts with SQLITE_OK.
    return call(&Sqlite::sqlite3_prepare_v2, SQLITE_MISUSE, db, sql, bytes, stmt, tail);
}
int sqlite3_step(sqlite3_stmt* stmt)
{
    // SQLITE_MISUSE is neither SQLITE_ROW nor SQLITE_DONE, so a step loop stops at once with an
    // error.
    return call(&Sqlite::sqlite3_step, SQLITE_MISUSE, stmt);
}
int sqlite3_reset(sqlite3_stmt* stmt)
{
    return call(&Sqlite::sqlite3_reset, SQLITE_OK, stmt);
}
int sqlite3_finalize(sqlite3_stmt* stmt)
{
    return call(&Sqlite::sqlite3_finalize, SQLITE_OK, stmt);
}

int sqlite3_bind_text(sqlite3_stmt* stmt, int i, const char* text, int bytes, Free del)
{
    // Each bind returns SQLITE_MISUSE without the library, and del is not called then, so data
    // passed with a destructor is not released here.
    return call(&Sqlite::sqlite3_bind_text, SQLITE_MISUSE, stmt, i, text, bytes, del);
}
int sqlite3_bind_text64(sqlite3_stmt* stmt, int i, const char* text, sqlite3_uint64 bytes, Free del,
                        unsigned char encoding)
{
    return call(&Sqlite::sqlite3_bind_text64, SQLITE_MISUSE, stmt, i, text, bytes, del, encoding);
}
int sqlite3_bind_blob(sqlite3_stmt* stmt, int i, const void* data, int bytes, Free del)
{
    return call(&Sqlite::sqlite3_bind_blob, SQLITE_MISUSE, stmt, i, data, bytes, del);
}
int sqlite3_bind_blob64(sqlite3_stmt* stmt, int i, const void* data, sqlite3_uint64 bytes, Free del)
{
    return call(&Sqlite::sqlite3_bind_blob64, SQLITE_MISUSE, stmt, i, data, bytes, del);
}
int sqlite3_bind_null(sqlite3_stmt* stmt, int i)
{
    return call(&Sqlite::sqlite3_bind_null, SQLITE_MISUSE, stmt, i);
}
int sqlite3_bind_int64(sqlite3_stmt* stmt, int i, sqlite3_int64 v)
{
    return call(&Sqlite::sqlite3_bind_int64, SQLITE_MISUSE, stmt, i, v);
}
int sqlite3_bind_double(sqlite3_stmt* stmt, int i, double v)
{
    return call(&Sqlite::sqlite3_bind_double, SQLITE_MISUSE, stmt, i, v);
}

int sqlite3_column_count(sqlite3_stmt* stmt)
{
    // Column reads fall back to an empty row: no columns, SQLITE_NULL, null pointers and zeros.
    return call(&Sqlite::sqlite3_column_count, 0, stmt);
}
const char* sqlite3_column_name(sqlite3_stmt* stmt, int i)
{
    return call(&Sqlite::sqlite3_column_name, static_cast<const char*>(nullptr), stmt, i);
}
int sqlite3_column_type(sqlite3_stmt* stmt, int i)
{
    return call(&Sqlite::sqlite3_column_type, SQLITE_NULL, stmt, i);
}
const unsigned char* sqlite3_column_text(sqlite3_stmt* stmt, int i)
{
    return call(&Sqlite::sqlite3_column_text, static_cast<const unsigned char*>(nullptr), stmt, i);
}
const void* sqlite3_column_blob(sqlite3_stmt* stmt, int i)
{
    return call(&Sqlite::sqlite3_column_blob, static_cast<const void*>(nullptr), stmt, i);
}
int sqlite3_column_bytes(sqlite3_stmt* stmt, int i)
{
    return call(&Sqlite::sqlite3_column_bytes, 0, stmt, i);
}
sqlite3_int64 sqlite3_column_int64(sqlite3_stmt* stmt, int i)
{
    return call(&Sqlite::sqlite3_column_int64, sqlite3_int64{0}, stmt, i);
}
int sqlite3_column_int(sqlite3_stmt* stmt, int i)
{
    return call(&Sqlite::sqlite3_column_int, 0, stmt, i);
}
double sqlite3_column_double(sqlite3_stmt* stmt, int i)
{
    return call(&Sqlite::sqlite3_column_double, 0.0, stmt, i);
}

sqlite3_backup* sqlite3_backup_init(sqlite3* to, const char* to_name, sqlite3* from, const char* from_name)
{
    // With a null backup handle, sqlite3_backup_step reports SQLITE_MISUSE and
    // sqlite3_backup_finish SQLITE_OK, so a copy loop stops and its cleanup succeeds.
    return call(&Sqlite::sqlite3_backup_init, static_cast<sqlite3_backup*>(nullptr), to, to_name, from, from_name);
}
int sqlite3_backup_step(sqlite3_backup* b, int pages)
{
    return call(&Sqlite::sqlite3_backup_step, SQLITE_MISUSE, b, pages);
}
int sqlite3_backup_finish(sqlite3_backup* b)
{
    return call(&Sqlite::sqlite3_backup_finish, SQLITE_OK, b);
}

}  // extern "C"
