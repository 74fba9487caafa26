// SQLite, opened when the first database is rather than at program start:
// only the chat history uses it. SQLiteCpp (a static library) and this
// package call the C functions of <sqlite3.h> as usual, but the program is
// linked without libsqlite3: the functions below, under the same names and
// with the header's own declarations, forward each call to the library
// opened by name on first use. A function that SQLiteCpp or this package
// starts to use goes into the list (the linker names any that is missing).
#include <sqlite3.h>

#include <cstdarg>

#include "convo/sqlitestore/store_internal.h"
#include "platform/shared_library.h"

namespace convo::sqlitestore::internal {

namespace {

// The list is laid out by hand, as a table.
// clang-format off
#define ORVEL_SQLITE_FUNCTIONS(X) \
  X(backup_finish) \
  X(backup_init) \
  X(backup_pagecount) \
  X(backup_remaining) \
  X(backup_step) \
  X(bind_blob) \
  X(bind_double) \
  X(bind_int) \
  X(bind_int64) \
  X(bind_null) \
  X(bind_parameter_count) \
  X(bind_parameter_index) \
  X(bind_text) \
  X(busy_timeout) \
  X(changes) \
  X(clear_bindings) \
  X(close) \
  X(column_blob) \
  X(column_bytes) \
  X(column_count) \
  X(column_decltype) \
  X(column_double) \
  X(column_int) \
  X(column_int64) \
  X(column_name) \
  X(column_origin_name) \
  X(column_text) \
  X(column_type) \
  X(create_function_v2) \
  X(db_config) \
  X(errcode) \
  X(errmsg) \
  X(errstr) \
  X(exec) \
  X(expanded_sql) \
  X(extended_errcode) \
  X(finalize) \
  X(free) \
  X(last_insert_rowid) \
  X(libversion) \
  X(libversion_number) \
  X(load_extension) \
  X(open_v2) \
  X(prepare_v2) \
  X(progress_handler) \
  X(reset) \
  X(step) \
  X(total_changes)
// clang-format on

struct SqliteApi {
// Each list entry becomes a function pointer field whose type is read from the header, so X(step)
// gives "decltype(&::sqlite3_step) step;". A signature in the table therefore cannot drift from
// the one in <sqlite3.h>. decltype does not evaluate its operand, so this line alone makes no call
// and needs no linked function.
#define X(name) decltype(&::sqlite3_##name) name;
  ORVEL_SQLITE_FUNCTIONS(X)
#undef X
};

// Fills the table from the same list that declares its fields, so a name added there gets both its
// field and its lookup. The forwarding function under the public name is still written by hand
// further down. The first name that cannot be bound ends the function with that error, leaving the
// later fields unbound.
base::Status bindAll(const platform::SharedLibrary& lib, SqliteApi& api) {
// The # turns the entry into a string, and the two adjacent literals join: X(step) looks up
// "sqlite3_step" and stores it in api.step.
#define X(name) ORVEL_TRY(lib.Bind(api.name, "sqlite3_" #name));
  ORVEL_SQLITE_FUNCTIONS(X)
#undef X
  return {};
}

// The static is built on the first call, and C++ guarantees that this happens once even when
// several threads arrive together. LoadSqlite and the forwarding functions go through this one
// object, so a load that succeeded there serves the calls made here.
platform::LazyTable<SqliteApi>& table() {
  static platform::LazyTable<SqliteApi> t(kSqliteLibrary, "SQLite", bindAll);
  return t;
}

// The table for one call. Open asks LoadSqlite first.
const SqliteApi& sqlite() { return table().Get(); }

}  // namespace

// This is where a failed load can be reported as a Status. The forwarding functions have the
// return types of SQLite, which leave no room for such an error, so a caller has to come here
// before its first SQLite call.
base::Status LoadSqlite() { return table().Load(); }

}  // namespace convo::sqlitestore::internal

using convo::sqlitestore::internal::sqlite;

extern "C" {

// In each of these one-line functions the name after sqlite() is a pointer field of the table, not
// the function being defined, so the call goes to the loaded library and does not recurse. Because
// the header has already declared these C functions, a definition whose parameters differ is
// refused by the compiler.
int sqlite3_backup_finish(sqlite3_backup* a0) { return sqlite().backup_finish(a0); }
sqlite3_backup* sqlite3_backup_init(sqlite3* a0, const char* a1, sqlite3* a2, const char* a3) {
  return sqlite().backup_init(a0, a1, a2, a3);
}
int sqlite3_backup_pagecount(sqlite3_backup* a0) { return sqlite().backup_pagecount(a0); }
int sqlite3_backup_remaining(sqlite3_backup* a0) { return sqlite().backup_remaining(a0); }
int sqlite3_backup_step(sqlite3_backup* a0, int a1) { return sqlite().backup_step(a0, a1); }
// The last argument tells SQLite what to do with the bytes after binding. Besides a real
// destructor it can be one of SQLite's special marker values, which are not callable functions, so
// it is handed on unchanged and never called here. bind_text does the same.
int sqlite3_bind_blob(sqlite3_stmt* a0, int a1, const void* a2, int a3, void (*a4)(void*)) {
  return sqlite().bind_blob(a0, a1, a2, a3, a4);
}
int sqlite3_bind_double(sqlite3_stmt* a0, int a1, double a2) { return sqlite().bind_double(a0, a1, a2); }
int sqlite3_bind_int(sqlite3_stmt* a0, int a1, int a2) { return sqlite().bind_int(a0, a1, a2); }
int sqlite3_bind_int64(sqlite3_stmt* a0, int a1, sqlite3_int64 a2) { return sqlite().bind_int64(a0, a1, a2); }
int sqlite3_bind_null(sqlite3_stmt* a0, int a1) { return sqlite().bind_null(a0, a1); }
int sqlite3_bind_parameter_count(sqlite3_stmt* a0) { return sqlite().bind_parameter_count(a0); }
int sqlite3_bind_parameter_index(sqlite3_stmt* a0, const char* a1) { return sqlite().bind_parameter_index(a0, a1); }
int sqlite3_bind_text(sqlite3_stmt* a0, int a1, const char* a2, int a3, void (*a4)(void*)) {
  return sqlite().bind_text(a0, a1, a2, a3, a4);
}
int sqlite3_busy_timeout(sqlite3* a0, int a1) { return sqlite().busy_timeout(a0, a1); }
int sqlite3_changes(sqlite3* a0) { return sqlite().changes(a0); }
int sqlite3_clear_bindings(sqlite3_stmt* a0) { return sqlite().clear_bindings(a0); }
int sqlite3_close(sqlite3* a0) { return sqlite().close(a0); }
const void* sqlite3_column_blob(sqlite3_stmt* a0, int a1) { return sqlite().column_blob(a0, a1); }
int sqlite3_column_bytes(sqlite3_stmt* a0, int a1) { return sqlite().column_bytes(a0, a1); }
int sqlite3_column_count(sqlite3_stmt* a0) { return sqlite().column_count(a0); }
const char* sqlite3_column_decltype(sqlite3_stmt* a0, int a1) { return sqlite().column_decltype(a0, a1); }
double sqlite3_column_double(sqlite3_stmt* a0, int a1) { return sqlite().column_double(a0, a1); }
int sqlite3_column_int(sqlite3_stmt* a0, int a1) { return sqlite().column_int(a0, a1); }
sqlite3_int64 sqlite3_column_int64(sqlite3_stmt* a0, int a1) { return sqlite().column_int64(a0, a1); }
const char* sqlite3_column_name(sqlite3_stmt* a0, int a1) { return sqlite().column_name(a0, a1); }
const char* sqlite3_column_origin_name(sqlite3_stmt* a0, int a1) { return sqlite().column_origin_name(a0, a1); }
const unsigned char* sqlite3_column_text(sqlite3_stmt* a0, int a1) { return sqlite().column_text(a0, a1); }
int sqlite3_column_type(sqlite3_stmt* a0, int a1) { return sqlite().column_type(a0, a1); }
int sqlite3_create_function_v2(sqlite3* a0, const char* a1, int a2, int a3, void* a4,
                               void (*a5)(sqlite3_context*, int, sqlite3_value**),
                               void (*a6)(sqlite3_context*, int, sqlite3_value**), void (*a7)(sqlite3_context*),
                               void (*a8)(void*)) {
  return sqlite().create_function_v2(a0, a1, a2, a3, a4, a5, a6, a7, a8);
}
int sqlite3_errcode(sqlite3* a0) { return sqlite().errcode(a0); }
const char* sqlite3_errmsg(sqlite3* a0) { return sqlite().errmsg(a0); }
const char* sqlite3_errstr(int a0) { return sqlite().errstr(a0); }
int sqlite3_exec(sqlite3* a0, const char* a1, int (*a2)(void*, int, char**, char**), void* a3, char** a4) {
  return sqlite().exec(a0, a1, a2, a3, a4);
}
char* sqlite3_expanded_sql(sqlite3_stmt* a0) { return sqlite().expanded_sql(a0); }
int sqlite3_extended_errcode(sqlite3* a0) { return sqlite().extended_errcode(a0); }
int sqlite3_finalize(sqlite3_stmt* a0) { return sqlite().finalize(a0); }
// Memory that SQLite hands out, such as the text from expanded_sql or an error message from exec,
// has to go back to the allocator of the same library. Forwarding keeps both ends in the loaded
// one; the C library's free would not match.
void sqlite3_free(void* a0) { sqlite().free(a0); }
sqlite3_int64 sqlite3_last_insert_rowid(sqlite3* a0) { return sqlite().last_insert_rowid(a0); }
const char* sqlite3_libversion() { return sqlite().libversion(); }
int sqlite3_libversion_number() { return sqlite().libversion_number(); }
int sqlite3_load_extension(sqlite3* a0, const char* a1, const char* a2, char** a3) {
  return sqlite().load_extension(a0, a1, a2, a3);
}
// Connection handles come out of the loaded library through this call, so a later function that
// receives one can count on the table being filled. This function has no such sign in its
// arguments and depends on the load having been done before.
int sqlite3_open_v2(const char* a0, sqlite3** a1, int a2, const char* a3) { return sqlite().open_v2(a0, a1, a2, a3); }
int sqlite3_prepare_v2(sqlite3* a0, const char* a1, int a2, sqlite3_stmt** a3, const char** a4) {
  return sqlite().prepare_v2(a0, a1, a2, a3, a4);
}
void sqlite3_progress_handler(sqlite3* a0, int a1, int (*a2)(void*), void* a3) {
  sqlite().progress_handler(a0, a1, a2, a3);
}
int sqlite3_reset(sqlite3_stmt* a0) { return sqlite().reset(a0); }
int sqlite3_step(sqlite3_stmt* a0) { return sqlite().step(a0); }
int sqlite3_total_changes(sqlite3* a0) { return sqlite().total_changes(a0); }

// Variadic: SQLiteCpp passes only options that take an int and an int*
// (enabling extension loading), and this package none.
int sqlite3_db_config(sqlite3* a0, int op, ...) {
  // C has no way to pass "..." on to another variadic function, so the two arguments are taken out
  // and passed again as ordinary ones.
  va_list ap;
  va_start(ap, op);
  // Arguments must be read in the order the caller passed them, the int first and then the
  // pointer. Separate statements fix that order; two va_arg reads inside one argument list could
  // be evaluated either way round.
  int value = va_arg(ap, int);
  int* out = va_arg(ap, int*);
  va_end(ap);
  return sqlite().db_config(a0, op, value, out);
}

}  // extern "C"
