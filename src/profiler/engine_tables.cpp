// Copyright korvane authors.

#include "src/profiler/engine_tables.h"

#include <cstdlib>
#include <cstring>

#include "src/engine_overwrite.h"
#include "src/escape.h"
#include "src/profiler/builtin_lists.h"

bool (*kvn_sql_frame_predicate)(zend_function* function, zif_handler handler) = nullptr;

namespace {

// An open-addressing set of handler addresses; lookups are on the hot path.
struct HandlerSet {
  // Each slot holds a handler address, and zero marks an empty slot. `mask` is the capacity minus
  // one, and the capacity is a power of two (64, then doubled). `size` counts the filled slots.
  uintptr_t* slots;
  uint32_t mask;
  uint32_t size;
};

HandlerSet g_ignored;
HandlerSet g_no_cpu;
bool g_tables_built = false;  // most processes never profile: the tables wait for the first
HashTable* g_generators;      // zend_generator* -> kvn_generator_info*

// Drops the low 4 bits of the address, multiplies by a fixed odd 64-bit constant, and keeps the
// top 32 bits of the product, masked to the table.
uint32_t Slot(uintptr_t key, uint32_t mask) {
  return static_cast<uint32_t>((key >> 4) * 0x9E3779B97F4A7C15ull >> 32) & mask;
}

void SetInsert(HandlerSet* set, zif_handler handler) {
  auto key = reinterpret_cast<uintptr_t>(handler);
  // Zero is the empty-slot marker, so a null handler cannot be stored.
  if (key == 0) return;
  // Grows before the table would pass half full. With 64 slots and 31 filled, (31+1)*2 = 64 is not
  // above 64, so the 32nd key goes in. With 32 filled, 66 > 64, so the table doubles to 128 first.
  if (set->slots == nullptr || (set->size + 1) * 2 > set->mask + 1) {
    uint32_t capacity = set->slots == nullptr ? 64 : (set->mask + 1) * 2;
    auto* slots = static_cast<uintptr_t*>(calloc(capacity, sizeof(uintptr_t)));
    // On allocation failure the key is dropped and the old table stays, so later lookups for that
    // handler simply miss.
    if (slots == nullptr) return;
    HandlerSet grown{slots, capacity - 1, 0};
    if (set->slots != nullptr) {
      // Reinserts every filled slot into the larger table by linear probing. The old table holds
      // no duplicates, so this needs no equality check.
      for (uint32_t i = 0; i <= set->mask; i++) {
        if (set->slots[i] == 0) continue;
        uint32_t j = Slot(set->slots[i], grown.mask);
        while (grown.slots[j] != 0) j = (j + 1) & grown.mask;
        grown.slots[j] = set->slots[i];
        grown.size++;
      }
      free(set->slots);
    }
    *set = grown;
  }
  uint32_t i = Slot(key, set->mask);
  // Linear probing always finds an empty slot, because the growth rule keeps at least half the
  // slots empty. A key already present returns without changing `size`.
  for (; set->slots[i] != 0; i = (i + 1) & set->mask) {
    if (set->slots[i] == key) return;
  }
  set->slots[i] = key;
  set->size++;
}

bool SetContains(const HandlerSet& set, zif_handler handler) {
  if (set.slots == nullptr) return false;
  auto key = reinterpret_cast<uintptr_t>(handler);
  // The probe stops at the first empty slot. This is correct only because nothing is ever removed
  // from a set.
  for (uint32_t i = Slot(key, set.mask); set.slots[i] != 0; i = (i + 1) & set.mask) {
    if (set.slots[i] == key) return true;
  }
  return false;
}

void InsertFunction(HandlerSet* set, zend_function* f) {
  // Only internal functions have a handler to store. Null and user functions are skipped.
  if (f == nullptr || f->type != ZEND_INTERNAL_FUNCTION) return;
  zif_handler saved = kvn_overwrite_get_original_handler(f->internal_function.handler);
  SetInsert(set, saved != nullptr ? saved : f->internal_function.handler);
}

// A plain name is looked up as given. "Class::method" lowercases both parts. "Class::*" inserts
// every method of the class.
void InsertByName(HandlerSet* set, const char* name) {
  const char* colons = strstr(name, "::");
  if (colons == nullptr) {
    InsertFunction(set, static_cast<zend_function*>(
                            zend_hash_str_find_ptr(CG(function_table), name, strlen(name))));
    return;
  }
  zend_string* class_name = zend_string_init(name, static_cast<size_t>(colons - name), 0);
  zend_string* lower = zend_string_tolower(class_name);
  auto* ce = static_cast<zend_class_entry*>(zend_hash_find_ptr(CG(class_table), lower));
  zend_string_release(lower);
  zend_string_release(class_name);
  if (ce == nullptr) return;  // not loaded: skipped
  const char* method = colons + 2;
  if (strcmp(method, "*") == 0) {
    zval* entry;
    ZEND_HASH_FOREACH_VAL(&ce->function_table, entry) {
      InsertFunction(set, static_cast<zend_function*>(Z_PTR_P(entry)));
    }
    ZEND_HASH_FOREACH_END();
    return;
  }
  zend_string* method_name = zend_string_init(method, strlen(method), 0);
  zend_string* method_lower = zend_string_tolower(method_name);
  InsertFunction(
      set, static_cast<zend_function*>(zend_hash_find_ptr(&ce->function_table, method_lower)));
  zend_string_release(method_lower);
  zend_string_release(method_name);
}

void GeneratorDtor(zval* value) {
  auto* info = static_cast<kvn_generator_info*>(Z_PTR_P(value));
  // Drops the reference taken in kvn_generator_enter. `short_path` is null for anything but a
  // closure.
  zend_string_release(info->function_name);
  free(info->short_path);
  free(info);
}

}  // namespace

void kvn_builtin_tables_build() {
  if (g_tables_built) return;
  // Set before inserting, so a name that failed to resolve is not retried until
  // kvn_builtin_tables_destroy clears the flag.
  g_tables_built = true;
  for (size_t i = 0; i < korvane::ext::kDefaultIgnoredFunctionCount; i++) {
    InsertByName(&g_ignored, korvane::ext::kDefaultIgnoredFunctions[i]);
  }
  for (size_t i = 0; i < korvane::ext::kNoCpuBuiltinCount; i++) {
    InsertByName(&g_no_cpu, korvane::ext::kNoCpuBuiltins[i]);
  }
  for (size_t i = 0; i < korvane::ext::kNoCpuBuiltinsSincePhp7Count; i++) {
    InsertByName(&g_no_cpu, korvane::ext::kNoCpuBuiltinsSincePhp7[i]);
  }
}

void kvn_builtin_tables_destroy() {
  free(g_ignored.slots);
  free(g_no_cpu.slots);
  // Empties both sets, so the next build starts from an empty table.
  g_ignored = HandlerSet{};
  g_no_cpu = HandlerSet{};
  g_tables_built = false;
}

bool kvn_is_ignored_builtin(zif_handler handler) { return SetContains(g_ignored, handler); }
bool kvn_is_no_cpu_builtin(zif_handler handler) { return SetContains(g_no_cpu, handler); }

bool kvn_is_sql_own_frame(zend_function* function, zif_handler handler) {
  // With no predicate installed, no function counts as framed by the SQL wrapper.
  if (kvn_sql_frame_predicate == nullptr) return false;
  // Inside an autoloader the wrapper does not frame its call.
  if (EG(in_autoload) != nullptr && zend_hash_num_elements(EG(in_autoload)) > 0) return false;
  return kvn_sql_frame_predicate(function, handler);
}

void kvn_generator_enter(zend_generator* generator, zend_function* function) {
  if (g_generators == nullptr) {
    g_generators = static_cast<HashTable*>(malloc(sizeof(HashTable)));
    if (g_generators == nullptr) return;
    // The table is persistent (flag 1, malloc'd), so it does not depend on the request allocator.
    // It lasts until kvn_generator_table_destroy.
    zend_hash_init(g_generators, 8, nullptr, GeneratorDtor, 1);
  }
  auto key = reinterpret_cast<zend_ulong>(generator);
  auto* known = static_cast<kvn_generator_info*>(zend_hash_index_find_ptr(g_generators, key));
  // The same generator running the same function keeps its entry. Any other function at that
  // address means a new generator, so the entry is replaced.
  if (known != nullptr && known->function == function) return;
  auto* info = static_cast<kvn_generator_info*>(calloc(1, sizeof(kvn_generator_info)));
  if (info == nullptr) return;
  info->function_name = zend_string_copy(function->common.function_name);
  info->function = function;
  // Only user closures record a path and a line range. Other fields stay zero from calloc.
  if ((function->common.fn_flags & ZEND_ACC_CLOSURE) && function->type == ZEND_USER_FUNCTION) {
    info->short_path =
        kvn_short_path(function->op_array.filename ? ZSTR_VAL(function->op_array.filename) : "");
    info->line_start = function->op_array.line_start;
    info->line_end = function->op_array.line_end;
  }
  zend_hash_index_update_ptr(g_generators, key, info);  // a reused address replaces the old entry
}

const kvn_generator_info* kvn_generator_lookup(zend_generator* generator) {
  // Refreshes the entry from the function the generator runs now. A generator with no execute_data
  // returns whatever was stored last, or null.
  zend_execute_data* running = generator->execute_data;
  if (running != nullptr && running->func != nullptr) {
    kvn_generator_enter(generator, running->func);  // new, or a reused address
  }
  if (g_generators == nullptr) return nullptr;
  return static_cast<kvn_generator_info*>(
      zend_hash_index_find_ptr(g_generators, reinterpret_cast<zend_ulong>(generator)));
}

void kvn_generator_table_destroy() {
  if (g_generators == nullptr) return;
  zend_hash_destroy(g_generators);
  free(g_generators);
  g_generators = nullptr;
}
