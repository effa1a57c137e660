// Copyright korvane authors.
//
// Names of closures and generators. A closure is named by its declaration
// ("{closure}::", short path, "/", first and last line), a closure built from a
// named function or method by that name. A generator function's call that only
// builds the generator is a plain call; the generator's own runs are marked
// "{generator}" and get a frame unless a Generator method's frame stands for them
// (the generator's current opcode tells). Generator methods are named after the
// function the generator runs, which the generator table remembers.

#include "src/profiler/engine_naming.h"
#include "src/profiler/engine_tables.h"

namespace korvane::ext::naming {

namespace {

bool IsClosureName(const zend_function* f) {
  const zend_string* name = f->common.function_name;
  return ZSTR_LEN(name) > 0 && ZSTR_VAL(name)[ZSTR_LEN(name) - 1] == '}';
}

}  // namespace

void NameClosure(const zend_function* f) {
  if (IsClosureName(f) && f->type == ZEND_USER_FUNCTION) {
    kvn_name_append_str("{closure}::");
    AppendFunctionOrigin(f);
    return;
  }
  if (f->common.scope != nullptr) {
    AppendZstr(f->common.scope->name);
    kvn_name_append("::", 2);
  }
  AppendZstr(f->common.function_name);
}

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

}  // namespace korvane::ext::naming
