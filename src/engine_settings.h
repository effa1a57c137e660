// Copyright korvane authors.
//
// The korvane.* INI entries, their update handlers and the KORVANE_* environment
// overrides applied at module start (including the MAGENTO_CLOUD_PROJECT
// credentials). Registered and overridden during module start-up, unregistered at
// module shutdown; the handlers also run when PHP code changes a setting.
#pragma once

#include "src/php_korvane.h"

// Update handlers of the entries.
ZEND_INI_MH(kvn_on_update_zstring);
ZEND_INI_MH(kvn_on_update_credential);
ZEND_INI_MH(kvn_on_update_log_level);
ZEND_INI_MH(kvn_on_update_hostname);

// Registers the twelve entries in order (the engine applies php.ini values or
// defaults through the handlers).
void kvn_settings_register(int module_number);

// Applies each set KORVANE_* twin, then the MAGENTO_CLOUD_PROJECT credentials when
// id and token are both empty. `magento_project` is the variable's value read
// before registration, or null.
void kvn_settings_apply_environment(const char *magento_project);

void kvn_settings_unregister(int module_number);
