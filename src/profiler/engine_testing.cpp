// Copyright korvane authors.
//
// Functions that only test builds offer to PHP code, so that .phpt tests can start
// a profile with chosen flags and read back its edges, timespans, controller and
// template names. Release builds link engine_testing_none.cpp instead.

#include <string_view>

#include "src/engine_profile.h"
#include "src/profiler/engine_hooks.h"
#include "src/timespan.h"

namespace {

// Empties the fn-args table, then rebuilds it from `source`: each string key names a function, and
// its array lists that function's arguments. Integer keys and non-array values are skipped, and
// nothing happens when the table does not exist. For example, "foo" => [1, [2, "id"]] gives foo
// two arguments: position 1, then position 2 with key "id". A [position, key] pair without index 0
// gets position 0. A key that is not a string leaves that argument with no key.
void FillFnArgs(HashTable* source) {
  HashTable* table = kvn_fn_args_table();
  if (table == nullptr) return;
  zend_hash_clean(table);
  zend_string* name;
  zval* entries;
  ZEND_HASH_FOREACH_STR_KEY_VAL(source, name, entries) {
    if (name == nullptr || Z_TYPE_P(entries) != IS_ARRAY) continue;
    // The entry is sized by the element count, and each element advances `i` once, so `i` stays
    // within `args`.
    kvn_fn_args* entry = kvn_fn_args_new(zend_hash_num_elements(Z_ARRVAL_P(entries)));
    if (entry == nullptr) continue;
    uint32_t i = 0;
    zval* arg;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(entries), arg) {
      // An entry is a position, or [position, key].
      if (Z_TYPE_P(arg) == IS_ARRAY) {
        zval* position = zend_hash_index_find(Z_ARRVAL_P(arg), 0);
        zval* key = zend_hash_index_find(Z_ARRVAL_P(arg), 1);
        entry->args[i].position =
            position != nullptr ? static_cast<int32_t>(zval_get_long(position)) : 0;
        if (key != nullptr && Z_TYPE_P(key) == IS_STRING) {
          entry->args[i].key = strndup(Z_STRVAL_P(key), Z_STRLEN_P(key));
          entry->args[i].key_length = Z_STRLEN_P(key);
        }
      } else {
        entry->args[i].position = static_cast<int32_t>(zval_get_long(arg));
      }
      i++;
    }
    ZEND_HASH_FOREACH_END();
    // The entry is stored under the function's name; an entry already under that name is replaced.
    zend_hash_update_ptr(table, name, entry);
  }
  ZEND_HASH_FOREACH_END();
}

// Takes the flags, then optional fn_args, state, exact, prefixes and threshold_ms, in that order.
// Passing a later argument means passing every one before it. Returns kvn_start's result.
ZEND_FUNCTION(korvane_test_profile_start) {
  zend_long flags = 0, state = 0, threshold_ms = 0;
  HashTable *fn_args = nullptr, *exact = nullptr, *prefixes = nullptr;
  ZEND_PARSE_PARAMETERS_START(1, 6)
  Z_PARAM_LONG(flags)
  Z_PARAM_OPTIONAL
  Z_PARAM_ARRAY_HT(fn_args)
  Z_PARAM_LONG(state)
  Z_PARAM_ARRAY_HT(exact)
  Z_PARAM_ARRAY_HT(prefixes)
  Z_PARAM_LONG(threshold_ms)
  ZEND_PARSE_PARAMETERS_END();
  // The fn-args table is filled before kvn_start runs.
  if (fn_args != nullptr) FillFnArgs(fn_args);
  korvane::ext::TimespanSelection* selection = nullptr;
  // A selection is built only when exact names or prefixes are given; otherwise kvn_start gets
  // null. Elements that are not strings are ignored.
  if (exact != nullptr || prefixes != nullptr) {
    selection = new korvane::ext::TimespanSelection();
    zval* v;
    if (exact != nullptr) {
      ZEND_HASH_FOREACH_VAL(exact, v) {
        if (Z_TYPE_P(v) == IS_STRING)
          selection->AddExact(std::string_view(Z_STRVAL_P(v), Z_STRLEN_P(v)));
      }
      ZEND_HASH_FOREACH_END();
    }
    if (prefixes != nullptr) {
      ZEND_HASH_FOREACH_VAL(prefixes, v) {
        if (Z_TYPE_P(v) == IS_STRING)
          selection->AddPrefix(std::string_view(Z_STRVAL_P(v), Z_STRLEN_P(v)));
      }
      ZEND_HASH_FOREACH_END();
    }
  }
  // State bits are only added here, never cleared; korvane_test_set_state can clear them.
  KORVANE_G(state) |= static_cast<uint32_t>(state);  // light mode, extended sample, late start
  // The threshold is given in milliseconds and passed in microseconds: 250 becomes 250000.
  RETURN_LONG(kvn_start(static_cast<uint32_t>(flags), selection,
                        static_cast<uint64_t>(threshold_ms) * 1000));
}

ZEND_FUNCTION(korvane_test_profile_stop) {
  ZEND_PARSE_PARAMETERS_NONE();
  kvn_stop();
}

ZEND_FUNCTION(korvane_test_profile_close) {
  ZEND_PARSE_PARAMETERS_NONE();
  kvn_close();
}

// Edges in insertion order: key => [ct, wt, cpu, mu, pmu, gc_ct, gc_obj].
ZEND_FUNCTION(korvane_test_profile_edges) {
  // With no live tables (before a start or after a close), the result is an empty array.
  ZEND_PARSE_PARAMETERS_NONE();
  array_init(return_value);
  if (!kvn_prof.tables_live) return;
  for (const kvn_edge* e = kvn_prof.edges.first; e != nullptr; e = e->next) {
    zval row;
    array_init(&row);
    add_assoc_long(&row, "ct", e->count);
    add_assoc_long(&row, "wt", e->wt);
    add_assoc_long(&row, "cpu", e->cpu);
    add_assoc_long(&row, "mu", e->mu);
    add_assoc_long(&row, "pmu", e->pmu);
    add_assoc_long(&row, "gc_ct", e->gc_ct);
    add_assoc_long(&row, "gc_obj", e->gc_num_obj);
    // Rows are keyed by the edge's key text and follow the edge list from `edges.first`. A
    // repeated key would overwrite the earlier row but keep its position.
    zend_hash_str_update(Z_ARRVAL_P(return_value), e->key, e->key_length, &row);
  }
}

// Timespan list: [kind, key or null] pairs.
ZEND_FUNCTION(korvane_test_profile_timespans) {
  ZEND_PARSE_PARAMETERS_NONE();
  array_init(return_value);
  // `count` holds the kind (KVN_TIMESPAN_START or KVN_TIMESPAN_END). Start records carry no key,
  // so they give null. After a close, the list head is null and the result is empty.
  for (const kvn_edge* e = kvn_prof.timespan_first; e != nullptr; e = e->next) {
    zval row;
    array_init(&row);
    add_next_index_long(&row, e->count);
    if (e->key != nullptr) {
      add_next_index_stringl(&row, e->key, e->key_length);
    } else {
      add_next_index_null(&row);
    }
    add_next_index_zval(return_value, &row);
  }
}

// The request's timeline origin: [wall, cpu, mu, pmu, flags], or null when unset.
ZEND_FUNCTION(korvane_test_timeline_origin) {
  ZEND_PARSE_PARAMETERS_NONE();
  // Returns null until the request has a timeline origin.
  if (!KORVANE_G(has_timeline_origin)) RETURN_NULL();
  const kvn_measure& origin = KORVANE_G(timeline_origin);
  array_init(return_value);
  add_assoc_long(return_value, "wall", static_cast<zend_long>(origin.wall));
  add_assoc_long(return_value, "cpu", static_cast<zend_long>(origin.cpu));
  add_assoc_long(return_value, "mu", static_cast<zend_long>(origin.memory));
  add_assoc_long(return_value, "pmu", static_cast<zend_long>(origin.peak));
  add_assoc_long(return_value, "flags", origin.flags);
}

ZEND_FUNCTION(korvane_test_controller) {
  ZEND_PARSE_PARAMETERS_NONE();
  array_init(return_value);
  add_assoc_long(return_value, "state", KORVANE_G(controller_state));
  zend_string* name = KORVANE_G(controller_name);
  // `zend_string_copy` adds a reference to the stored name. When there is no name, an empty string
  // is returned.
  add_assoc_str(return_value, "name",
                name != nullptr ? zend_string_copy(name) : ZSTR_EMPTY_ALLOC());
}

ZEND_FUNCTION(korvane_test_set_state) {
  zend_long set = 0, clear = 0;
  ZEND_PARSE_PARAMETERS_START(2, 2)
  Z_PARAM_LONG(set)
  Z_PARAM_LONG(clear)
  ZEND_PARSE_PARAMETERS_END();
  // The set bits are applied first, then the clear bits, so a bit in both ends up cleared. For
  // example, state 0x01 with set 0x20 and clear 0x21 gives 0x00. The new word is returned.
  KORVANE_G(state) =
      (KORVANE_G(state) | static_cast<uint32_t>(set)) & ~static_cast<uint32_t>(clear);
  RETURN_LONG(KORVANE_G(state));
}

ZEND_FUNCTION(korvane_test_template_names) {
  ZEND_PARSE_PARAMETERS_NONE();
  HashTable* table = kvn_template_names();
  if (table == nullptr) {
    array_init(return_value);
    return;
  }
  // Returns a duplicate of the names table, so changes on the PHP side do not reach it. With no
  // table, an empty array is returned.
  RETURN_ARR(zend_array_dup(table));
}

// Bytes of the profile arena the process holds now, profiling or not.
ZEND_FUNCTION(korvane_test_profile_arena_bytes) {
  ZEND_PARSE_PARAMETERS_NONE();
  // Reads the usage of the heap kept in KORVANE_G(profile_heap).
  RETURN_LONG(static_cast<zend_long>(kvn_alloc_heap_get_usage(KORVANE_G(profile_heap))));
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_profile_start, 0, 0, 1)
ZEND_ARG_INFO(0, flags)
ZEND_ARG_INFO(0, fn_args)
ZEND_ARG_INFO(0, state)
ZEND_ARG_INFO(0, exact)
ZEND_ARG_INFO(0, prefixes)
ZEND_ARG_INFO(0, threshold_ms)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_none, 0, 0, 0)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_set_state, 0, 0, 2)
ZEND_ARG_INFO(0, set)
ZEND_ARG_INFO(0, clear)
ZEND_END_ARG_INFO()

const zend_function_entry kProfilerTestFunctions[] = {
    ZEND_FE(korvane_test_profile_start, arginfo_profile_start) ZEND_FE(
        korvane_test_profile_stop, arginfo_none) ZEND_FE(korvane_test_profile_close, arginfo_none)
        ZEND_FE(korvane_test_profile_edges, arginfo_none)
            ZEND_FE(korvane_test_profile_timespans, arginfo_none)
                ZEND_FE(korvane_test_timeline_origin, arginfo_none)
                    ZEND_FE(korvane_test_controller, arginfo_none)
                        ZEND_FE(korvane_test_set_state, arginfo_set_state)
                            ZEND_FE(korvane_test_template_names, arginfo_none) ZEND_FE(
                                korvane_test_profile_arena_bytes, arginfo_none) ZEND_FE_END};

}  // namespace

void kvn_profiler_register_test_functions() {
  // Registers the test functions persistently, with no owning module.
  zend_register_functions(nullptr, kProfilerTestFunctions, nullptr, MODULE_PERSISTENT);
}
