// Copyright korvane authors.

#include "src/engine_settings.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "src/engine_support.h"
#include "src/escape.h"
#include "src/settings.h"

using korvane::ext::kSettingCount;
using korvane::ext::kSettings;

namespace {

template <typename T>
T *Field(void *base, void *offset) {
  return reinterpret_cast<T *>(static_cast<char *>(base) + reinterpret_cast<size_t>(offset));
}

// Token settings never show their value on the information page.
ZEND_INI_DISP(kvn_ini_secret_displayer) {
  zend_string *value = (type == ZEND_INI_DISPLAY_ORIG && ini_entry->modified)
                           ? ini_entry->orig_value
                           : ini_entry->value;
  if (value == nullptr || ZSTR_LEN(value) == 0) {
    PUTS(sapi_module.phpinfo_as_text ? "no value" : "<i>no value</i>");
    return;
  }
  char masked[32];
  korvane::ext::MaskSecret(ZSTR_VAL(value), ZSTR_LEN(value), masked, sizeof(masked));
  PUTS(masked);
}

// Where each setting is stored and what checks it, from the settings' own rows.
struct EngineSetting {
  ZEND_INI_MH((*on_modify));
  size_t offset;
};

#define KVN_ENGINE_SETTING(index, name, env, default_value, system_only, secret, on_modify, field) \
  {on_modify, XtOffsetOf(zend_korvane_globals, field)},
constexpr EngineSetting kEngineSettings[kSettingCount] = {KVN_SETTINGS(KVN_ENGINE_SETTING)};
#undef KVN_ENGINE_SETTING

// Built at module start from the settings table; the engine keeps pointers to the
// names and defaults only while registering.
zend_ini_entry_def g_ini_defs[kSettingCount + 1];

zend_ini_entry *FindEntry(const char *name) {
  return static_cast<zend_ini_entry *>(
      zend_hash_str_find_ptr(EG(ini_directives), name, strlen(name)));
}

// Gives an entry a new value at start-up as php.ini would have: the value becomes
// the entry's master value. It is not marked as changed, so a later change by PHP
// code is recorded and undone at request end as usual.
bool ApplyStartupValue(zend_ini_entry *entry, zend_string *value) {
  if (entry->on_modify != nullptr &&
      entry->on_modify(entry, value, entry->mh_arg1, entry->mh_arg2, entry->mh_arg3,
                       korvane::ext::kStageEnvironment) != SUCCESS) {
    return false;
  }
  zend_string *old = entry->value;
  entry->value = value;
  if (old != nullptr) zend_string_release_ex(old, 1);
  return true;
}

}  // namespace

ZEND_INI_MH(kvn_on_update_zstring) {
  *Field<zend_string *>(mh_arg2, mh_arg1) = new_value;
  return SUCCESS;
}

ZEND_INI_MH(kvn_on_update_credential) {
  *Field<zend_string *>(mh_arg2, mh_arg1) = new_value;
  // Request end puts the master value back: it keeps the stage it was set at
  // (php.ini or the environment), not the stage of the restore.
  static int master_stage = ZEND_INI_STAGE_STARTUP;
  if (stage == ZEND_INI_STAGE_STARTUP || stage == korvane::ext::kStageEnvironment) {
    master_stage = stage;
  } else if (stage == ZEND_INI_STAGE_DEACTIVATE) {
    stage = master_stage;
  }
  KORVANE_G(credential_stage) = stage;
  return SUCCESS;
}

ZEND_INI_MH(kvn_on_update_log_level) {
  int64_t level;
  if (new_value == nullptr ||
      !korvane::ext::ParseLogLevel(ZSTR_VAL(new_value), ZSTR_LEN(new_value), &level)) {
    return FAILURE;
  }
  *Field<zend_long>(mh_arg2, mh_arg1) = static_cast<zend_long>(level);
  return SUCCESS;
}

ZEND_INI_MH(kvn_on_update_hostname) {
  char **field = Field<char *>(mh_arg2, mh_arg1);
  if (new_value != nullptr && ZSTR_LEN(new_value) > 0) {
    *field = ZSTR_VAL(new_value);
    return SUCCESS;
  }
  char *buffer = KORVANE_G(hostname_buffer);
  const size_t size = sizeof(KORVANE_G(hostname_buffer));
  if (gethostname(buffer, size) != 0) {
    strncpy(buffer, "Unknown", size);
  }
  buffer[size - 1] = '\0';
  *field = buffer;
  return SUCCESS;
}

void kvn_settings_register(int module_number) {
  for (int i = 0; i < kSettingCount; i++) {
    zend_ini_entry_def &def = g_ini_defs[i];
    def = zend_ini_entry_def{};
    def.name = kSettings[i].name;
    def.name_length = static_cast<uint16_t>(strlen(kSettings[i].name));
    def.value = kSettings[i].default_value;
    def.value_length = static_cast<uint32_t>(strlen(kSettings[i].default_value));
    def.on_modify = kEngineSettings[i].on_modify;
    def.mh_arg1 = reinterpret_cast<void *>(kEngineSettings[i].offset);
    def.mh_arg2 = &korvane_globals;
    def.modifiable = kSettings[i].system_only ? ZEND_INI_SYSTEM : ZEND_INI_ALL;
    if (kSettings[i].secret) def.displayer = kvn_ini_secret_displayer;
  }
  g_ini_defs[kSettingCount] = zend_ini_entry_def{};
  zend_register_ini_entries(g_ini_defs, module_number);
}

void kvn_settings_apply_environment(const char *magento_project) {
  for (int i = 0; i < kSettingCount; i++) {
    const char *value = getenv(kSettings[i].env);
    if (value == nullptr) continue;
    zend_ini_entry *entry = FindEntry(kSettings[i].name);
    if (entry == nullptr) continue;
    zend_string *s = persistent_string_init(value);
    if (!ApplyStartupValue(entry, s)) zend_string_release_ex(s, 1);
  }

  const bool id_empty = KORVANE_G(env_id) == nullptr || ZSTR_LEN(KORVANE_G(env_id)) == 0;
  const bool token_empty = KORVANE_G(env_token) == nullptr || ZSTR_LEN(KORVANE_G(env_token)) == 0;
  if (magento_project == nullptr || !id_empty || !token_empty) return;
  zend_ini_entry *id = FindEntry(kSettings[korvane::ext::kEnvId].name);
  zend_ini_entry *token = FindEntry(kSettings[korvane::ext::kEnvToken].name);
  if (id == nullptr || token == nullptr) return;
  char *text = nullptr;
  spprintf(&text, 0, "magento_%s", magento_project);
  zend_string *credential = persistent_string_init(text);
  efree(text);
  if (!ApplyStartupValue(id, credential)) {
    zend_string_release_ex(credential, 1);
    return;
  }
  ApplyStartupValue(token, zend_string_copy(credential));
}

void kvn_settings_unregister(int module_number) { zend_unregister_ini_entries(module_number); }
