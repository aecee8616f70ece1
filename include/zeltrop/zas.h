/*
 * Assertion failure reports: broken invariants end the process through one reporter
 * that names the function, file, line and condition on stderr, adds errno, logs a
 * backtrace to syslog and aborts.
 */
#ifndef ZELTROP_ZAS_H
#define ZELTROP_ZAS_H

#include <errno.h>

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

typedef enum zas_e {
	ZAS_WRONG = 0,      /* a branch that must not be reached, a call that must not fail */
	ZAS_MISSING = 1,    /* error handling that was never written */
	ZAS_ASSERT = 2,     /* a violated condition */
	ZAS_INCOMPLETE = 3, /* code not written yet */
	ZAS_ZCL = 4         /* raised on behalf of a ZCL program */
} zas_e;

/* Does not return. `file` is the source file name without directories. */
ZT_API ZT_NORETURN void ZAS_Fail(const char *func, const char *file, int line, const char *cond,
				 zas_e kind);
/* As ZAS_Fail; `addr` is the object whose check failed (not printed by the default report). */
ZT_API ZT_NORETURN void ZAS_Fail_Dump(const char *func, const char *file, int line,
				      const char *cond, const void *addr, zas_e kind);

#define ZAS_FILE __FILE_NAME__

/* Condition texts are the source expression in parentheses, e.g. "(p) != 0". */
#define ZAS_assert(e)                                                                              \
	do {                                                                                       \
		if (!(e))                                                                          \
			ZAS_Fail(__func__, ZAS_FILE, __LINE__, #e, ZAS_ASSERT);                    \
	} while (0)
/* Fails with a condition text given verbatim. */
#define ZAS_assert_text(e, text)                                                                   \
	do {                                                                                       \
		if (!(e))                                                                          \
			ZAS_Fail(__func__, ZAS_FILE, __LINE__, text, ZAS_ASSERT);                  \
	} while (0)
#define ZAS_check_nonzero(p) ZAS_assert_text((p) != 0, "(" #p ") != 0")
#define ZAS_check_zero(p) ZAS_assert_text((p) == 0, "(" #p ") == 0")
#define ZAS_wrong(text) ZAS_Fail(__func__, ZAS_FILE, __LINE__, text, ZAS_WRONG)
#define ZAS_incomplete() ZAS_Fail(__func__, ZAS_FILE, __LINE__, "", ZAS_INCOMPLETE)

/*
 * Object check: pointer against NULL, then its magic against the expected value,
 * reported as "(obj) != NULL" and "(obj)->magic == 0x..."; `want_text` is the
 * expected value as written in hexadecimal.
 */
#define ZAS_check_obj(obj, want, want_text)                                                        \
	do {                                                                                       \
		if ((obj) == 0)                                                                    \
			ZAS_Fail(__func__, ZAS_FILE, __LINE__, "(" #obj ") != NULL", ZAS_ASSERT);  \
		if ((obj)->magic != (want))                                                        \
			ZAS_Fail_Dump(__func__, ZAS_FILE, __LINE__,                                \
				      "(" #obj ")->magic == " want_text, (obj), ZAS_ASSERT);       \
	} while (0)

/* A system call that must succeed: its error number goes to errno, kind wrong turn. */
#define ZAS_syscall_ok(call)                                                                       \
	do {                                                                                       \
		int zas_err_ = (call);                                                             \
		if (zas_err_ != 0) {                                                               \
			errno = zas_err_;                                                          \
			ZAS_Fail(__func__, ZAS_FILE, __LINE__, "(" #call ") failed", ZAS_WRONG);   \
		}                                                                                  \
	} while (0)

ZT_END_DECLS

#endif
