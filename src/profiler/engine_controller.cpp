// Copyright korvane authors.
//
// Controller detection: recognises the request's controller in common PHP
// frameworks from the calls they make (event dispatch, routing), and the template
// and page-cache checks around user calls. Class and method names are the
// frameworks' own; comparisons are exact, lengths first.

#include <cstring>

#include "src/engine_log.h"
#include "src/escape.h"
#include "src/keypages/keypages.h"
#include "src/profiler/engine_profiler.h"

extern "C" {
#include "zend_closures.h"
}

namespace {

// Magento dispatch events whose names start with this prefix carry the controller in the rest of
// the name; DetectMagento only names the request when the event is strictly longer than the
// prefix.
constexpr char kPredispatch[] = "controller_action_predispatch_";
constexpr size_t kPredispatchLength = sizeof(kPredispatch) - 1;  // 30

// A null string never matches, and N - 1 leaves out the literal's closing NUL. Lengths are
// compared first, so memcmp only runs on strings of equal length.
template <size_t N>
bool Equals(const zend_string* s, const char (&literal)[N]) {
  return s != nullptr && ZSTR_LEN(s) == N - 1 && memcmp(ZSTR_VAL(s), literal, N - 1) == 0;
}

template <size_t N>
bool ClassIs(const zend_class_entry* ce, const char (&literal)[N]) {
  return ce != nullptr && Equals(ce->name, literal);
}

// Returns the n-th argument (counting from 1), dereferenced, or null when n is 0 or beyond the
// passed count. A user function keeps arguments past its declared parameters after its compiled
// variables and temporaries. For example, with num_args 2, last_var 5 and T 3, argument 4 is read
// from slot 5 + 3 + (4 - 2 - 1) = 9. Every other argument is at its normal slot.
zval* Arg(zend_execute_data* ex, uint32_t n) {
  if (n == 0 || n > ZEND_CALL_NUM_ARGS(ex)) return nullptr;
  zend_function* f = ex->func;
  zval* value;
  if (f->type == ZEND_USER_FUNCTION && n > f->op_array.num_args) {
    value = ZEND_CALL_VAR_NUM(
        ex, f->op_array.last_var + f->op_array.T + (n - f->op_array.num_args - 1));
  } else {
    value = ZEND_CALL_ARG(ex, n);
  }
  ZVAL_DEREF(value);
  return value;
}

// The value of a private property that `declaring` itself declares, read from obj.
template <size_t N>
zval* PrivateProperty(zend_object* obj, zend_class_entry* declaring, const char (&name)[N]) {
  // DetectExpressive passes the function's scope here, and that scope can be null.
  if (declaring == nullptr) return nullptr;
  auto* info = static_cast<zend_property_info*>(
      zend_hash_str_find_ptr(&declaring->properties_info, name, N - 1));
  // The property must be private, non-static and declared by `declaring` itself, and obj must be
  // an instance of it, so that info->offset names a slot of obj.
  if (info == nullptr || !(info->flags & ZEND_ACC_PRIVATE) || (info->flags & ZEND_ACC_STATIC) ||
      info->ce != declaring || !instanceof_function(obj->ce, declaring)) {
    return nullptr;
  }
  zval* value = OBJ_PROP(obj, info->offset);
  // An undefined slot (unset or never initialised) counts as absent.
  if (Z_TYPE_P(value) == IS_UNDEF) return nullptr;
  ZVAL_DEREF(value);
  return value;
}

// The first class from obj's class upwards that declares a private property `name`.
template <size_t N>
zval* InheritedPrivateProperty(zend_object* obj, const char (&name)[N]) {
  // Each class in the chain can declare its own private property with this name. The one declared
  // nearest obj's class wins.
  for (zend_class_entry* ce = obj->ce; ce != nullptr; ce = ce->parent) {
    if (zval* value = PrivateProperty(obj, ce, name)) return value;
  }
  return nullptr;
}

// Class table keys are lowercase names, so callers pass lowercase. A class that is not loaded
// yields null, and the lookup starts no autoloading.
zend_class_entry* LoadedClass(const char* lower_name) {
  return static_cast<zend_class_entry*>(
      zend_hash_str_find_ptr(EG(class_table), lower_name, strlen(lower_name)));
}

void SetState(int state) { KORVANE_G(controller_state) = state; }

// Builds "Class::method" as a new string. Each caller hands it to kvn_set_controllername, which
// takes ownership.
zend_string* ClassMethodName(zend_string* class_name, zend_string* method) {
  return zend_strpprintf(0, "%s::%s", ZSTR_VAL(class_name), ZSTR_VAL(method));
}

void DetectSymfony(zend_execute_data* ex) {
  zend_class_entry* called = zend_get_called_scope(ex);
  // When the called class is the arguments event, setController is ignored.
  if (ClassIs(called, "Symfony\\Component\\HttpKernel\\Event\\ControllerArgumentsEvent")) return;
  zend_execute_data* caller = ex->prev_execute_data;
  // A call made from Drupal's wrapper subscriber only marks the request as Drupal and sets no
  // name. A later call from elsewhere keeps that Drupal state (see below) and names the
  // controller.
  if (caller != nullptr && caller->func != nullptr &&
      ClassIs(caller->func->common.scope,
              "Drupal\\Core\\EventSubscriber\\EarlyRenderingControllerWrapperSubscriber")) {
    SetState(KVN_CONTROLLER_DRUPAL);
    return;
  }
  if (Z_TYPE(ex->This) != IS_OBJECT) return;
  zval* request_type = InheritedPrivateProperty(Z_OBJ(ex->This), "requestType");
  // The value is the private requestType declared nearest the event's class, and only the integer
  // 1 goes on.
  if (request_type == nullptr || Z_TYPE_P(request_type) != IS_LONG || Z_LVAL_P(request_type) != 1) {
    return;  // a sub-request
  }
  zval* controller = Arg(ex, 1);
  if (controller == nullptr) return;
  if (KORVANE_G(controller_state) != KVN_CONTROLLER_DRUPAL) SetState(KVN_CONTROLLER_SYMFONY);
  kvn_set_controllername(kvn_extract_controllername(controller));
}

void DetectLaravel(zend_execute_data* ex) {
  uint32_t n = ZEND_CALL_NUM_ARGS(ex);
  // With 4 arguments the object and method are arguments 3 and 4. With 3 they are arguments 2 and
  // 3. Any other count sets nothing.
  uint32_t first = n == 4 ? 3 : n == 3 ? 2 : 0;
  if (first == 0) return;
  zval* object = Arg(ex, first);
  zval* method = Arg(ex, first + 1);
  if (object == nullptr || method == nullptr || Z_TYPE_P(object) != IS_OBJECT ||
      Z_TYPE_P(method) != IS_STRING) {
    return;
  }
  SetState(KVN_CONTROLLER_LARAVEL);
  // The name uses the object's runtime class, for example
  // "App\Http\Controllers\HomeController::index".
  kvn_set_controllername(ClassMethodName(Z_OBJCE_P(object)->name, Z_STR_P(method)));
}

void DetectExpressive(zend_execute_data* ex) {
  if (Z_TYPE(ex->This) != IS_OBJECT) return;
  // Reads the route's own private middleware. It is only called for Route::process, so the scope
  // is the route class.
  zval* middleware = PrivateProperty(Z_OBJ(ex->This), ex->func->common.scope, "middleware");
  if (middleware == nullptr || Z_TYPE_P(middleware) != IS_OBJECT) return;
  zend_class_entry* lazy = LoadedClass("zend\\expressive\\middleware\\lazyloadingmiddleware");
  // For a lazy-loading middleware the name comes from its middlewareName string. If that string is
  // missing, no state and no name are set.
  if (lazy != nullptr && instanceof_function(Z_OBJCE_P(middleware), lazy)) {
    zval* name = PrivateProperty(Z_OBJ_P(middleware), lazy, "middlewareName");
    if (name == nullptr || Z_TYPE_P(name) != IS_STRING) return;
    SetState(KVN_CONTROLLER_ZEND_EXPRESSIVE);
    kvn_set_controllername(kvn_extract_controllername(name));
    return;
  }
  SetState(KVN_CONTROLLER_ZEND_EXPRESSIVE);
  kvn_set_controllername(zend_string_copy(Z_OBJCE_P(middleware)->name));
}

void DetectMagento(zend_execute_data* ex, int state) {
  // The state is set before the event is checked, so any dispatch with an argument marks the
  // request as Magento. Only a predispatch event names it. For example,
  // "controller_action_predispatch_catalog_product_view" gives "catalog_product_view".
  SetState(state);
  zval* event = Arg(ex, 1);
  if (event == nullptr || Z_TYPE_P(event) != IS_STRING || Z_STRLEN_P(event) <= kPredispatchLength ||
      memcmp(Z_STRVAL_P(event), kPredispatch, kPredispatchLength) != 0) {
    return;
  }
  kvn_set_controllername(zend_string_init(Z_STRVAL_P(event) + kPredispatchLength,
                                          Z_STRLEN_P(event) - kPredispatchLength, 0));
}

void DetectPrestaShop(zend_execute_data* ex) {
  zend_class_entry* front = LoadedClass("frontcontroller");
  zend_class_entry* called = zend_get_called_scope(ex);
  // Matches an init method whose called class is FrontController or a subclass of it. A plain
  // function has no called scope and is skipped.
  if (front == nullptr || called == nullptr || !instanceof_function(called, front)) return;
  SetState(KVN_CONTROLLER_PRESTASHOP);
  kvn_set_controllername(zend_string_copy(called->name));
}

}  // namespace

// Always returns a new string that the caller owns. [target, method] with a string method gives
// "Class::method", whether the target is a class name or an object. A user closure gives "name
// (file:line)", with an empty file when it has none. Any other object gives its class name, and a
// string is copied. Everything else, including an array with a non-string method, gives "n/a".
zend_string* kvn_extract_controllername(zval* callable) {
  ZVAL_DEREF(callable);
  switch (Z_TYPE_P(callable)) {
    case IS_ARRAY: {
      zval* target = zend_hash_index_find(Z_ARRVAL_P(callable), 0);
      zval* method = zend_hash_index_find(Z_ARRVAL_P(callable), 1);
      if (target != nullptr) ZVAL_DEREF(target);
      if (method != nullptr) ZVAL_DEREF(method);
      if (target != nullptr && method != nullptr && Z_TYPE_P(method) == IS_STRING) {
        if (Z_TYPE_P(target) == IS_STRING) return ClassMethodName(Z_STR_P(target), Z_STR_P(method));
        if (Z_TYPE_P(target) == IS_OBJECT)
          return ClassMethodName(Z_OBJCE_P(target)->name, Z_STR_P(method));
      }
      break;
    }
    case IS_OBJECT: {
      if (Z_OBJCE_P(callable) == zend_ce_closure) {
        const zend_function* f = zend_get_closure_method_def(Z_OBJ_P(callable));
        if (f != nullptr && f->type == ZEND_USER_FUNCTION) {
          return zend_strpprintf(0, "%s (%s:%u)", ZSTR_VAL(f->common.function_name),
                                 f->op_array.filename ? ZSTR_VAL(f->op_array.filename) : "",
                                 f->op_array.line_start);
        }
      }
      return zend_string_copy(Z_OBJCE_P(callable)->name);
    }
    case IS_STRING:
      return zend_string_copy(Z_STR_P(callable));
    default:
      break;
  }
  return zend_string_init("n/a", 3, 0);
}

// Takes ownership of a non-null name and releases the previous one. kvn_apm_check_controllername
// runs on every change.
void kvn_set_controllername(zend_string* name) {
  if (KORVANE_G(controller_name) != nullptr) zend_string_release(KORVANE_G(controller_name));
  KORVANE_G(controller_name) = name;
  KVN_LOG(korvane::ext::kLogDebug, "Controller-name set to '%s'", ZSTR_VAL(name));
  kvn_apm_check_controllername();
}

namespace {

// Must list every class that kvn_detect_controller and kvn_checks_before react to, plus any
// function named init. A function for which this returns false can be stored in
// kvn_plain_functions by the caller below.
bool MayApply(const zend_function* f) {
  if (f->common.function_name == nullptr) return false;
  if (Equals(f->common.function_name, "init")) return true;
  const zend_class_entry* scope = f->common.scope;
  if (scope == nullptr) return false;
  const zend_string* cls = scope->name;
  return Equals(cls, "Symfony\\Component\\HttpKernel\\Event\\FilterControllerEvent") ||
         Equals(cls, "Symfony\\Component\\HttpKernel\\Event\\ControllerEvent") ||
         Equals(cls, "Illuminate\\Routing\\ControllerDispatcher") ||
         Equals(cls, "Zend\\Expressive\\Router\\Route") ||
         Equals(cls, "Magento\\Framework\\Event\\Manager\\Proxy") ||
         Equals(cls, "Mage_Core_Model_App") ||
         Equals(cls, "Illuminate\\View\\Compilers\\Compiler") ||
         Equals(cls, "Drupal\\page_cache\\StackMiddleware\\PageCache") ||
         Equals(cls, "Magento\\Framework\\App\\PageCache\\Kernel");
}

}  // namespace

const zend_function* kvn_plain_functions[KVN_PLAIN_FUNCTION_SLOTS];

// On false the function is stored in its slot, replacing any earlier occupant. A function that may
// apply is never stored.
bool kvn_controller_may_apply_slow(const zend_function* f) {
  if (MayApply(f)) return true;
  // Closures and trampolines are short-lived copies: never remembered.
  if (!(f->common.fn_flags & (ZEND_ACC_CLOSURE | ZEND_ACC_CALL_VIA_TRAMPOLINE))) {
    kvn_plain_functions[kvn_plain_function_slot(f)] = f;
  }
  return false;
}

// Called at each request start by kvn_profiler_request_init, so no entry carries over from an
// earlier request.
void kvn_controller_request_reset() { memset(kvn_plain_functions, 0, sizeof(kvn_plain_functions)); }

// The Symfony, Laravel and Expressive matches return even when their detection sets nothing. The
// two Magento matches need at least one argument. Everything else unmatched falls through to the
// init test.
void kvn_detect_controller(zend_execute_data* ex) {
  zend_function* f = ex->func;
  if (f == nullptr || f->common.function_name == nullptr) return;
  zend_class_entry* scope = f->common.scope;
  zend_string* method = f->common.function_name;
  if (scope != nullptr) {
    zend_string* cls = scope->name;
    if ((Equals(cls, "Symfony\\Component\\HttpKernel\\Event\\FilterControllerEvent") ||
         Equals(cls, "Symfony\\Component\\HttpKernel\\Event\\ControllerEvent")) &&
        Equals(method, "setController")) {
      DetectSymfony(ex);
      return;
    }
    if (Equals(cls, "Illuminate\\Routing\\ControllerDispatcher") && Equals(method, "dispatch")) {
      DetectLaravel(ex);
      return;
    }
    if (Equals(cls, "Zend\\Expressive\\Router\\Route") && Equals(method, "process")) {
      DetectExpressive(ex);
      return;
    }
    if (ZEND_CALL_NUM_ARGS(ex) > 0) {
      if (Equals(cls, "Magento\\Framework\\Event\\Manager\\Proxy") && Equals(method, "dispatch")) {
        DetectMagento(ex, KVN_CONTROLLER_MAGENTO2);
        return;
      }
      if (Equals(cls, "Mage_Core_Model_App") && Equals(method, "dispatchEvent")) {
        DetectMagento(ex, KVN_CONTROLLER_MAGENTO1);
        return;
      }
    }
  }
  if (Equals(method, "init")) DetectPrestaShop(ex);
}

void kvn_checks_before(zend_execute_data* ex, kvn_call_checks* checks) {
  zend_function* f = ex->func;
  // A generator call's result is the generator object rather than the method's return value, so
  // generators get no check.
  if (f == nullptr || f->common.function_name == nullptr || f->common.scope == nullptr ||
      (f->common.fn_flags & ZEND_ACC_GENERATOR)) {
    return;
  }
  zend_string* cls = f->common.scope->name;
  zend_string* method = f->common.function_name;
  // Each check has its own condition: the view compiler only while profiling (its
  // map labels the profile), the page caches until the name was set by hand.
  if (Equals(cls, "Illuminate\\View\\Compilers\\Compiler") && Equals(method, "getCompiledPath")) {
    // The kind is set even when the path is not a string. Then no argument is stored and
    // kvn_checks_after adds nothing.
    if ((KORVANE_G(state) & KVN_STATE_PROFILING) && ZEND_CALL_NUM_ARGS(ex) > 0) {
      checks->kind = KVN_CHECK_BLADE_COMPILED_PATH;
      zval* path = Arg(ex, 1);
      if (path != nullptr && Z_TYPE_P(path) == IS_STRING)
        checks->argument = zend_string_copy(Z_STR_P(path));
    }
    return;
  }
  // Once the name was set by hand, the page-cache checks stay off so they cannot overwrite it.
  if (KORVANE_G(controller_state) == KVN_CONTROLLER_BY_HAND) return;
  if (Equals(cls, "Drupal\\page_cache\\StackMiddleware\\PageCache") && Equals(method, "get")) {
    checks->kind = KVN_CHECK_DRUPAL_PAGE_CACHE;
  } else if (Equals(cls, "Magento\\Framework\\App\\PageCache\\Kernel") && Equals(method, "load")) {
    checks->kind = KVN_CHECK_MAGENTO_PAGE_CACHE;
  }
}

namespace {

// Maps prefix + short compiled path to prefix + short source path. Nothing is stored outside a
// request, when the table is null. The table owns the value string (TemplateDtor releases it), and
// both short paths are freed whether or not they were stored.
void AddTemplatePair(const char* prefix, const char* compiled, const char* source) {
  HashTable* table = kvn_template_names();
  if (table == nullptr) return;
  char* compiled_short = kvn_short_path(compiled);
  char* source_short = kvn_short_path(source);
  if (compiled_short != nullptr && source_short != nullptr) {
    zend_string* key = zend_strpprintf(0, "%s%s", prefix, compiled_short);
    zval value;
    ZVAL_STR(&value, zend_strpprintf(0, "%s%s", prefix, source_short));
    zend_hash_update(table, key, &value);
    zend_string_release(key);
  }
  free(compiled_short);
  free(source_short);
}

}  // namespace

void kvn_checks_after(kvn_call_checks* checks, zval* result) {
  // The argument is taken out of checks first, so it is released exactly once at the end whatever
  // the kind.
  zend_string* argument = checks->argument;
  checks->argument = nullptr;
  if (result != nullptr) ZVAL_DEREF(result);
  switch (checks->kind) {
    case KVN_CHECK_BLADE_COMPILED_PATH:
      if (argument != nullptr && result != nullptr && Z_TYPE_P(result) == IS_STRING) {
        // The two prefixes match the names of file frames: "run_init::" for a file's top-level
        // code, "compile::" for its compilation. This lets frames of a compiled view be labelled
        // with its template.
        AddTemplatePair("run_init::", Z_STRVAL_P(result), ZSTR_VAL(argument));
        AddTemplatePair("compile::", Z_STRVAL_P(result), ZSTR_VAL(argument));
      }
      break;
    case KVN_CHECK_DRUPAL_PAGE_CACHE:
      // Only an object result names the request after the page cache. Any other result leaves the
      // state unchanged.
      if (result != nullptr && Z_TYPE_P(result) == IS_OBJECT) {
        SetState(KVN_CONTROLLER_DRUPAL);
        kvn_set_controllername(
            zend_string_init("Drupal\\page_cache\\StackMiddleware\\PageCache",
                             sizeof("Drupal\\page_cache\\StackMiddleware\\PageCache") - 1, 0));
      }
      break;
    case KVN_CHECK_MAGENTO_PAGE_CACHE:
      if (result != nullptr && Z_TYPE_P(result) == IS_OBJECT) {
        SetState(KVN_CONTROLLER_MAGENTO2);
        kvn_set_controllername(
            zend_string_init("FPC cached page", sizeof("FPC cached page") - 1, 0));
      }
      break;
    default:
      break;
  }
  if (argument != nullptr) zend_string_release(argument);
}
