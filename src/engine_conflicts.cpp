// Copyright korvane authors.

#include "src/engine_conflicts.h"

#include <cstring>

#include "src/engine_log.h"
#include "src/escape.h"

kvn_conflicting_extension kvn_conflicting_extensions[kvn_conflicting_extension_count] = {
    {"suhosin", KVN_CONFLICT_ZEND_EXTENSION, true, false},
    {"snuffleupagus", KVN_CONFLICT_MODULE, true, false},
    {"xdebug", KVN_CONFLICT_MODULE, false, false},
    {"tideways", KVN_CONFLICT_MODULE, false, false},
    {"xhprof", KVN_CONFLICT_MODULE, false, false},
    {"appdynamics_agent", KVN_CONFLICT_MODULE, false, false},
    {"pcov", KVN_CONFLICT_MODULE, false, false},
    {"ioncube", KVN_CONFLICT_ZEND_EXTENSION, false, false},
};

namespace {

bool g_locked = false;

// Logs at warning level either way. A locking entry also sets the process-wide lock. Both kinds
// get `detected` set, so the information page lists warning-only findings as well as locking ones.
void Report(kvn_conflicting_extension *entry) {
  if (entry->locks) {
    KVN_LOG(korvane::ext::kLogWarning,
            "Conflicting extension '%s' detected. Please remove '%s' if you wish to profile with "
            "Korvane. Korvane is locked now",
            entry->name, entry->name);
    g_locked = true;
  } else {
    KVN_LOG(korvane::ext::kLogWarning,
            "Extension '%s' can conflict with Korvane. It is recommended to disable it",
            entry->name);
  }
  entry->detected = true;
}

}  // namespace

void kvn_check_conflicting_php_extensions() {
  for (kvn_conflicting_extension &entry : kvn_conflicting_extensions) {
    if (entry.kind == KVN_CONFLICT_ZEND_EXTENSION) {
      // Walks every loaded Zend extension. Report runs once for each extension whose name contains
      // the entry's name, case-insensitively, so two matches log two warnings.
      for (zend_llist_element *e = zend_extensions.head; e != nullptr; e = e->next) {
        const auto *extension = reinterpret_cast<const zend_extension *>(e->data);
        if (korvane::ext::ContainsIgnoreCase(extension->name, entry.name)) Report(&entry);
      }
    } else if (zend_hash_str_exists(&module_registry, entry.name, strlen(entry.name))) {
      Report(&entry);
    }
  }
}

bool kvn_is_locked() { return g_locked; }

// Runs inside a table its caller opened. It prints one single-column row per detected entry, in
// table order, and prints nothing when none was detected.
void kvn_conflicts_info() {
  for (const kvn_conflicting_extension &entry : kvn_conflicting_extensions) {
    if (!entry.detected) continue;
    char row[64];
    snprintf(row, sizeof(row), "extension '%s' detected", entry.name);
    php_info_print_table_row(1, row);
  }
}
