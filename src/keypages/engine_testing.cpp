// Copyright korvane authors.
//
// Test builds: functions that set the worker's key pages and match against them
// from PHP code.

#include <cstdlib>
#include <cstring>

#include "src/keypages/keypages.h"
#include "src/trace/trace.h"

namespace {

void CopyField(char *target, size_t size, HashTable *page, const char *key) {
  zval *v = zend_hash_str_find(page, key, strlen(key));
  if (v == nullptr || Z_TYPE_P(v) != IS_STRING) return;
  strncpy(target, Z_STRVAL_P(v), size - 1);
  target[size - 1] = 0;
}

// korvane_test_key_pages(array $pages): replaces the key pages; each page is an
// array with "id", "http_method", "matcher_type", "matcher_pattern", "profile".
ZEND_FUNCTION(korvane_test_key_pages) {
  HashTable *pages;
  ZEND_PARSE_PARAMETERS_START(1, 1)
  Z_PARAM_ARRAY_HT(pages)
  ZEND_PARSE_PARAMETERS_END();
  kvn_key_page_list &list = kvn_apm_config.key_pages;
  const uint32_t count = zend_hash_num_elements(pages);
  auto *items = static_cast<kvn_key_page *>(calloc(count > 0 ? count : 1, sizeof(kvn_key_page)));
  if (items == nullptr) RETURN_FALSE;
  free(list.items);
  list.items = items;
  list.capacity = count > 0 ? count : 1;
  list.count = 0;
  zval *page;
  ZEND_HASH_FOREACH_VAL(pages, page) {
    if (Z_TYPE_P(page) != IS_ARRAY) continue;
    kvn_key_page &p = list.items[list.count++];
    strcpy(p.http_method, "*");
    CopyField(p.id, sizeof p.id, Z_ARRVAL_P(page), "id");
    CopyField(p.http_method, sizeof p.http_method, Z_ARRVAL_P(page), "http_method");
    CopyField(p.matcher_type, sizeof p.matcher_type, Z_ARRVAL_P(page), "matcher_type");
    CopyField(p.matcher_pattern, sizeof p.matcher_pattern, Z_ARRVAL_P(page), "matcher_pattern");
    zval *profile = zend_hash_str_find(Z_ARRVAL_P(page), ZEND_STRL("profile"));
    p.profile = profile != nullptr && zend_is_true(profile) ? 1 : 0;
  }
  ZEND_HASH_FOREACH_END();
  RETURN_TRUE;
}

// korvane_test_key_page_match(string $type, string $method, string $subject): the
// id of the first matching page, or null.
ZEND_FUNCTION(korvane_test_key_page_match) {
  zend_string *type, *method, *subject;
  ZEND_PARSE_PARAMETERS_START(3, 3)
  Z_PARAM_STR(type)
  Z_PARAM_STR(method)
  Z_PARAM_STR(subject)
  ZEND_PARSE_PARAMETERS_END();
  const kvn_key_page *page = kvn_apm_find_key_page(ZSTR_VAL(type), ZSTR_VAL(method), subject);
  if (page == nullptr) RETURN_NULL();
  RETURN_STRING(page->id);
}

// korvane_test_key_page_profiles(): the pages' profile flags, by id.
ZEND_FUNCTION(korvane_test_key_page_profiles) {
  ZEND_PARSE_PARAMETERS_NONE();
  array_init(return_value);
  const kvn_key_page_list &list = kvn_apm_config.key_pages;
  for (uint32_t i = 0; i < list.count; i++)
    add_assoc_long(return_value, list.items[i].id, list.items[i].profile);
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_none, 0, 0, 0)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_one, 0, 0, 1)
ZEND_ARG_INFO(0, a)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_three, 0, 0, 3)
ZEND_ARG_INFO(0, a)
ZEND_ARG_INFO(0, b)
ZEND_ARG_INFO(0, c)
ZEND_END_ARG_INFO()

// clang-format off
const zend_function_entry kKeyPageTestFunctions[] = {
    ZEND_FE(korvane_test_key_pages, arginfo_one)
    ZEND_FE(korvane_test_key_page_match, arginfo_three)
    ZEND_FE(korvane_test_key_page_profiles, arginfo_none)
    ZEND_FE_END};
// clang-format on

}  // namespace

void kvn_keypages_register_test_functions() {
  zend_register_functions(nullptr, kKeyPageTestFunctions, nullptr, MODULE_PERSISTENT);
}
