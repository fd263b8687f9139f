// Clang's thread-safety attributes behind short macros, so that a clang build with
// -Wthread-safety checks which lock guards which data. Empty on other compilers.
// Compile-time only: no thread rules apply.
#pragma once

#if defined(__clang__)
#define QV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION(x)
#endif

// A class that is a lock.
#define CAPABILITY(name) QV_THREAD_ANNOTATION(capability(name))
// A class whose objects hold a lock for their lifetime.
#define SCOPED_CAPABILITY QV_THREAD_ANNOTATION(scoped_lockable)
// Data that may be touched only while the lock is held.
#define GUARDED_BY(lock) QV_THREAD_ANNOTATION(guarded_by(lock))
// A pointer whose target may be touched only while the lock is held.
#define PT_GUARDED_BY(lock) QV_THREAD_ANNOTATION(pt_guarded_by(lock))
// Lock order: this lock is taken before / after the named ones.
#define ACQUIRED_BEFORE(...) QV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller must hold the lock (exclusively / shared).
#define REQUIRES(...) QV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes / releases the lock.
#define ACQUIRE(...) QV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The function tries to take the lock; the first argument is the result that means success.
#define TRY_ACQUIRE(...) QV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) QV_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// The caller must not hold the lock (the function takes it itself).
#define EXCLUDES(...) QV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function checks at run time that the lock is held.
#define ASSERT_CAPABILITY(x) QV_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the lock.
#define RETURN_CAPABILITY(x) QV_THREAD_ANNOTATION(lock_returned(x))
// Opts a function out of the analysis (say why where it is used).
#define NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION(no_thread_safety_analysis)
