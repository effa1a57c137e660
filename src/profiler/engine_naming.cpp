// Copyright korvane authors.
//
// The whole namer: the name, id and flags of an engine call frame that the name
// cache cannot answer (engine_name_cache.cpp tries it first). File code is
// "run_init::" and its short path; a function is its name; a method is its class,
// "::" and its name, with "?called_class=" when called on another class; a method
// of an anonymous class is its parent (or "class"), the method, and the class's
// origin. Closures and generators are named in engine_naming_closures.cpp,
// configured arguments appended in engine_naming_args.cpp. The name is interned in
// the profile arena, and cached when it depends only on the function and the
// called class.

#include <cstdint>

#include "src/profiler/engine_naming.h"
#include "src/profiler/engine_tables.h"

namespace korvane::ext::naming {

namespace {

// Marks a timespan call (the timespan table matches the name so far), and
// remembers where the name was when it was checked.
void TimespanCheck(int64_t* flags, size_t* timespan_length) {
  *timespan_length = kvn_name_length();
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

}  // namespace

kvn_call_info DescribeCall(zend_execute_data* ex, int64_t flags) {
  kvn_call_info info{nullptr, 0, 0, flags, 0};
  zend_function* f = ex->func;
  if (f == nullptr || kvn_prof.name_buffer == nullptr) {
    info.flags |= KVN_FRAME_NO_PROFILE;
    return info;
  }
  kvn_name_reset();
  size_t timespan_length = SIZE_MAX;  // name length at the timespan check
  bool args_appended = false;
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
    TimespanCheck(&flags, &timespan_length);
  } else {
    flags |= KVN_FRAME_RECURSION;
    // Only methods have a called class that the name can show.
    zend_class_entry* called = f->common.scope != nullptr ? CalledScope(ex) : nullptr;
    if (CalledOnProbe(called) && f->type == ZEND_INTERNAL_FUNCTION &&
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
      NameClosure(f);
    } else if (scope == nullptr) {
      if (flags & KVN_FRAME_GENERATOR) kvn_name_append_str("{generator}");
      AppendZstr(f->common.function_name);
      engine_hash_usable = !(flags & KVN_FRAME_GENERATOR);
      TimespanCheck(&flags, &timespan_length);
      size_t before = kvn_name_length();
      args_appended = ArgCheck(ex, &flags);
      if (kvn_name_length() != before) engine_hash_usable = false;
    } else {
      if (scope == zend_ce_generator) {
        NameGeneratorMethod(ex, f, &flags);
        TimespanCheck(&flags, &timespan_length);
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
        TimespanCheck(&flags, &timespan_length);
        args_appended = ArgCheck(ex, &flags);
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
  if (cacheable && !g_name.truncated) {
    CachedName entry{};
    entry.key = key.key;
    entry.called = key.called;
    entry.uncacheable = args_appended;
    entry.name = info.name;
    entry.length = static_cast<uint32_t>(length);
    entry.timespan_length =
        timespan_length == SIZE_MAX ? UINT32_MAX : static_cast<uint32_t>(timespan_length);
    entry.id = info.id;
    entry.hash = info.hash;
    entry.depth = kvn_recursion_cell(info.id);
    info.depth = entry.depth;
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

}  // namespace korvane::ext::naming
