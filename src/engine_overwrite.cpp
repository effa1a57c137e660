// Copyright korvane authors.

#include "src/engine_overwrite.h"

#include <cstdlib>

#include "src/engine_log.h"
#include "src/engine_support.h"

namespace {

// Maps a handler's address to a malloc'd kvn_overwrite. The table is persistent (last argument 1)
// so it outlives requests, and its destructor frees each entry when it is removed or destroyed.
HashTable *g_registry = nullptr;

zend_ulong Key(zif_handler handler) {
  return static_cast<zend_ulong>(reinterpret_cast<uintptr_t>(handler));
}

const kvn_overwrite *Find(zif_handler handler) {
  if (g_registry == nullptr) return nullptr;
  return static_cast<const kvn_overwrite *>(zend_hash_index_find_ptr(g_registry, Key(handler)));
}

// Each call stores its own copy, so the two keys of one overwrite own separate entries and each is
// freed once. If malloc fails, the key simply stays unregistered.
void Enter(zif_handler key, const kvn_overwrite &content) {
  auto *entry = static_cast<kvn_overwrite *>(malloc(sizeof(kvn_overwrite)));
  if (entry == nullptr) return;
  *entry = content;
  // An existing entry under the same key is replaced and freed by the table's destructor.
  zend_hash_index_update_ptr(g_registry, Key(key), entry);
}

}  // namespace

void kvn_overwrite_registry_create() {
  if (g_registry != nullptr) return;
  g_registry = static_cast<HashTable *>(malloc(sizeof(HashTable)));
  if (g_registry == nullptr) return;
  zend_hash_init(g_registry, 8, nullptr, korvane::ext::_kvn_free_pointer_dtor, 1);
}

void kvn_overwrite_registry_restore_and_destroy() {
  if (g_registry == nullptr) return;
  void *element;
  // Newest first, so a function replaced twice ends with its first saved handler.
  ZEND_HASH_REVERSE_FOREACH_PTR(g_registry, element) {
    auto *entry = static_cast<kvn_overwrite *>(element);
    // Each overwrite sits in the table under two keys with the same content, so its saved handler
    // is written back twice.
    entry->function->internal_function.handler = entry->handler;
  }
  ZEND_HASH_FOREACH_END();
  // Destroying the table runs the destructor, which frees every entry.
  zend_hash_destroy(g_registry);
  free(g_registry);
  g_registry = nullptr;
}

int kvn_add_zend_overwrite(HashTable *function_table, const char *name, size_t length,
                           zif_handler replacement, uint32_t kind) {
  auto *function =
      static_cast<zend_function *>(zend_hash_str_find_ptr(function_table, name, length));
  // Also refuses user functions, which have no internal handler, and a registry that was never
  // created or whose allocation failed.
  if (function == nullptr || function->type != ZEND_INTERNAL_FUNCTION || g_registry == nullptr) {
    KVN_LOG(korvane::ext::kLogError,
            "Can't find current zend function handler '%.*s' to overwrite, this should not happen",
            static_cast<int>(length), name);
    return -1;
  }
  // The current handler is saved before it is swapped. Entering it under both the original and the
  // replacement address lets either one find it.
  kvn_overwrite content{function, function->internal_function.handler, kind};
  function->internal_function.handler = replacement;
  Enter(content.handler, content);
  Enter(replacement, content);
  return 0;
}

// Because both addresses are keys, an original handler passed here returns itself.
zif_handler kvn_overwrite_get_original_handler(zif_handler handler) {
  const kvn_overwrite *entry = Find(handler);
  return entry != nullptr ? entry->handler : nullptr;
}

int64_t kvn_overwrite_kind(zif_handler handler) {
  const kvn_overwrite *entry = Find(handler);
  return entry != nullptr ? entry->kind : -1;
}

void kvn_overwrite_call_original_handler(zif_handler replacement, zend_execute_data *execute_data,
                                         zval *return_value) {
  // An unregistered replacement is logged as fatal and returns without calling anything or
  // touching return_value.
  const kvn_overwrite *entry = Find(replacement);
  if (entry == nullptr) {
    KVN_LOG(korvane::ext::kLogFatal,
            "Can't find old zend function handler, this should not happen");
    return;
  }
  entry->handler(execute_data, return_value);
}
