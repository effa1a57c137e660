// Copyright korvane authors.
//
// Call naming: the name, id and flags of an engine call frame, built in the name
// buffer and interned in the profile arena.

#include <cstdlib>
#include <cstring>

#include "src/engine_measure.h"
#include "src/escape.h"
#include "src/profiler/engine_hooks.h"
#include "src/profiler/engine_tables.h"

extern "C" {
#include "ext/standard/file.h"
#include "zend_closures.h"
#include "zend_generators.h"
}

zend_class_entry* kvn_korvane_probe_ce = nullptr;

namespace {

size_t g_name_length = 0;
bool g_name_truncated = false;
size_t g_timespan_length = 0;  // name length at the timespan check; SIZE_MAX: none
bool g_args_appended = false;

// Names of calls that depend only on the function and the called class, so that
// a repeated call skips building its name. Reset for every profile (names live in
// its arena). Closures share their declaration's opcodes, which key them.
struct CachedName {
  const void* key;
  const zend_class_entry* called;
  const char* name;
  uint32_t length;
  uint32_t timespan_length;  // UINT32_MAX: no timespan check for this name
  uint64_t id;
  uint64_t hash;
  int64_t flags;                // flags the namer adds (the query mark of called_class)
  const zend_string* filename;  // user functions: checked on a hit
  uint32_t line_start;
  bool uncacheable;  // arguments are appended: build the name every time
  bool ignored;      // an internal function that is never profiled
};
CachedName* g_cache = nullptr;
uint32_t g_cache_mask = 0;
uint32_t g_cache_size = 0;

uint32_t CacheSlot(const void* key, const zend_class_entry* called) {
  uint64_t h = (reinterpret_cast<uintptr_t>(key) >> 3) * 0x9E3779B97F4A7C15ull ^
               (reinterpret_cast<uintptr_t>(called) >> 3) * 0xC2B2AE3D27D4EB4Full;
  return static_cast<uint32_t>(h >> 32);
}

__attribute__((always_inline)) inline CachedName* CacheFind(const void* key,
                                                            const zend_class_entry* called) {
  if (g_cache == nullptr) return nullptr;
  for (uint32_t i = CacheSlot(key, called) & g_cache_mask; g_cache[i].key != nullptr;
       i = (i + 1) & g_cache_mask) {
    if (g_cache[i].key == key && g_cache[i].called == called) return &g_cache[i];
  }
  return nullptr;
}

void CacheInsert(const CachedName& entry) {
  if (g_cache == nullptr || (g_cache_size + 1) * 2 > g_cache_mask + 1) {
    uint32_t capacity = g_cache == nullptr ? 1024 : (g_cache_mask + 1) * 2;
    auto* grown = static_cast<CachedName*>(calloc(capacity, sizeof(CachedName)));
    if (grown == nullptr) return;  // the cache is only a shortcut
    CachedName* old = g_cache;
    uint32_t old_capacity = g_cache == nullptr ? 0 : g_cache_mask + 1;
    g_cache = grown;
    g_cache_mask = capacity - 1;
    g_cache_size = 0;
    for (uint32_t i = 0; i < old_capacity; i++) {
      if (old[i].key != nullptr) CacheInsert(old[i]);
    }
    free(old);
  }
  uint32_t i = CacheSlot(entry.key, entry.called) & g_cache_mask;
  while (g_cache[i].key != nullptr) i = (i + 1) & g_cache_mask;
  g_cache[i] = entry;
  g_cache_size++;
}

// Class names of anonymous classes carry a NUL and their origin after it.
size_t VisibleLength(const zend_string* s) { return strnlen(ZSTR_VAL(s), ZSTR_LEN(s)); }

void AppendZstr(const zend_string* s) { kvn_name_append(ZSTR_VAL(s), VisibleLength(s)); }

void AppendShortPath(const char* path) {
  char* shortened = kvn_short_path(path != nullptr ? path : "");
  if (shortened != nullptr) {
    kvn_name_append_str(shortened);
    free(shortened);
  }
}

void AppendEscaped(const char* text, size_t length) {
  size_t bad = korvane::ext::CountBadChars(text, length);
  if (bad == 0) {
    kvn_name_append(text, length);
    return;
  }
  size_t out_length = length + 2 * bad;
  if (g_name_length + out_length > kvn_prof.name_capacity) {
    g_name_truncated = true;
    return;
  }
  korvane::ext::WriteEscaped(text, length, kvn_prof.name_buffer + g_name_length);
  g_name_length += out_length;
}

void AppendLines(uint32_t first, uint32_t last) {
  kvn_name_append_uint(first);
  kvn_name_append("-", 1);
  kvn_name_append_uint(last);
}

// Short path, "/", first and last line of a user function.
void AppendFunctionOrigin(const zend_function* f) {
  AppendShortPath(f->op_array.filename ? ZSTR_VAL(f->op_array.filename) : "");
  kvn_name_append("/", 1);
  AppendLines(f->op_array.line_start, f->op_array.line_end);
}

bool IsClosureName(const zend_function* f) {
  const zend_string* name = f->common.function_name;
  return ZSTR_LEN(name) > 0 && ZSTR_VAL(name)[ZSTR_LEN(name) - 1] == '}';
}

void ArgCheck(zend_execute_data* ex, int64_t* flags) {
  HashTable* table = kvn_fn_args_table();
  if (table == nullptr || zend_hash_num_elements(table) == 0) return;
  auto* entry =
      static_cast<kvn_fn_args*>(zend_hash_str_find_ptr(table, kvn_name_data(), kvn_name_length()));
  if (entry == nullptr) return;
  g_args_appended = true;
  kvn_append_fn_args(entry, ex);
  *flags |= KVN_FRAME_HAS_QUERY;
}

void TimespanCheck(int64_t* flags) {
  g_timespan_length = kvn_name_length();
  uint32_t f = static_cast<uint32_t>(*flags);
  compute_timespan(kvn_name_data(), kvn_name_length(), &f);
  *flags = (*flags & ~int64_t{0xffffffff}) | f;
}

void AppendCalledClass(zend_class_entry* called, int64_t* flags) {
  kvn_name_append((*flags & KVN_FRAME_HAS_QUERY) ? "&" : "?", 1);
  kvn_name_append_str("called_class=");
  AppendZstr(called->name);
  *flags |= KVN_FRAME_HAS_QUERY;
}

// Step for generator functions; returns false when the call gets no frame.
bool DescribeGeneratorStart(zend_execute_data* ex, int64_t* flags) {
  // Only a generator's own frame carries the generator mark; the call that builds
  // the generator runs on the caller's stack (its first opcode may be an argument
  // check), and its result slot is the caller's, not a generator.
  if (!(ZEND_CALL_INFO(ex) & ZEND_CALL_GENERATOR)) {
    *flags &= ~KVN_FRAME_GENERATOR;
    return true;
  }
  auto* generator = reinterpret_cast<zend_generator*>(ex->return_value);
  zend_execute_data* resumer = ex->prev_execute_data;
  if (resumer != nullptr && resumer->func != nullptr &&
      resumer->func->common.scope == zend_ce_generator && Z_TYPE(resumer->This) == IS_OBJECT &&
      generator != nullptr && Z_OBJ(resumer->This) == &generator->std) {
    return false;  // the Generator method's own frame stands for it
  }
  const zend_op* opline = ex->opline;
  if (opline == nullptr) return false;
  switch (opline->opcode) {
    case ZEND_GENERATOR_RETURN:
      return false;
    case ZEND_FREE:
      if (opline[1].opcode == ZEND_GENERATOR_RETURN) return false;
      return generator != nullptr && (generator->flags & ZEND_GENERATOR_CURRENTLY_RUNNING);
    case ZEND_YIELD:
    case ZEND_YIELD_FROM:
      if (generator != nullptr) kvn_generator_enter(generator, ex->func);
      return true;
    case ZEND_INIT_FCALL: {
      if (generator != nullptr) kvn_generator_enter(generator, ex->func);
      zend_function* called = nullptr;
      if (ex->run_time_cache != nullptr) {
        called = static_cast<zend_function*>(*reinterpret_cast<void**>(
            reinterpret_cast<char*>(ex->run_time_cache) + opline->result.num));
      }
      if (called == nullptr && opline->op2_type == IS_CONST) {
        zval* fname = RT_CONSTANT(opline, opline->op2);
        if (Z_TYPE_P(fname) == IS_STRING) {
          called =
              static_cast<zend_function*>(zend_hash_find_ptr(EG(function_table), Z_STR_P(fname)));
        }
      }
      if (called == nullptr) return false;
      if (called->common.fn_flags & ZEND_ACC_GENERATOR) *flags |= KVN_FRAME_LEAVE_OPEN;
      return true;
    }
    default:
      return generator != nullptr && (generator->flags & ZEND_GENERATOR_CURRENTLY_RUNNING);
  }
}

// A Generator method: "{generator}", the caller's class, the generator's function.
void NameGeneratorMethod(zend_execute_data* ex, zend_function* f, int64_t* flags) {
  *flags |= KVN_FRAME_GENERATOR;
  const kvn_generator_info* info = nullptr;
  if (Z_TYPE(ex->This) == IS_OBJECT) {
    info = kvn_generator_lookup(reinterpret_cast<zend_generator*>(Z_OBJ(ex->This)));
  }
  if (info == nullptr) {
    kvn_name_append_str("<unknown generator>");
    return;
  }
  kvn_name_append_str("{generator}");
  zend_execute_data* caller = ex->prev_execute_data;
  if (caller != nullptr && caller->func != nullptr && caller->func->common.scope != nullptr &&
      !(caller->func->common.scope->ce_flags & ZEND_ACC_ANON_CLASS)) {
    AppendZstr(caller->func->common.scope->name);
    kvn_name_append("::", 2);
  }
  AppendZstr(info->function_name);
  kvn_name_append("::", 2);
  if (info->short_path != nullptr) {
    kvn_name_append_str(info->short_path);
    kvn_name_append("/", 1);
    AppendLines(info->line_start, info->line_end);
    kvn_name_append("::", 2);
  }
  AppendZstr(f->common.function_name);
}

// ---- The cache's decisions, shared by the fast path and the whole namer ----
// `called` is null for a function: only methods have a called class.

// Internal functions are cached under their own address; closures and trampolines
// of them are copies whose address may come back for another function.
__attribute__((always_inline)) inline bool InternalCacheable(const zend_function* f) {
  return !(f->common.fn_flags & (ZEND_ACC_CLOSURE | ZEND_ACC_CALL_VIA_TRAMPOLINE));
}

// The early look-up of an internal function: its cached name and flags stand for
// the handler-table checks unless those depend on the profile's flags. Returns the
// usable entry, or null.
__attribute__((always_inline)) inline const CachedName* FindInternal(
    const zend_function* f, const zend_class_entry* called) {
  if (!InternalCacheable(f)) return nullptr;
  if (*kvn_prof.flags & (KVN_FLAG_NO_BUILTINS | KVN_FLAG_SQL | KVN_FLAG_TIMESPANS)) return nullptr;
  const CachedName* hit = CacheFind(f, called);
  return hit != nullptr && !hit->uncacheable ? hit : nullptr;
}

// The descriptor from an early internal hit (flags: the call's, recursion included).
__attribute__((always_inline)) inline kvn_call_info FromInternal(const CachedName* hit,
                                                                 int64_t flags) {
  if (hit->ignored) return kvn_call_info{nullptr, 0, 0, flags | KVN_FRAME_NO_PROFILE, 0};
  return kvn_call_info{hit->name, hit->length, hit->id, flags | hit->flags, hit->hash};
}

// Where a call's name is cached, if it may be. Generator frames and Generator
// methods are named from the generator's state. Trampolines and closures of
// internal functions are copies that live in one call or one object: their address
// may come back for another function. Closures share their declaration's opcodes,
// which key them, and show no called class.
struct CacheKey {
  const void* key;
  const zend_class_entry* called;
};
__attribute__((always_inline)) inline bool NameCacheKey(const zend_function* f,
                                                        const zend_class_entry* called,
                                                        int64_t flags, CacheKey* out) {
  const uint32_t fn_flags = f->common.fn_flags;
  const bool closure = (fn_flags & ZEND_ACC_CLOSURE) != 0;
  if ((flags & KVN_FRAME_GENERATOR) || f->common.scope == zend_ce_generator ||
      (fn_flags & ZEND_ACC_CALL_VIA_TRAMPOLINE) || (closure && f->type == ZEND_INTERNAL_FUNCTION)) {
    return false;
  }
  out->key = closure && f->type == ZEND_USER_FUNCTION
                 ? static_cast<const void*>(f->op_array.opcodes)
                 : static_cast<const void*>(f);
  out->called = closure ? nullptr : called;
  return true;
}

// Whether a cached name stands for this call: not built with arguments, and for a
// user function built for the same declaration (an address can come back for
// another file's function).
__attribute__((always_inline)) inline bool CachedFits(const CachedName* hit,
                                                      const zend_function* f) {
  return !hit->uncacheable &&
         (f->type == ZEND_INTERNAL_FUNCTION ||
          (hit->filename == f->op_array.filename && hit->line_start == f->op_array.line_start));
}

// The descriptor from a cached name (flags: the call's, as naming it would set them
// before the name). The timespan check runs on every call, on the cached prefix.
__attribute__((always_inline)) inline kvn_call_info FromCached(const CachedName* hit,
                                                               int64_t flags) {
  kvn_call_info info{hit->name, hit->length, hit->id, flags | hit->flags, hit->hash};
  if (hit->timespan_length != UINT32_MAX && (*kvn_prof.flags & KVN_FLAG_TIMESPANS)) {
    uint32_t f32 = static_cast<uint32_t>(info.flags);
    compute_timespan(hit->name, hit->timespan_length, &f32);
    info.flags = (info.flags & ~int64_t{0xffffffff}) | f32;
  }
  return info;
}

}  // namespace

void kvn_name_reset() {
  g_name_length = 0;
  g_name_truncated = false;
}

void kvn_name_append(const char* text, size_t length) {
  // Beyond the buffer's room a name is cut: huge argument values must not grow it.
  if (g_name_length + length > kvn_prof.name_capacity) {
    g_name_truncated = true;
    return;
  }
  memcpy(kvn_prof.name_buffer + g_name_length, text, length);
  g_name_length += length;
}

void kvn_name_append_str(const char* text) { kvn_name_append(text, strlen(text)); }

void kvn_name_append_uint(uint64_t value) {
  char digits[24];
  size_t n = 0;
  do {
    digits[sizeof(digits) - 1 - n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  kvn_name_append(digits + sizeof(digits) - n, n);
}

size_t kvn_name_length() { return g_name_length; }
const char* kvn_name_data() { return kvn_prof.name_buffer; }
void kvn_name_truncate(size_t length) {
  if (length < g_name_length) g_name_length = length;
}

void kvn_append_value(zval* value) {
  ZVAL_DEREF(value);
  char number[64];
  switch (Z_TYPE_P(value)) {
    case IS_NULL:
      kvn_name_append_str("null");
      break;
    case IS_FALSE:
      kvn_name_append_str("false");
      break;
    case IS_TRUE:
      kvn_name_append_str("true");
      break;
    case IS_LONG: {
      int n = ap_php_snprintf(number, sizeof(number), ZEND_LONG_FMT, Z_LVAL_P(value));
      kvn_name_append(number, static_cast<size_t>(n));
      break;
    }
    case IS_DOUBLE: {
      // The engine's formatter: "%F" is locale-independent there.
      int n = ap_php_snprintf(number, sizeof(number), "%F", Z_DVAL_P(value));
      if (n > 0) kvn_name_append(number, strnlen(number, sizeof(number)));
      break;
    }
    case IS_STRING:
      AppendEscaped(Z_STRVAL_P(value), Z_STRLEN_P(value));
      break;
    case IS_ARRAY:
      kvn_name_append_str("[]");
      break;
    case IS_OBJECT: {
      zend_class_entry* ce = Z_OBJCE_P(value);
      if (ce->ce_flags & ZEND_ACC_ANON_CLASS) {
        kvn_name_append_str("anonymous-");
        if (ce->parent != nullptr) {
          AppendZstr(ce->parent->name);
        } else {
          kvn_name_append_str("class");
        }
      } else {
        AppendZstr(ce->name);
      }
      break;
    }
    case IS_RESOURCE: {
      const char* type = zend_rsrc_list_get_rsrc_type(Z_RES_P(value));
      if (type == nullptr) {
        kvn_name_append_str("closed resource");
        break;
      }
      if (strncmp(type, "stream", 6) == 0) {
        auto* stream = static_cast<php_stream*>(
            zend_fetch_resource2_ex(value, nullptr, php_file_le_stream(), php_file_le_pstream()));
        if (stream != nullptr) {
          const char* text =
              (stream->wrapper != nullptr && stream->wrapper->is_url && stream->orig_path)
                  ? stream->orig_path
                  : stream->ops->label;
          AppendEscaped(text, strlen(text));
          break;
        }
      }
      AppendEscaped(type, strlen(type));
      break;
    }
    default:
      kvn_name_append_str("unknown type");
  }
}

void kvn_append_fn_args(const kvn_fn_args* entry, zend_execute_data* ex) {
  const uint32_t n = ZEND_CALL_NUM_ARGS(ex);
  if (n == 0) return;
  zend_function* f = ex->func;
  kvn_name_append("?", 1);
  for (uint32_t i = 0; i < entry->count; i++) {
    const kvn_fn_arg& arg = entry->args[i];
    int64_t p = arg.position > 0 ? arg.position : static_cast<int64_t>(n) + 1 + arg.position;
    if (arg.position == 0 || p < 1 || p > static_cast<int64_t>(n)) continue;
    zval* value;
    if (f->type == ZEND_USER_FUNCTION && static_cast<uint32_t>(p) > f->op_array.num_args) {
      // Extra arguments of a user function sit after its variables and temporaries.
      value = ZEND_CALL_VAR_NUM(ex, f->op_array.last_var + f->op_array.T +
                                        (static_cast<uint32_t>(p) - f->op_array.num_args - 1));
    } else {
      value = ZEND_CALL_ARG(ex, static_cast<uint32_t>(p));
    }
    ZVAL_DEREF(value);
    if (arg.key != nullptr) {
      if (Z_TYPE_P(value) != IS_ARRAY) continue;
      zval* element = zend_symtable_str_find(Z_ARRVAL_P(value), arg.key, arg.key_length);
      if (element == nullptr) continue;
      kvn_name_append_uint(static_cast<uint64_t>(p));
      kvn_name_append(".", 1);
      kvn_name_append(arg.key, arg.key_length);
      kvn_name_append("=", 1);
      kvn_append_value(element);
    } else {
      kvn_name_append_uint(static_cast<uint64_t>(p));
      kvn_name_append("=", 1);
      if (Z_TYPE_P(value) == IS_ARRAY) {
        kvn_name_append_str("[]");
      } else {
        kvn_append_value(value);
      }
    }
    kvn_name_append("&", 1);
  }
  kvn_name_truncate(kvn_name_length() - 1);  // the last "&", or the "?" alone
}

namespace {

// The engine's called-scope walk, with its first step inline: that step decides
// for nearly every method call.
inline zend_class_entry* CalledScope(zend_execute_data* ex) {
  if (Z_TYPE(ex->This) == IS_OBJECT) return Z_OBJCE(ex->This);
  if (Z_CE(ex->This) != nullptr) return Z_CE(ex->This);
  return zend_get_called_scope(ex);
}

// The whole namer: every call whose name is not cached yet, and every call of the
// kinds the cache does not hold.
__attribute__((noinline)) kvn_call_info DescribeCall(zend_execute_data* ex, int64_t flags) {
  kvn_call_info info{nullptr, 0, 0, flags, 0};
  zend_function* f = ex->func;
  if (f == nullptr || kvn_prof.name_buffer == nullptr) {
    info.flags |= KVN_FRAME_NO_PROFILE;
    return info;
  }
  kvn_name_reset();
  g_timespan_length = SIZE_MAX;
  g_args_appended = false;
  bool engine_hash_usable = false;  // the function name's stored hash is the id
  bool cacheable = false;
  CacheKey key{};
  int64_t name_flags = 0;  // what naming added to the flags

  if (f->common.function_name == nullptr) {  // code of a file
    kvn_name_append_str("run_init::");
    AppendShortPath(f->type != ZEND_INTERNAL_FUNCTION && f->op_array.filename
                        ? ZSTR_VAL(f->op_array.filename)
                        : "");
    flags = KVN_FRAME_FILE_CODE;
    TimespanCheck(&flags);
  } else {
    flags |= KVN_FRAME_RECURSION;
    // Only methods have a called class that the name can show.
    zend_class_entry* called = f->common.scope != nullptr ? CalledScope(ex) : nullptr;
    if (kvn_korvane_probe_ce != nullptr && called == kvn_korvane_probe_ce &&
        f->type == ZEND_INTERNAL_FUNCTION &&
        !zend_string_equals_literal_ci(f->common.function_name, "addMarker")) {
      info.flags = flags | KVN_FRAME_NO_PROFILE;
      return info;
    }
    if (f->type == ZEND_INTERNAL_FUNCTION) {
      const uint32_t pflags = *kvn_prof.flags;
      zif_handler handler = f->internal_function.handler;
      // A known internal function: its name and its handler-table flags are cached.
      if (const CachedName* hit = FindInternal(f, called)) return FromInternal(hit, flags);
      if ((pflags & KVN_FLAG_NO_BUILTINS) || kvn_is_ignored_builtin(handler)) {
        if (!(pflags & KVN_FLAG_NO_BUILTINS) && InternalCacheable(f)) {
          CachedName entry{};
          entry.key = f;
          entry.called = called;
          entry.ignored = true;
          CacheInsert(entry);
        }
        info.flags = flags | KVN_FRAME_NO_PROFILE;
        return info;
      }
      if ((pflags & KVN_FLAG_CPU) && kvn_is_no_cpu_builtin(handler)) flags |= KVN_FRAME_NO_CPU;
      if ((pflags & KVN_FLAG_SQL) && kvn_is_sql_own_frame(f, handler)) {
        info.flags = flags | KVN_FRAME_NO_PROFILE;  // the SQL wrapper opens its own frame
        return info;
      }
    } else {
      flags |= KVN_FRAME_NO_CPU;
      if (f->common.fn_flags & ZEND_ACC_GENERATOR) {
        flags |= KVN_FRAME_GENERATOR;
        if (!DescribeGeneratorStart(ex, &flags)) {
          info.flags = flags | KVN_FRAME_NO_PROFILE;
          return info;
        }
      }
    }

    zend_class_entry* scope = f->common.scope;
    const bool closure = (f->common.fn_flags & ZEND_ACC_CLOSURE) != 0;
    cacheable = NameCacheKey(f, called, flags, &key);
    if (cacheable) {
      const CachedName* hit = CacheFind(key.key, key.called);
      if (hit != nullptr && CachedFits(hit, f)) return FromCached(hit, flags);
      if (hit != nullptr && hit->uncacheable) cacheable = false;
    }
    const int64_t flags_before_name = flags;
    if (closure) {
      if (IsClosureName(f) && f->type == ZEND_USER_FUNCTION) {
        kvn_name_append_str("{closure}::");
        AppendFunctionOrigin(f);
      } else {
        if (scope != nullptr) {
          AppendZstr(scope->name);
          kvn_name_append("::", 2);
        }
        AppendZstr(f->common.function_name);
      }
    } else if (scope == nullptr) {
      if (flags & KVN_FRAME_GENERATOR) kvn_name_append_str("{generator}");
      AppendZstr(f->common.function_name);
      engine_hash_usable = !(flags & KVN_FRAME_GENERATOR);
      TimespanCheck(&flags);
      size_t before = kvn_name_length();
      ArgCheck(ex, &flags);
      if (kvn_name_length() != before) engine_hash_usable = false;
    } else {
      if (scope == zend_ce_generator) {
        NameGeneratorMethod(ex, f, &flags);
        TimespanCheck(&flags);
      } else if (called != nullptr && (called->ce_flags & ZEND_ACC_ANON_CLASS)) {
        if (flags & KVN_FRAME_GENERATOR) kvn_name_append_str("{generator}");
        if (called->parent != nullptr) {
          AppendZstr(called->parent->name);
        } else {
          kvn_name_append_str("class");
        }
        kvn_name_append("::", 2);
        AppendZstr(f->common.function_name);
        kvn_name_append("::", 2);
        AppendShortPath(called->type == ZEND_USER_CLASS && called->info.user.filename
                            ? ZSTR_VAL(called->info.user.filename)
                            : "");
        kvn_name_append("/", 1);
        if (called->type == ZEND_USER_CLASS) {
          AppendLines(called->info.user.line_start, called->info.user.line_end);
        } else {
          AppendLines(0, 0);
        }
      } else {
        if (flags & KVN_FRAME_GENERATOR) kvn_name_append_str("{generator}");
        AppendZstr(scope->name);
        kvn_name_append("::", 2);
        AppendZstr(f->common.function_name);
        TimespanCheck(&flags);
        ArgCheck(ex, &flags);
      }
      if (called != nullptr && called != scope) AppendCalledClass(called, &flags);
    }
    name_flags = (flags & ~flags_before_name) & ~int64_t{KVN_FRAME_TIMESPAN};
  }

  const size_t length = kvn_name_length();
  info.name = kvn_intern_name(kvn_name_data(), length, &info.hash);
  info.length = length;
  info.id = engine_hash_usable ? zend_string_hash_val(f->common.function_name)
                               : zend_inline_hash_func(kvn_name_data(), length);
  info.flags = flags;
  if (cacheable && !g_name_truncated) {
    CachedName entry{};
    entry.key = key.key;
    entry.called = key.called;
    entry.uncacheable = g_args_appended;
    entry.name = info.name;
    entry.length = static_cast<uint32_t>(length);
    entry.timespan_length =
        g_timespan_length == SIZE_MAX ? UINT32_MAX : static_cast<uint32_t>(g_timespan_length);
    entry.id = info.id;
    entry.hash = info.hash;
    entry.flags = name_flags;
    if (f->type == ZEND_INTERNAL_FUNCTION) entry.flags |= flags & KVN_FRAME_NO_CPU;
    if (f->type != ZEND_INTERNAL_FUNCTION) {
      entry.filename = f->op_array.filename;
      entry.line_start = f->op_array.line_start;
    }
    CacheInsert(entry);
  }
  return info;
}

}  // namespace

// The cached names first, in a small frame: they are nearly every call. A miss goes
// to the whole namer, which makes the same look-ups at its own steps; there they
// find more only for what this path leaves out (a KorvaneProbe method, an internal
// function under the flags checked before its cache, a generator function's call
// that only builds the generator).
kvn_call_info kvn_describe_call(zend_execute_data* ex, int64_t flags) {
  zend_function* f = ex->func;
  if (f == nullptr || g_cache == nullptr || f->common.function_name == nullptr ||
      kvn_prof.name_buffer == nullptr) {
    return DescribeCall(ex, flags);
  }
  zend_class_entry* called = f->common.scope != nullptr ? CalledScope(ex) : nullptr;
  if (f->type == ZEND_INTERNAL_FUNCTION) {
    if (kvn_korvane_probe_ce == nullptr || called != kvn_korvane_probe_ce) {
      if (const CachedName* hit = FindInternal(f, called)) {
        return FromInternal(hit, flags | KVN_FRAME_RECURSION);
      }
    }
  } else if (!(f->common.fn_flags & ZEND_ACC_GENERATOR)) {
    CacheKey key;
    if (NameCacheKey(f, called, flags, &key)) {
      const CachedName* hit = CacheFind(key.key, key.called);
      if (hit != nullptr && CachedFits(hit, f)) {
        return FromCached(hit, flags | KVN_FRAME_RECURSION | KVN_FRAME_NO_CPU);
      }
    }
  }
  return DescribeCall(ex, flags);
}

void kvn_name_cache_reset() {
  free(g_cache);
  g_cache = nullptr;
  g_cache_mask = 0;
  g_cache_size = 0;
}
