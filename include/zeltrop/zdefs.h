/* Common definitions of the public C interfaces. */
#ifndef ZELTROP_ZDEFS_H
#define ZELTROP_ZDEFS_H

/* Marks a symbol that a deliverable exports; everything else is hidden. */
#define ZT_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define ZT_BEGIN_DECLS extern "C" {
#define ZT_END_DECLS }
#else
#define ZT_BEGIN_DECLS
#define ZT_END_DECLS
#endif

#define ZT_NORETURN __attribute__((noreturn))
/* Failure paths: laid out away from the code around them. */
#define ZT_COLD __attribute__((cold))
#define ZT_UNLIKELY(e) __builtin_expect(!!(e), 0)
#define ZT_PRINTF(f, a) __attribute__((format(printf, f, a)))

#define ZT_STR_(x) #x
#define ZT_STR(x) ZT_STR_(x)

/*
 * Lock annotations, checked by clang's -Wthread-safety in C++ (the tsan preset builds with
 * it): a type that is a lock, the functions that take, release or need one, and the fields
 * a lock guards. They expand to nothing in C and with other compilers.
 */
#if defined(__cplusplus) && defined(__clang__)
#define ZT_TSA_(x) __attribute__((x))
#else
#define ZT_TSA_(x)
#endif
#define ZT_CAPABILITY(kind) ZT_TSA_(capability(kind))
#define ZT_GUARDED_BY(lock) ZT_TSA_(guarded_by(lock))
#define ZT_PT_GUARDED_BY(lock) ZT_TSA_(pt_guarded_by(lock))
#define ZT_ACQUIRE(...) ZT_TSA_(acquire_capability(__VA_ARGS__))
#define ZT_TRY_ACQUIRE(...) ZT_TSA_(try_acquire_capability(__VA_ARGS__))
#define ZT_RELEASE(...) ZT_TSA_(release_capability(__VA_ARGS__))
#define ZT_REQUIRES(...) ZT_TSA_(requires_capability(__VA_ARGS__))
#define ZT_EXCLUDES(...) ZT_TSA_(locks_excluded(__VA_ARGS__))
#define ZT_ASSERT_CAPABILITY(lock) ZT_TSA_(assert_capability(lock))
#define ZT_NO_THREAD_SAFETY_ANALYSIS ZT_TSA_(no_thread_safety_analysis)

#endif
