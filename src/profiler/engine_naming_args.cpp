// Copyright korvane authors.
//
// Arguments in call names: the function-argument table (per request, from the
// agent's handshake) lists calls whose names show some of their arguments, as a
// query after the name ("?1=value&2.key=value"). Values are printed short and escaped: scalars
// as text, arrays as "[]", objects by class, streams by URL or type. A name with
// arguments differs from call to call and is never cached.

#include <cstring>

#include "src/profiler/engine_naming.h"

extern "C" {
#include "ext/standard/file.h"
}

namespace korvane::ext::naming {

bool ArgCheck(zend_execute_data* ex, int64_t* flags) {
  HashTable* table = kvn_fn_args_table();
  if (table == nullptr || zend_hash_num_elements(table) == 0) return false;
  auto* entry =
      static_cast<kvn_fn_args*>(zend_hash_str_find_ptr(table, kvn_name_data(), kvn_name_length()));
  if (entry == nullptr) return false;
  kvn_append_fn_args(entry, ex);
  *flags |= KVN_FRAME_HAS_QUERY;
  return true;
}

}  // namespace korvane::ext::naming

using korvane::ext::naming::AppendEscaped;
using korvane::ext::naming::AppendZstr;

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
