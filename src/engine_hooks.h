// Copyright korvane authors.
//
// The engine hooks of the extension (compile file, compile string, execute internal,
// execute: the profiler's own functions, installed directly) with the engine's
// functions they replace, and the early start of
// opcache with the post-start-up wrapper that keeps the extension's request hooks
// out of opcache preloading. Installed at module start and put back at module
// shutdown; the hooks run on the request's thread.
#pragma once

#include "src/php_korvane.h"

extern zend_op_array *(*kvn_old_zend_compile_file)(zend_file_handle *file_handle, int type);
extern zend_op_array *(*kvn_old_zend_compile_string)(KVN_COMPILE_STRING_ARGS);
extern void (*kvn_old_zend_execute_internal)(zend_execute_data *execute_data, zval *return_value);
extern void (*kvn_old_zend_execute)(zend_execute_data *execute_data);
extern kvn_post_startup_t kvn_old_zend_post_startup;

// Saves the four engine hooks and installs the compilation hooks. The executors of
// user code and internal functions are attached only while a request profiles or
// traces (an idle request runs the engine's own), except where opcache's JIT is
// configured: its compiled calls never reach a replaced executor, so there the
// engine's observers tell of every call instead.
void kvn_hooks_install();

// Wraps the compilers once more, outside opcache's (which it puts in place at
// post-start-up), so that the whole of a compilation, opcache's optimizer
// included, sees the executor hooks in place (see kvn_hooks_attach_executors).
// Called by kvn_start_opcache_early without opcache, else at post-start-up.
void kvn_hooks_install_compile_wrappers();

// Puts back the saved engine hooks (only those that are still ours).
void kvn_hooks_restore();

// Attaches the profiler's executors (a profile starts, also mid-request) and takes
// them off again (request end). Calls already under way when they attach are not
// seen to return: their frames close when the profile stops. A trace attaches the
// executor of user code only: controller detection needs no internal calls.
void kvn_hooks_attach_executors();
void kvn_hooks_attach_user_executor();
void kvn_hooks_detach_executors();
bool kvn_hooks_executors_attached();
// Whether the engine's observers stand in for the executors (opcache's JIT configured).
bool kvn_hooks_observing();

// Whether opcache is loaded with a JIT buffer and the JIT not disabled (read from
// php.ini and -d).
bool kvn_jit_configured();

// Starts the first loaded Zend extension named like opcache now, so that its
// post-start-up work (preloading) can run without the extension's request hooks.
void kvn_start_opcache_early();

// Wrapper installed in place of the engine's post-start-up callback.
kvn_post_startup_result_t kvn_zend_post_startup();
