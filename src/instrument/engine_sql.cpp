// Copyright korvane authors.
//
// SQL statements as frames. The executing functions of each driver are replaced
// by wrappers that, while a profile with the SQL flag runs, open a frame named
// "<function>?0=<escaped query>" around the original call; preparing functions
// remember the query text of their statement so that its executions can be named.
// Arguments are only peeked at: a wrapper never raises an error of its own and
// always calls the original, which does its own argument checks.

#include <cstring>

#include "src/engine_log.h"
#include "src/engine_measure.h"
#include "src/engine_overwrite.h"
#include "src/escape.h"
#include "src/instrument/instrument_internal.h"
#include "src/profiler/engine_tables.h"
#include "src/profiler/profiler.h"

extern "C" {
#include "ext/mysqli/php_mysqli_structs.h"
}

namespace {

struct SqlModule {
  const char *name;
  zend_module_entry *entry;  // set when enabled
};
SqlModule g_modules[] = {
    {"pdo", nullptr}, {"mysqli", nullptr}, {"pgsql", nullptr}, {"oci8", nullptr}};
enum { kPdo = 0, kMysqli = 1, kPgsql = 2, kOci8 = 3 };

zend_class_entry *g_mysqli_stmt_ce = nullptr;

// Query texts of prepared statements: native mysqli statement handle (integer
// key) or pgsql statement name (string key) -> the query value. One per profile.
HashTable *g_prepared = nullptr;

inline bool SqlProfiling() {
  return (KORVANE_G(state) & KVN_STATE_PROFILING) && (KORVANE_G(profiling_flags) & KVN_FLAG_SQL) &&
         g_prepared != nullptr;
}

// Argument n (1-based) of the call, dereferenced, or null when not passed.
zval *Arg(zend_execute_data *execute_data, uint32_t n) {
  if (n == 0 || n > ZEND_CALL_NUM_ARGS(execute_data)) return nullptr;
  zval *arg = ZEND_CALL_ARG(execute_data, n);
  ZVAL_DEREF(arg);
  return arg;
}

zend_object *This(zend_execute_data *execute_data) {
  return Z_TYPE(execute_data->This) == IS_OBJECT ? Z_OBJ(execute_data->This) : nullptr;
}

// The frame of one statement execution around the original handler.
void SqlCall(const char *query, size_t query_length, const char *function, size_t function_length,
             zif_handler replacement, zend_execute_data *execute_data, zval *return_value) {
  uint32_t timespan = 0;
  compute_timespan(function, function_length, &timespan);
  const int64_t flags = static_cast<int64_t>(timespan) | KVN_FRAME_FILE_CODE;  // no recursion count
  const size_t bad = korvane::ext::CountBadChars(query, query_length);
  const size_t length = function_length + 3 + query_length + 2 * bad;
  char *text = static_cast<char *>(emalloc(length));
  memcpy(text, function, function_length);
  memcpy(text + function_length, "?0=", 3);
  korvane::ext::WriteEscaped(query, query_length, text + function_length + 3);
  uint64_t hash = 0;
  const char *name = kvn_intern_name(text, length, &hash);
  efree(text);
  const kvn_call_info info{name, length, 0, flags, hash};
  begin_profiling(info);
  kvn_overwrite_call_original_handler(replacement, execute_data, return_value);
  end_profiling(info);
}

// Runs the statement whose query the table holds under `key` in a SQL frame; a
// statement the table does not know only forwards.
void ExecuteKnown(zval *query, const char *function, size_t function_length,
                  zif_handler replacement, zend_execute_data *execute_data, zval *return_value) {
  if (query != nullptr && Z_TYPE_P(query) == IS_STRING) {
    SqlCall(Z_STRVAL_P(query), Z_STRLEN_P(query), function, function_length, replacement,
            execute_data, return_value);
  } else {
    kvn_overwrite_call_original_handler(replacement, execute_data, return_value);
  }
}

// Remembers a query value; `replace` false keeps a query already stored.
void Remember(zend_ulong handle, const zend_string *name, zval *query, bool replace) {
  if (g_prepared == nullptr || query == nullptr || Z_TYPE_P(query) != IS_STRING) return;
  zval copy;
  ZVAL_COPY(&copy, query);
  zval *stored;
  if (name != nullptr) {
    stored = replace ? zend_hash_update(g_prepared, const_cast<zend_string *>(name), &copy)
                     : zend_hash_add(g_prepared, const_cast<zend_string *>(name), &copy);
  } else {
    stored = replace ? zend_hash_index_update(g_prepared, handle, &copy)
                     : zend_hash_index_add(g_prepared, handle, &copy);
  }
  if (stored == nullptr) zval_ptr_dtor(&copy);
}

zval *Recall(zend_ulong handle, const zend_string *name) {
  if (g_prepared == nullptr) return nullptr;
  return name != nullptr ? zend_hash_find(g_prepared, const_cast<zend_string *>(name))
                         : zend_hash_index_find(g_prepared, handle);
}

// --- PDO ---

void kvn_pdo_statement_execute(INTERNAL_FUNCTION_PARAMETERS) {
  zend_object *statement = This(execute_data);
  if (!SqlProfiling() || statement == nullptr) {
    kvn_overwrite_call_original_handler(kvn_pdo_statement_execute, execute_data, return_value);
    return;
  }
  zval rv;
  zval *query =
      zend_read_property(statement->ce, statement, "queryString", sizeof("queryString") - 1,
                         /*silent=*/1, &rv);
  if (query != nullptr) ZVAL_DEREF(query);
  ExecuteKnown(query, "PDOStatement::execute", sizeof("PDOStatement::execute") - 1,
               kvn_pdo_statement_execute, execute_data, return_value);
}

// --- mysqli ---

// The native handle of a mysqli_stmt object, or 0 when it has none (closed, not
// constructed, or not a statement at all).
zend_ulong NativeStatement(zend_object *object) {
  if (object == nullptr || g_mysqli_stmt_ce == nullptr ||
      !instanceof_function(object->ce, g_mysqli_stmt_ce)) {
    return 0;
  }
  auto *resource = static_cast<MYSQLI_RESOURCE *>(php_mysqli_fetch_object(object)->ptr);
  if (resource == nullptr || resource->ptr == nullptr) return 0;
  return reinterpret_cast<zend_ulong>(static_cast<MY_STMT *>(resource->ptr)->stmt);
}

zend_object *ObjectArg(zval *arg) {
  return arg != nullptr && Z_TYPE_P(arg) == IS_OBJECT ? Z_OBJ_P(arg) : nullptr;
}

// Statement execution: the statement is the object of the method, or the first
// argument of the function (PHP 8.1 adds an optional parameter array after it).
void MysqliExecute(bool method, const char *function, size_t function_length,
                   zif_handler replacement, zend_execute_data *execute_data, zval *return_value) {
  zend_ulong handle = 0;
  if (SqlProfiling()) {
    handle = NativeStatement(method ? This(execute_data) : ObjectArg(Arg(execute_data, 1)));
  }
  if (handle == 0) {
    kvn_overwrite_call_original_handler(replacement, execute_data, return_value);
    return;
  }
  ExecuteKnown(Recall(handle, nullptr), function, function_length, replacement, execute_data,
               return_value);
}

void kvn_mysqli_stmt_execute(INTERNAL_FUNCTION_PARAMETERS) {
  MysqliExecute(false, "mysqli_stmt_execute", sizeof("mysqli_stmt_execute") - 1,
                kvn_mysqli_stmt_execute, execute_data, return_value);
}

void kvn_mysqli_stmt_execute_method(INTERNAL_FUNCTION_PARAMETERS) {
  MysqliExecute(true, "mysqli_stmt::execute", sizeof("mysqli_stmt::execute") - 1,
                kvn_mysqli_stmt_execute_method, execute_data, return_value);
}

// Preparation: object and query as the method's object and first argument, or the
// function's first and second arguments. `returns_statement`: the call gives the
// new statement (mysqli_prepare), else true on success (mysqli_stmt_prepare).
void MysqliPrepare(bool method, bool returns_statement, zif_handler replacement,
                   zend_execute_data *execute_data, zval *return_value) {
  if (!SqlProfiling()) {
    kvn_overwrite_call_original_handler(replacement, execute_data, return_value);
    return;
  }
  zend_object *object = method ? This(execute_data) : ObjectArg(Arg(execute_data, 1));
  zval *query_arg = Arg(execute_data, method ? 1 : 2);
  zval query;
  ZVAL_UNDEF(&query);
  if (query_arg != nullptr) ZVAL_COPY(&query, query_arg);  // the call may release its arguments
  if (object != nullptr) GC_ADDREF(object);
  kvn_overwrite_call_original_handler(replacement, execute_data, return_value);
  zend_ulong handle = 0;
  if (returns_statement) {
    handle = NativeStatement(ObjectArg(return_value));
  } else if (Z_TYPE_P(return_value) == IS_TRUE) {
    handle = NativeStatement(object);
  }
  if (handle != 0 && g_prepared != nullptr) Remember(handle, nullptr, &query, true);
  zval_ptr_dtor(&query);
  if (object != nullptr) OBJ_RELEASE(object);
}

void kvn_mysqli_prepare(INTERNAL_FUNCTION_PARAMETERS) {
  MysqliPrepare(false, true, kvn_mysqli_prepare, execute_data, return_value);
}
void kvn_mysqli_prepare_method(INTERNAL_FUNCTION_PARAMETERS) {
  MysqliPrepare(true, true, kvn_mysqli_prepare_method, execute_data, return_value);
}
void kvn_mysqli_stmt_prepare(INTERNAL_FUNCTION_PARAMETERS) {
  MysqliPrepare(false, false, kvn_mysqli_stmt_prepare, execute_data, return_value);
}
void kvn_mysqli_stmt_prepare_method(INTERNAL_FUNCTION_PARAMETERS) {
  MysqliPrepare(true, false, kvn_mysqli_stmt_prepare_method, execute_data, return_value);
}

void kvn_mysqli_stmt_construct(INTERNAL_FUNCTION_PARAMETERS) {
  if (!SqlProfiling() || ZEND_CALL_NUM_ARGS(execute_data) != 2) {
    kvn_overwrite_call_original_handler(kvn_mysqli_stmt_construct, execute_data, return_value);
    return;
  }
  zval query;
  ZVAL_COPY(&query, Arg(execute_data, 2));
  kvn_overwrite_call_original_handler(kvn_mysqli_stmt_construct, execute_data, return_value);
  zend_ulong handle = EG(exception) == nullptr ? NativeStatement(This(execute_data)) : 0;
  if (handle != 0) Remember(handle, nullptr, &query, true);
  zval_ptr_dtor(&query);
}

// --- pgsql ---

// The statement name: the second of three arguments or the first of two.
const zend_string *PgStatementName(zend_execute_data *execute_data, uint32_t *query_position) {
  const uint32_t n = ZEND_CALL_NUM_ARGS(execute_data);
  if (n != 2 && n != 3) return nullptr;
  zval *name = Arg(execute_data, n - 1);
  if (query_position != nullptr) *query_position = n;
  return name != nullptr && Z_TYPE_P(name) == IS_STRING ? Z_STR_P(name) : nullptr;
}

// A pgsql connection or result: an object from PHP 8.1 on, a resource before.
bool PgHandle(const zval *value) {
#if PHP_VERSION_ID >= 80100
  return Z_TYPE_P(value) == IS_OBJECT;
#else
  return Z_TYPE_P(value) == IS_RESOURCE;
#endif
}

// `sent`: pg_send_prepare, which takes exactly three arguments and gives true.
void PgPrepare(bool sent, zif_handler replacement, zend_execute_data *execute_data,
               zval *return_value) {
  uint32_t query_position = 0;
  const zend_string *name = nullptr;
  if (SqlProfiling() && (!sent || ZEND_CALL_NUM_ARGS(execute_data) == 3)) {
    name = PgStatementName(execute_data, &query_position);
  }
  if (name == nullptr) {
    kvn_overwrite_call_original_handler(replacement, execute_data, return_value);
    return;
  }
  zend_string *key = zend_string_copy(const_cast<zend_string *>(name));
  zval query;
  ZVAL_COPY(&query, Arg(execute_data, query_position));
  kvn_overwrite_call_original_handler(replacement, execute_data, return_value);
  if (sent ? Z_TYPE_P(return_value) == IS_TRUE : PgHandle(return_value)) {
    Remember(0, key, &query, false);  // a second preparation under one name keeps the first query
  }
  zval_ptr_dtor(&query);
  zend_string_release(key);
}

void PgExecute(bool sent, const char *function, size_t function_length, zif_handler replacement,
               zend_execute_data *execute_data, zval *return_value) {
  const zend_string *name = nullptr;
  if (SqlProfiling() && (!sent || ZEND_CALL_NUM_ARGS(execute_data) == 3)) {
    name = PgStatementName(execute_data, nullptr);
  }
  if (name == nullptr) {
    kvn_overwrite_call_original_handler(replacement, execute_data, return_value);
    return;
  }
  ExecuteKnown(Recall(0, name), function, function_length, replacement, execute_data, return_value);
}

void kvn_pg_prepare(INTERNAL_FUNCTION_PARAMETERS) {
  PgPrepare(false, kvn_pg_prepare, execute_data, return_value);
}
void kvn_pg_send_prepare(INTERNAL_FUNCTION_PARAMETERS) {
  PgPrepare(true, kvn_pg_send_prepare, execute_data, return_value);
}
void kvn_pg_execute(INTERNAL_FUNCTION_PARAMETERS) {
  PgExecute(false, "pg_execute", sizeof("pg_execute") - 1, kvn_pg_execute, execute_data,
            return_value);
}
void kvn_pg_send_execute(INTERNAL_FUNCTION_PARAMETERS) {
  PgExecute(true, "pg_send_execute", sizeof("pg_send_execute") - 1, kvn_pg_send_execute,
            execute_data, return_value);
}

// --- start-up ---

zend_module_entry *LoadedModule(const char *name) {
  return static_cast<zend_module_entry *>(
      zend_hash_str_find_ptr(&module_registry, name, strlen(name)));
}

HashTable *MethodTable(const char *lower_class) {
  auto *ce = static_cast<zend_class_entry *>(
      zend_hash_str_find_ptr(CG(class_table), lower_class, strlen(lower_class)));
  return ce != nullptr ? &ce->function_table : nullptr;
}

void Overwrite(HashTable *table, const char *name, zif_handler replacement, uint32_t kind) {
  if (table == nullptr) {
    KVN_LOG(korvane::ext::kLogError,
            "Can't find current zend function handler '%s' to overwrite, this should not happen",
            name);
    return;
  }
  kvn_add_zend_overwrite(table, name, strlen(name), replacement, kind);
}

// Whether the namer leaves a call to the SQL wrapper, which opens its own frame.
bool SqlOwnFrame(zend_function *function, zif_handler handler) {
  return kvn_sql_module_is_enabled(function->internal_function.module) &&
         kvn_overwrite_kind(handler) == KVN_OVERWRITE_EXECUTING;
}

void kvn_sql_pdo_enable() {
  zend_module_entry *module = LoadedModule("pdo");
  if (module == nullptr) {
    KVN_LOG(
        korvane::ext::kLogInfo,
        "PDO extension is not loaded, Korvane SQL analyzer will be disabled for PDO SQL queries");
    return;
  }
  g_modules[kPdo].entry = module;
  Overwrite(MethodTable("pdostatement"), "execute", kvn_pdo_statement_execute,
            KVN_OVERWRITE_EXECUTING);
}

void kvn_sql_mysqli_enable() {
  zend_module_entry *module = LoadedModule("mysqli");
  if (module == nullptr) {
    KVN_LOG(korvane::ext::kLogInfo,
            "mysqli extension is not loaded, Korvane SQL analyzer will be disabled for mysqli SQL "
            "queries");
    return;
  }
  g_modules[kMysqli].entry = module;
  g_mysqli_stmt_ce = static_cast<zend_class_entry *>(
      zend_hash_str_find_ptr(CG(class_table), "mysqli_stmt", sizeof("mysqli_stmt") - 1));
  HashTable *functions = CG(function_table);
  Overwrite(functions, "mysqli_prepare", kvn_mysqli_prepare, KVN_OVERWRITE_PREPARING);
  Overwrite(functions, "mysqli_stmt_execute", kvn_mysqli_stmt_execute, KVN_OVERWRITE_EXECUTING);
  Overwrite(functions, "mysqli_stmt_prepare", kvn_mysqli_stmt_prepare, KVN_OVERWRITE_PREPARING);
  Overwrite(MethodTable("mysqli"), "prepare", kvn_mysqli_prepare_method, KVN_OVERWRITE_PREPARING);
  HashTable *statement = MethodTable("mysqli_stmt");
  Overwrite(statement, "execute", kvn_mysqli_stmt_execute_method, KVN_OVERWRITE_EXECUTING);
  Overwrite(statement, "prepare", kvn_mysqli_stmt_prepare_method, KVN_OVERWRITE_PREPARING);
  Overwrite(statement, "__construct", kvn_mysqli_stmt_construct, KVN_OVERWRITE_PREPARING);
}

void kvn_sql_pgsql_enable() {
  zend_module_entry *module = LoadedModule("pgsql");
  if (module == nullptr) {
    KVN_LOG(korvane::ext::kLogInfo,
            "pgsql extension is not loaded, Korvane SQL analyzer will be disabled for pgsql SQL "
            "queries");
    return;
  }
  g_modules[kPgsql].entry = module;
  HashTable *functions = CG(function_table);
  Overwrite(functions, "pg_prepare", kvn_pg_prepare, KVN_OVERWRITE_PREPARING);
  Overwrite(functions, "pg_execute", kvn_pg_execute, KVN_OVERWRITE_EXECUTING);
  Overwrite(functions, "pg_send_prepare", kvn_pg_send_prepare, KVN_OVERWRITE_PREPARING);
  Overwrite(functions, "pg_send_execute", kvn_pg_send_execute, KVN_OVERWRITE_EXECUTING);
}

void kvn_sql_oci8_enable() {
  zend_module_entry *module = LoadedModule("oci8");
  if (module == nullptr) {
    KVN_LOG(
        korvane::ext::kLogInfo,
        "oci8 extensions is not loaded, Korvane SQL analyzer will be disabled for oci SQL queries");
    return;
  }
#ifdef KVN_WITH_OCI8
  if (kvn_sql_oci8_install(module) == 0) g_modules[kOci8].entry = module;
#else
  KVN_LOG(
      korvane::ext::kLogInfo,
      "oci8 support is not built in, Korvane SQL analyzer will be disabled for oci SQL queries");
#endif
}

}  // namespace

#ifdef KVN_WITH_OCI8
bool kvn_sql_profiling() { return SqlProfiling(); }
void kvn_sql_call(const char *query, size_t query_length, const char *function,
                  size_t function_length, zif_handler replacement, zend_execute_data *execute_data,
                  zval *return_value) {
  SqlCall(query, query_length, function, function_length, replacement, execute_data, return_value);
}
#endif

bool kvn_sql_module_is_enabled(const zend_module_entry *module) {
  if (module == nullptr) return false;
  for (const SqlModule &m : g_modules) {
    if (m.entry == module) return true;
  }
  return false;
}

void kvn_sql_extension_startup() {
  kvn_sql_pdo_enable();
  kvn_sql_mysqli_enable();
  kvn_sql_pgsql_enable();
  kvn_sql_oci8_enable();
  kvn_sql_frame_predicate = SqlOwnFrame;
}

void kvn_sql_profile_start(uint32_t flags) {
  kvn_sql_profile_close();
  if (!(flags & KVN_FLAG_SQL)) return;
  ALLOC_HASHTABLE(g_prepared);
  zend_hash_init(g_prepared, 8, nullptr, ZVAL_PTR_DTOR, 0);
}

void kvn_sql_profile_close() {
  if (g_prepared == nullptr) return;
  zend_hash_destroy(g_prepared);
  FREE_HASHTABLE(g_prepared);
  g_prepared = nullptr;
}
