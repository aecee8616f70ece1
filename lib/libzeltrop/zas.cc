// Assertion failure reports. The reporter runs when the process is already broken, so it
// allocates nothing on the libunwind path: the backtrace is assembled in a fixed buffer on
// the stack and cut when it does not fit.
#define UNW_LOCAL_ONLY
#include <errno.h>
#include <execinfo.h>
#include <libunwind.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <atomic>

#include "zeltrop/zas.h"
#include "zeltrop/zsb.h"
#include "zeltrop_internal.h"

namespace {

// ZAS_Fail hands its arguments to ZAS_Fail_Dump, which prints the reason to stderr, sends a
// backtrace to the current log sink and aborts. The backtrace is walked with libunwind, and the
// execinfo variant is appended only when that walk cannot start. The sink pointer is shared by all
// threads and atomic, so zas_set_log may replace it while another thread is reporting.
constexpr int kMaxFrames = 20;

void zas_log_syslog(const char *text)
{
	// The fixed format keeps a percent sign in the text from being read as a conversion.
	syslog(LOG_DEBUG, "%s", text);
}

std::atomic<zas_log_f *> zas_log{zas_log_syslog};

void zas_message(const char *func, const char *file, int line, const char *cond, zas_e kind)
{
	switch (kind) {
	case ZAS_MISSING:
		fprintf(
		    stderr,
		    "Missing error handling code in %s(), %s line %d:\n  Condition(%s) not true.\n",
		    func, file, line, cond);
		break;
	case ZAS_INCOMPLETE:
		fprintf(stderr, "Incomplete code in %s(), %s line %d:\n", func, file, line);
		break;
	case ZAS_WRONG:
		// Here cond carries a message, such as "Broken urandom device", rather than a condition
		// that failed.
		fprintf(stderr, "Wrong turn in %s(), %s line %d: %s\n", func, file, line, cond);
		break;
	default:
		fprintf(stderr, "Assert error in %s(), %s line %d:\n  Condition(%s) not true.\n",
			func, file, line, cond);
		break;
	}
}

// One line per frame: "ip=0x.. sp=0x.. <name+0x..>", each part only when readable.
// Returns nonzero when unwinding could not start.
int zas_backtrace_unwind(zsb *sb)
{
	unw_context_t uc;
	unw_cursor_t cursor;
	int r;

	r = unw_getcontext(&uc);
	if (r != 0) {
		(void)ZSB_printf(sb, "Backtrace not available (unw_getcontext returned %d)\n", r);
		return -1;
	}
	r = unw_init_local(&cursor, &uc);
	if (r != 0) {
		(void)ZSB_printf(sb, "Backtrace not available (unw_init_local returned %d)\n", r);
		return -1;
	}
	// Stepping before the first read leaves this function's own frame out. A step that returns an
	// error ends the list just as the last frame does, and the result is still 0, so no fallback
	// follows.
	while (unw_step(&cursor) > 0) {
		const char *sep = "";
		unw_word_t ip, sp, off;
		char name[1024];

		if (unw_get_reg(&cursor, UNW_REG_IP, &ip) == 0) {
			(void)ZSB_printf(sb, "ip=0x%lx", (unsigned long)ip);
			sep = " ";
		}
		if (unw_get_reg(&cursor, UNW_REG_SP, &sp) == 0) {
			(void)ZSB_printf(sb, "%ssp=0x%lx", sep, (unsigned long)sp);
			sep = " ";
		}
		if (unw_get_proc_name(&cursor, name, sizeof name, &off) == 0)
			(void)ZSB_printf(sb, "%s<%s+0x%lx>", sep,
					 name[0] != '\0' ? name : "<unknown>", (unsigned long)off);
		if (sb->s_error == 0)
			(void)ZSB_putc(sb, '\n');
	}
	return 0;
}

void zas_backtrace(void)
{
	char buf[4096];
	zsb sbs;
	zsb *sb;

	sb = ZSB_new(&sbs, buf, sizeof buf, 0);
	if (sb == nullptr) {
		// Saved at once, since the formatting below may change errno.
		int e = errno;
		int ibprintf =
		    snprintf(buf, sizeof buf, "Failed to print backtrace: %d (%s)", e, strerror(e));
		if (!(ibprintf >= 0 && ibprintf < (int)sizeof buf))
			ZAS_Fail(__func__, ZAS_FILE, __LINE__,
				 "ibprintf >= 0 && ibprintf < (int)sizeof buf", ZAS_ASSERT);
		zas_log.load()(buf);
		return;
	}
	(void)ZSB_cat(sb, "Backtrace:\n");
	(void)ZSB_indent(sb, 2);
	if (zas_backtrace_unwind(sb) != 0)
		zas_backtrace_execinfo(sb);
	(void)ZSB_indent(sb, -2);
	(void)ZSB_finish(sb);
	zas_log.load()(ZSB_data(sb));
}

}  // namespace

void zas_set_log(zas_log_f *sink)
{
	// The stored pointer is never null, so zas_backtrace calls what it loads without a check.
	zas_log.store(sink != nullptr ? sink : zas_log_syslog);
}

void zas_backtrace_execinfo(zsb *sb)
{
	void *frames[kMaxFrames + 1];
	size_t n;

	(void)ZSB_cat(sb, "Falling back to execinfo backtrace\n");
	// A negative count would become huge in the cast and be caught by the check below.
	n = (size_t)backtrace(frames, kMaxFrames);
	if (n > (size_t)kMaxFrames) {
		(void)ZSB_printf(sb, "Backtrace not available (ret=%zu)\n", n);
		return;
	}
	for (size_t i = 0; i < n; i++) {
		char buf[32];
		char **syms;
		int ibprintf = snprintf(buf, sizeof buf, "%p", frames[i]);

		if (!(ibprintf >= 0 && ibprintf < (int)sizeof buf))
			ZAS_Fail(__func__, ZAS_FILE, __LINE__,
				 "ibprintf >= 0 && ibprintf < (int)sizeof buf", ZAS_ASSERT);
		(void)ZSB_printf(sb, "%s: ", buf);
		syms = backtrace_symbols(&frames[i], 1);
		if (syms != nullptr && syms[0] != nullptr) {
			const char *p = syms[0];
			size_t l = strlen(buf);

			// Some platforms begin the symbol text with the address, which has already been
			// printed. With buf "0x4011d6", the text "0x4011d6: main" loses the address, colon and
			// blank, leaving "main".
			if (strncmp(p, buf, l) == 0) {
				p += l;
				if (*p == ':')
					p++;
				while (*p == ' ' || *p == '\t')
					p++;
			}
			(void)ZSB_printf(sb, "%s", p);
		} else {
			(void)ZSB_cat(sb, "(?)");
		}
		(void)ZSB_cat(sb, "\n");
		free(syms);
	}
}

void ZAS_Fail_Dump(const char *func, const char *file, int line, const char *cond, const void *addr,
		   zas_e kind)
{
	// Taken first, because the printing below may overwrite errno.
	int err = errno;

	(void)addr;
	zas_message(func, file, line, cond, kind);
	if (err != 0)
		fprintf(stderr, "  errno = %d (%s)\n", err, strerror(err));
	zas_backtrace();
	// Callers rely on this not returning: ZNUMpfx reads through p right after its null check.
	abort();
}

void ZAS_Fail(const char *func, const char *file, int line, const char *cond, zas_e kind)
{
	ZAS_Fail_Dump(func, file, line, cond, nullptr, kind);
}
