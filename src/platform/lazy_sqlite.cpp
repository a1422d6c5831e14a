// SQLite, loaded on first use, the way libcurl is (lazy_curl.cpp): this file
// defines the sqlite3 functions the program calls and forwards them to the
// library opened with dlopen. Linked in, SQLite's tables of pointers would be
// set up at every start, also by the commands a prompt or TAB runs, which never
// open a database. A sqlite3 function not defined here fails the link: add a
// forwarder below.
#include "platform/dl_symbol.hpp"

#include <sqlite3.h>

#include <cstdarg>

namespace {

#define OVIK_SQLITE_FUNCTIONS(X)                                                                                      \
    X(open)                                                                                                           \
    X(open_v2) X(close) X(busy_timeout) X(exec) X(errmsg) X(errstr) X(db_config) X(free) X(prepare_v2) X(step)        \
        X(finalize) X(bind_text) X(bind_text64) X(bind_blob) X(bind_blob64) X(bind_null) X(bind_int64) X(bind_double) \
            X(column_count) X(column_name) X(column_type) X(column_text) X(column_blob) X(column_bytes)               \
                X(column_int64) X(column_int) X(column_double) X(backup_init) X(backup_step) X(backup_finish)

struct Sqlite {
#define OVIK_SQLITE_SLOT(name) decltype(&::sqlite3_##name) name = nullptr;
    OVIK_SQLITE_FUNCTIONS(OVIK_SQLITE_SLOT)
#undef OVIK_SQLITE_SLOT
    bool loaded = false;
};

constexpr const char* kNotLoaded = "libsqlite3.so.0 could not be loaded";

// The library's functions; all unset (`loaded` false) when it cannot be opened.
const Sqlite& sqlite()
{
    static const Sqlite api = [] {
        Sqlite s;
        void* lib = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return s;
#define OVIK_SQLITE_BIND(name) ovik::platform::bind_symbol(lib, s.name, "sqlite3_" #name)&&
        bool ok = OVIK_SQLITE_FUNCTIONS(OVIK_SQLITE_BIND) true;
#undef OVIK_SQLITE_BIND
        if (!ok) return Sqlite{};
        s.loaded = true;
        return s;
    }();
    return api;
}

// The library's function, or `fallback` without the library. Only opening can
// happen then (and fails), so the fallbacks of the others are what a null
// handle gets: closing nothing succeeds, anything else is misuse.
template <typename F, typename R, typename... A>
R call(F Sqlite::*fn, R fallback, A... args)
{
    const Sqlite& s = sqlite();
    return s.loaded ? (s.*fn)(args...) : fallback;
}

using Free = void (*)(void*);

}  // namespace

extern "C" {

int sqlite3_open(const char* file, sqlite3** db)
{
    *db = nullptr;
    return call(&Sqlite::open, SQLITE_CANTOPEN, file, db);
}

int sqlite3_open_v2(const char* file, sqlite3** db, int flags, const char* vfs)
{
    *db = nullptr;
    return call(&Sqlite::open_v2, SQLITE_CANTOPEN, file, db, flags, vfs);
}

// Every option the program sets takes an int and a pointer to one.
int sqlite3_db_config(sqlite3* db, int op, ...)
{
    va_list ap;
    va_start(ap, op);
    int value = va_arg(ap, int);
    int* result = va_arg(ap, int*);
    va_end(ap);
    return call(&Sqlite::db_config, SQLITE_MISUSE, db, op, value, result);
}

const char* sqlite3_errmsg(sqlite3* db)
{
    return call(&Sqlite::errmsg, kNotLoaded, db);
}
const char* sqlite3_errstr(int rc)
{
    return call(&Sqlite::errstr, kNotLoaded, rc);
}
int sqlite3_close(sqlite3* db)
{
    return call(&Sqlite::close, SQLITE_OK, db);
}
int sqlite3_busy_timeout(sqlite3* db, int ms)
{
    return call(&Sqlite::busy_timeout, SQLITE_MISUSE, db, ms);
}
int sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**), void* arg, char** err)
{
    return call(&Sqlite::exec, SQLITE_MISUSE, db, sql, callback, arg, err);
}
void sqlite3_free(void* p)
{
    if (p) sqlite().free(p);
}

int sqlite3_prepare_v2(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** stmt, const char** tail)
{
    *stmt = nullptr;
    return call(&Sqlite::prepare_v2, SQLITE_MISUSE, db, sql, bytes, stmt, tail);
}
int sqlite3_step(sqlite3_stmt* stmt)
{
    return call(&Sqlite::step, SQLITE_MISUSE, stmt);
}
int sqlite3_finalize(sqlite3_stmt* stmt)
{
    return call(&Sqlite::finalize, SQLITE_OK, stmt);
}

int sqlite3_bind_text(sqlite3_stmt* stmt, int i, const char* text, int bytes, Free del)
{
    return call(&Sqlite::bind_text, SQLITE_MISUSE, stmt, i, text, bytes, del);
}
int sqlite3_bind_text64(sqlite3_stmt* stmt, int i, const char* text, sqlite3_uint64 bytes, Free del,
                        unsigned char encoding)
{
    return call(&Sqlite::bind_text64, SQLITE_MISUSE, stmt, i, text, bytes, del, encoding);
}
int sqlite3_bind_blob(sqlite3_stmt* stmt, int i, const void* data, int bytes, Free del)
{
    return call(&Sqlite::bind_blob, SQLITE_MISUSE, stmt, i, data, bytes, del);
}
int sqlite3_bind_blob64(sqlite3_stmt* stmt, int i, const void* data, sqlite3_uint64 bytes, Free del)
{
    return call(&Sqlite::bind_blob64, SQLITE_MISUSE, stmt, i, data, bytes, del);
}
int sqlite3_bind_null(sqlite3_stmt* stmt, int i)
{
    return call(&Sqlite::bind_null, SQLITE_MISUSE, stmt, i);
}
int sqlite3_bind_int64(sqlite3_stmt* stmt, int i, sqlite3_int64 v)
{
    return call(&Sqlite::bind_int64, SQLITE_MISUSE, stmt, i, v);
}
int sqlite3_bind_double(sqlite3_stmt* stmt, int i, double v)
{
    return call(&Sqlite::bind_double, SQLITE_MISUSE, stmt, i, v);
}

int sqlite3_column_count(sqlite3_stmt* stmt)
{
    return call(&Sqlite::column_count, 0, stmt);
}
const char* sqlite3_column_name(sqlite3_stmt* stmt, int i)
{
    return call(&Sqlite::column_name, static_cast<const char*>(nullptr), stmt, i);
}
int sqlite3_column_type(sqlite3_stmt* stmt, int i)
{
    return call(&Sqlite::column_type, SQLITE_NULL, stmt, i);
}
const unsigned char* sqlite3_column_text(sqlite3_stmt* stmt, int i)
{
    return call(&Sqlite::column_text, static_cast<const unsigned char*>(nullptr), stmt, i);
}
const void* sqlite3_column_blob(sqlite3_stmt* stmt, int i)
{
    return call(&Sqlite::column_blob, static_cast<const void*>(nullptr), stmt, i);
}
int sqlite3_column_bytes(sqlite3_stmt* stmt, int i)
{
    return call(&Sqlite::column_bytes, 0, stmt, i);
}
sqlite3_int64 sqlite3_column_int64(sqlite3_stmt* stmt, int i)
{
    return call(&Sqlite::column_int64, sqlite3_int64{0}, stmt, i);
}
int sqlite3_column_int(sqlite3_stmt* stmt, int i)
{
    return call(&Sqlite::column_int, 0, stmt, i);
}
double sqlite3_column_double(sqlite3_stmt* stmt, int i)
{
    return call(&Sqlite::column_double, 0.0, stmt, i);
}

sqlite3_backup* sqlite3_backup_init(sqlite3* to, const char* to_name, sqlite3* from, const char* from_name)
{
    return call(&Sqlite::backup_init, static_cast<sqlite3_backup*>(nullptr), to, to_name, from, from_name);
}
int sqlite3_backup_step(sqlite3_backup* b, int pages)
{
    return call(&Sqlite::backup_step, SQLITE_MISUSE, b, pages);
}
int sqlite3_backup_finish(sqlite3_backup* b)
{
    return call(&Sqlite::backup_finish, SQLITE_OK, b);
}

}  // extern "C"
