// Copyright korvane authors.
//
// Lock rules the compiler checks: clang's thread-safety attributes behind KVN_
// names. A field marked KVN_GUARDED_BY(mu_) may be read or written only with
// mu_ held; a function marked KVN_REQUIRES(mu_) is called only with it held,
// KVN_EXCLUDES(mu_) only without. Clang checks them with -Wthread-safety (CI
// builds so with -Werror); other compilers see nothing. The lock types of
// base/mutex.h carry the capability attributes.
#pragma once

#if defined(__clang__)
#define KVN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KVN_THREAD_ANNOTATION(x)
#endif

// On a lock type: it is a capability (a lock the analysis tracks).
#define KVN_CAPABILITY(name) KVN_THREAD_ANNOTATION(capability(name))
// On a guard type: constructing it takes a capability that its end releases.
#define KVN_SCOPED_CAPABILITY KVN_THREAD_ANNOTATION(scoped_lockable)

// On fields: the lock that guards the field (PT_: the data it points to).
#define KVN_GUARDED_BY(x) KVN_THREAD_ANNOTATION(guarded_by(x))
#define KVN_PT_GUARDED_BY(x) KVN_THREAD_ANNOTATION(pt_guarded_by(x))

// On locks: the order in which they are taken.
#define KVN_ACQUIRED_BEFORE(...) KVN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define KVN_ACQUIRED_AFTER(...) KVN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On functions: the locks their callers hold (exclusively or shared), or must not.
#define KVN_REQUIRES(...) KVN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KVN_REQUIRES_SHARED(...) KVN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define KVN_EXCLUDES(...) KVN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On functions: the locks they take or release and leave so.
#define KVN_ACQUIRE(...) KVN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KVN_ACQUIRE_SHARED(...) KVN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define KVN_RELEASE(...) KVN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KVN_RELEASE_SHARED(...) KVN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define KVN_RELEASE_GENERIC(...) KVN_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken.
#define KVN_TRY_ACQUIRE(...) KVN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define KVN_TRY_ACQUIRE_SHARED(...) \
  KVN_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// On functions: a run-time check that the lock is held; the analysis trusts it after.
#define KVN_ASSERT_CAPABILITY(x) KVN_THREAD_ANNOTATION(assert_capability(x))
#define KVN_ASSERT_SHARED_CAPABILITY(x) KVN_THREAD_ANNOTATION(assert_shared_capability(x))
// On accessors: the lock they return.
#define KVN_RETURN_CAPABILITY(x) KVN_THREAD_ANNOTATION(lock_returned(x))

// Turns the check off for one function whose locking the analysis cannot
// follow; say why beside it.
#define KVN_NO_THREAD_SAFETY_ANALYSIS KVN_THREAD_ANNOTATION(no_thread_safety_analysis)
