// The module's lifecycle: the working directory, host name and compiled patterns live
// from the first load of a program using the module to the last discard.
#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "stat.h"
#include "zeltrop/zas.h"

zre_t *stat_re[STAT_RE_COUNT];
std::string_view stat_re_head[STAT_RE_COUNT];
char stat_workdir[4097];
char stat_hostname[256];

namespace {

unsigned loadcnt;

// The counter names these take apart are made by the host and other modules; they stay
// in step with those makers.
const char *const kStatPatterns[STAT_RE_COUNT] = {
    "^([^.]+)\\.(.*)",
    "^.*\\.([^.]*)$",
    "^ZBE\\.([^.]+)\\.goto\\.([0-9a-f]+)\\.\\(([^)]+)\\)\\.\\(([^)]+)\\)\\.\\(.+\\)(.*)\\.(.*)",
    ("^ZBE\\.([^.]+)\\.dirmux\\.([^.]+)\\.(?!$)(?:\\(sa4:([\\d\\.\\:]+)\\))?\\.?(?:\\(sa6:([\\d\\."
     "\\:]+)"
     "\\))?\\.(.*)$"),
    "^ZBE\\.([^.]+)\\.([^.]+)\\.(.*)$",
    "^ACCG\\.([^.]+)\\.([^.]+)\\.(.*)$",
    "^KVSTORE\\.([^.]+)\\.([^.]+)\\.(.*)$",
    "^[^.]+\\.([^.]+)\\.([^.]+)$",
    "([^_]*)_(.*)",
    ".*fail_(.*)",
    "^DUX_STORE\\..*(?:_(([\\d]*.)|large|small)_).*",
    "^DUX_STORE\\..*\\.(.*)((_)(([\\d]*.)|large|small)_)(.*)",
    "^DUX4_CAT\\.\\(([^)]+)\\)\\.(.*)$",
    "^DUX4_STORE\\.([^.]+)\\.([^.]+)\\.(.*)",
};

// The literal text an anchored pattern's match begins with: the characters after '^'
// up to the first that is not a plain or escaped literal (one a quantifier follows is
// left out, as it may repeat or vanish). Empty for unanchored patterns.
std::string_view LiteralHead(const char *pattern, char (&head)[32])
{
	if (pattern[0] != '^')
		return {};
	size_t n = 0;
	for (const char *p = pattern + 1; *p != '\0' && n < sizeof head;) {
		const bool escaped =
		    p[0] == '\\' && p[1] != '\0' && strchr(".()[]{}\\^$|?*+", p[1]) != nullptr;
		const bool plain =
		    isalnum(static_cast<unsigned char>(p[0])) || p[0] == '_' || p[0] == '-';
		if (!escaped && !plain)
			break;
		const char *next = p + (escaped ? 2 : 1);
		if (*next != '\0' && strchr("?*+{", *next) != nullptr)
			break;
		head[n++] = escaped ? p[1] : p[0];
		p = next;
	}
	return {head, n};
}

void Load()
{
	if (loadcnt++ > 0)
		return;
	ZAS_assert(getcwd(stat_workdir, sizeof stat_workdir) != nullptr);
	for (int i = 0; i < STAT_RE_COUNT; i++) {
		const char *error = nullptr;
		int offset = 0;
		stat_re[i] = ZRE_compile(kStatPatterns[i], 0, &error, &offset);
		ZAS_check_nonzero(stat_re[i]);
		static char heads[STAT_RE_COUNT][32];
		stat_re_head[i] = LiteralHead(kStatPatterns[i], heads[i]);
	}
	if (gethostname(stat_hostname, sizeof stat_hostname - 1) != 0)
		stat_hostname[0] = '\0';
	stat_hostname[sizeof stat_hostname - 1] = '\0';
}

void Discard()
{
	ZAS_assert(loadcnt > 0);
	if (--loadcnt > 0)
		return;
	for (zre_t *&re : stat_re)
		ZRE_free(&re);
}

}  // namespace

int zmod_stat_event(ZRT_CTX ctx, struct zmod_priv *priv, enum zcl_event_e event)
{
	(void)priv;
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_assert(pthread_equal(pthread_self(), cli_thread));
	switch (event) {
	case ZCL_EVENT_LOAD: Load(); break;
	case ZCL_EVENT_DISCARD: Discard(); break;
	case ZCL_EVENT_WARM:
	case ZCL_EVENT_COLD: break;
	}
	return 0;
}
