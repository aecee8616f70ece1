/*
 * Assertion failure reports: broken invariants end the process through one reporter
 * that names the function, file, line and condition on stderr, adds errno, logs a
 * backtrace to syslog and aborts.
 */
#ifndef ZELTROP_ZAS_H
#define ZELTROP_ZAS_H

#include <errno.h>

#include "zeltrop/zdefs.h"
#include "zeltrop/zhex.h"

ZT_BEGIN_DECLS

typedef enum zas_e {
	ZAS_WRONG = 0,      /* a branch that must not be reached, a call that must not fail */
	ZAS_MISSING = 1,    /* error handling that was never written */
	ZAS_ASSERT = 2,     /* a violated condition */
	ZAS_INCOMPLETE = 3, /* code not written yet */
	ZAS_ZCL = 4         /* raised on behalf of a ZCL program */
} zas_e;

/* Does not return. `file` is the source file name without directories. */
ZT_API ZT_NORETURN ZT_COLD void ZAS_Fail(const char *func, const char *file, int line,
					 const char *cond, zas_e kind);
/* As ZAS_Fail; `addr` is the object whose check failed (not printed by the default report). */
ZT_API ZT_NORETURN ZT_COLD void ZAS_Fail_Dump(const char *func, const char *file, int line,
					      const char *cond, const void *addr, zas_e kind);

#define ZAS_FILE __FILE_NAME__

/* Condition texts are the source expression in parentheses, e.g. "(p) != 0". */
#define ZAS_assert(e)                                                                              \
	do {                                                                                       \
		if (ZT_UNLIKELY(!(e)))                                                             \
			ZAS_Fail(__func__, ZAS_FILE, __LINE__, #e, ZAS_ASSERT);                    \
	} while (0)
/* Fails with a condition text given verbatim. */
#define ZAS_assert_text(e, text)                                                                   \
	do {                                                                                       \
		if (ZT_UNLIKELY(!(e)))                                                             \
			ZAS_Fail(__func__, ZAS_FILE, __LINE__, text, ZAS_ASSERT);                  \
	} while (0)
#define ZAS_check_nonzero(p) ZAS_assert_text((p) != 0, "(" #p ") != 0")
#define ZAS_check_zero(p) ZAS_assert_text((p) == 0, "(" #p ") == 0")
#define ZAS_wrong(text) ZAS_Fail(__func__, ZAS_FILE, __LINE__, text, ZAS_WRONG)
#define ZAS_incomplete() ZAS_Fail(__func__, ZAS_FILE, __LINE__, "", ZAS_INCOMPLETE)

/*
 * Object check: pointer against NULL, then its magic against the expected value,
 * reported as "(obj) != NULL" and "(obj)->magic == 0x..." with the value as the magic's
 * definition writes it (its unsigned suffix left out). `want` is a macro whose value is a
 * hexadecimal literal, or such a literal: C++ refuses anything else at compile time.
 */
#define ZAS_check_obj(obj, want)                                                                   \
	do {                                                                                       \
		if (ZT_UNLIKELY((obj) == 0))                                                       \
			ZAS_Fail(__func__, ZAS_FILE, __LINE__, "(" #obj ") != NULL", ZAS_ASSERT);  \
		if (ZT_UNLIKELY((obj)->magic != (want)))                                           \
			ZAS_fail_magic(obj, want, (obj));                                          \
	} while (0)

/* The report of a failed magic check of the object at `addr`, "(name)->magic == 0x...": for
 * checks whose report names the object otherwise than the expression that reaches it. */
#define ZAS_fail_magic(name, want, addr)                                                           \
	do {                                                                                       \
		char zas_text_[ZAS__MAGIC_TEXT_MAX];                                               \
		ZAS__check_magic_literal(want);                                                    \
		ZAS_Fail_Dump(__func__, ZAS_FILE, __LINE__, ZAS_magic_cond(name, want, zas_text_), \
			      (addr), ZAS_ASSERT);                                                 \
	} while (0)

/* The condition text "(name)->magic == 0x...", made in `text` (an array of
 * ZAS__MAGIC_TEXT_MAX bytes), for magic checks that report through another call. */
#define ZAS_magic_cond(name, want, text)                                                           \
	ZAS__strip_suffix("(" #name ")->magic == " ZT_STR(want), (text))

#define ZAS__MAGIC_TEXT_MAX 160
/* `cond` (cut to fit) less the literal's suffix (u, U, l, L). */
static inline const char *ZAS__strip_suffix(const char *cond, char *text)
{
	unsigned n = 0;
	while (cond[n] != '\0' && n < ZAS__MAGIC_TEXT_MAX - 1) {
		text[n] = cond[n];
		n++;
	}
	while (n > 0 && (text[n - 1] == 'u' || text[n - 1] == 'U' || text[n - 1] == 'l' ||
			 text[n - 1] == 'L'))
		n--;
	text[n] = '\0';
	return text;
}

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

#ifdef __cplusplus
extern "C++" {
/* True when `text` is a hexadecimal literal of `value`: "0x", digits, an optional suffix. */
constexpr bool ZAS__is_hex_literal_of(const char *text, unsigned long long value)
{
	if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
		return false;
	unsigned long long v = 0;
	int i = 2;
	for (;; i++) {
		const int d = zt_hex_value((unsigned char)text[i]);
		if (d < 0)
			break;
		v = v * 16 + (unsigned long long)d;
	}
	if (i == 2)
		return false;
	while (text[i] == 'u' || text[i] == 'U' || text[i] == 'l' || text[i] == 'L')
		i++;
	return text[i] == '\0' && v == value;
}
}
#define ZAS__check_magic_literal(want)                                                             \
	static_assert(ZAS__is_hex_literal_of(ZT_STR(want), (want)),                                \
		      "ZAS_check_obj: the magic must be a macro naming a hexadecimal literal")
#else
#define ZAS__check_magic_literal(want) ((void)0)
#endif

#endif
