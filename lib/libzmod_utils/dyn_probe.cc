// The dyn_probe object (see dyn_probe.h).
#include "dyn_probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zeltrop/zas.h"
#include "zeltrop/zrbtree.h"

namespace {

struct EntryLink {
	static decltype(dyn_probe_entry::entry) &link(struct dyn_probe_entry *e)
	{
		return e->entry;
	}
	static int cmp(const struct dyn_probe_entry *a, const struct dyn_probe_entry *b)
	{
		return strcmp(a->request_buf, b->request_buf);
	}
	static int cmp(const char *const *text, const struct dyn_probe_entry *b)
	{
		return strcmp(*text, b->request_buf);
	}
};
using EntryTree = zrb::Tree<struct dyn_probe_entry, EntryLink>;

// The settings an entry is made from; absent arguments are 0 (NULL for the texts).
struct Settings {
	const char *url;
	const char *request;
	bool tcponly;
	long expected_response;
	double timeout;
	double interval;
	long initial;
	long window;
	long threshold;
	bool expect_close;
};

// A URL goes onto the request line as it is: a blank or a control byte would end the
// line early or start a line of the caller's choosing in a request sent to backends.
bool url_is_clean(const char *url)
{
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(url); *p; p++)
		if (*p < 0x21 || *p == 0x7F)
			return false;
	return true;
}

// A header line may hold blanks and tabs, no other control byte (CR and LF above all).
bool header_is_clean(const char *header)
{
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(header); *p; p++)
		if ((*p < 0x20 && *p != '\t') || *p == 0x7F)
			return false;
	return true;
}

char *copy_text(const char *text)
{
	char *c = strdup(text);
	ZAS_check_nonzero(c);
	return c;
}

void free_entry(struct dyn_probe_entry *e)
{
	ZAS_check_obj(e, DYN_PROBE_ENTRY_MAGIC);
	free(e->url_buf);
	free(e->request_buf);
	e->magic = 0;
	free(e);
}

// Checks the settings in a fixed order (the first rule broken names the error) and
// makes the entry. Returns NULL with *out set, or the error text.
const char *dyn_probe_entry_alloc(const Settings &in, struct dyn_probe_entry **out)
{
	*out = nullptr;
	const char *url = in.url != nullptr && in.url[0] != '\0' ? in.url : nullptr;
	const char *request = in.request != nullptr && in.request[0] != '\0' ? in.request : nullptr;
	const long expected = in.expected_response == 0 ? 200 : in.expected_response;

	if (url == nullptr && request == nullptr && !in.tcponly)
		return "missing url, request, or tcponly";
	if (url != nullptr && request != nullptr)
		return "both url and request specified";
	// Probes that only open a connection are not offered: every form is refused, the
	// last because expected_response has become 200 by now.
	if (in.tcponly) {
		if (url != nullptr)
			return "both url and tcponly specified";
		if (request != nullptr)
			return "both request and tcponly specified";
		return "both tcponly and expected_response specified";
	}
	if (in.window != 0 && in.threshold == 0)
		return "window specified without threshold";
	if (in.window < 0 || in.window > 64)
		return "window must be between 0 and 64";
	if (in.threshold < 0 || in.threshold > 64)
		return "threshold must be between 0 and 64";
	if (in.window < in.threshold)
		return "window smaller than threshold";
	if (expected < 100 || expected > 999)
		return "expected_response must be between 100 and 999";
	if (in.interval < 0)
		return "interval was less than 0";
	if (in.timeout < 0)
		return "timeout was less than 0";
	if (in.initial < 0)
		return "initial was less than 0";
	if (url != nullptr && !url_is_clean(url))
		return "invalid character in url";

	auto *e = static_cast<struct dyn_probe_entry *>(calloc(1, sizeof(struct dyn_probe_entry)));
	ZAS_check_nonzero(e);
	e->magic = DYN_PROBE_ENTRY_MAGIC;
	e->p.magic = ZRT_BACKEND_PROBE_MAGIC;
	if (url != nullptr) {
		e->url_buf = copy_text(url);
		e->p.url = e->url_buf;
	} else {
		e->request_buf = copy_text(request);
		e->p.request = e->request_buf;
	}
	e->p.exp_status = static_cast<unsigned>(expected);
	e->p.window = static_cast<unsigned>(in.window);
	e->p.threshold = static_cast<unsigned>(in.threshold);
	e->p.timeout = in.timeout;
	e->p.interval = in.interval;
	e->p.initial = static_cast<unsigned>(in.initial);
	e->p.exp_close = in.expect_close ? 1 : 0;
	e->p.tcponly = 0;
	*out = e;
	return nullptr;
}

// Appends pieces to a workspace reservation; `at` becomes NULL once one does not fit.
struct TextWriter {
	char *at;
	char *end;
	void put(const char *s)
	{
		const size_t n = strlen(s);
		if (at == nullptr || static_cast<size_t>(end - at) < n + 1) {
			at = nullptr;
			return;
		}
		memcpy(at, s, n);
		at += n;
	}
};

// "GET <url> HTTP/1.1", each non-empty header and an empty line, each ended by CR LF, on
// the workspace; NULL, with the workspace marked overflowed, when it does not fit. Written
// piece by piece rather than formatted: this runs on the request path for every call.
const char *request_text(struct ws *ws, const char *url, const char *const (&headers)[10])
{
	const unsigned room = WS_ReserveAll(ws);
	char *start = static_cast<char *>(WS_Front(ws));
	TextWriter w{start, start + room};
	w.put("GET ");
	w.put(url);
	w.put(" HTTP/1.1\r\n");
	for (const char *h : headers) {
		if (h != nullptr && h[0] != '\0') {
			w.put(h);
			w.put("\r\n");
		}
	}
	w.put("\r\n");
	if (w.at == nullptr) {
		WS_Release(ws, 0);
		WS_MarkOverflow(ws);
		return nullptr;
	}
	*w.at = '\0';
	WS_Release(ws, static_cast<unsigned>(w.at - start) + 1);
	return start;
}

void log_error(ZRT_CTX ctx, const char *error)
{
	char text[128];
	snprintf(text, sizeof text, "dyn_probe: Error, %s", error);
	utils_log(ctx, SLT_ZCL_Error, text);
}

void read_lock(struct zmod_utils_dyn_probe *dp)
{
	ZAS_assert_text(pthread_rwlock_rdlock(&dp->rwlock) == 0, "pthread_rwlock_rdlock failed");
}

void write_lock(struct zmod_utils_dyn_probe *dp)
{
	ZAS_assert_text(pthread_rwlock_wrlock(&dp->rwlock) == 0, "pthread_rwlock_wrlock failed");
}

void unlock(struct zmod_utils_dyn_probe *dp)
{
	ZAS_assert_text(pthread_rwlock_unlock(&dp->rwlock) == 0, "pthread_rwlock_unlock failed");
}

}  // namespace

ZCL_VOID zmod_dyn_probe__init(ZRT_CTX ctx, struct zmod_utils_dyn_probe **dpp, const char *name,
			      struct zmod_dyn_probe__init_arg *args)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(dpp);
	ZAS_assert_text(*dpp == nullptr, "a dyn_probe made once");
	(void)name;
	Settings s{};
	s.url = args->valid_url ? args->url : nullptr;
	s.request = args->valid_request ? args->request : nullptr;
	s.tcponly = args->valid_tcponly && args->tcponly;
	s.expected_response = args->valid_expected_response ? args->expected_response : 0;
	s.timeout = args->valid_timeout ? args->timeout : 0;
	s.interval = args->valid_interval ? args->interval : 0;
	s.initial = args->valid_initial ? args->initial : 0;
	s.window = args->valid_window ? args->window : 0;
	s.threshold = args->valid_threshold ? args->threshold : 0;
	s.expect_close = args->valid_expect_close && args->expect_close;

	struct dyn_probe_entry *main_entry;
	if (const char *error = dyn_probe_entry_alloc(s, &main_entry)) {
		ZRT_fail(ctx, "dyn_probe: Error, %s", error);
		return;
	}
	auto *dp = static_cast<struct zmod_utils_dyn_probe *>(
	    calloc(1, sizeof(struct zmod_utils_dyn_probe)));
	ZAS_check_nonzero(dp);
	dp->magic = ZMOD_UTILS_DYN_PROBE_MAGIC;
	ZAS_assert_text(pthread_rwlock_init(&dp->rwlock, nullptr) == 0,
			"pthread_rwlock_init failed");
	dp->dp_main = main_entry;
	dp->n_entry = 0;
	*dpp = dp;
}

ZCL_VOID zmod_dyn_probe__fini(struct zmod_utils_dyn_probe **dpp)
{
	ZAS_check_nonzero(dpp);
	struct zmod_utils_dyn_probe *dp = *dpp;
	*dpp = nullptr;
	if (dp == nullptr)
		return;
	ZAS_check_obj(dp, ZMOD_UTILS_DYN_PROBE_MAGIC);
	while (dp->tree != nullptr) {
		struct dyn_probe_entry *e = EntryTree::min(dp->tree);
		EntryTree::remove(dp->tree, e);
		ZAS_assert(dp->n_entry > 0);
		dp->n_entry--;
		free_entry(e);
	}
	ZAS_assert(dp->n_entry == 0);
	free_entry(dp->dp_main);
	ZAS_assert_text(pthread_rwlock_destroy(&dp->rwlock) == 0, "pthread_rwlock_destroy failed");
	dp->magic = 0;
	free(dp);
}

ZCL_PROBE zmod_dyn_probe_probe(ZRT_CTX ctx, struct zmod_utils_dyn_probe *dp)
{
	(void)ctx;
	ZAS_check_obj(dp, ZMOD_UTILS_DYN_PROBE_MAGIC);
	return &dp->dp_main->p;
}

ZCL_PROBE zmod_dyn_probe_probe_custom(ZRT_CTX ctx, struct zmod_utils_dyn_probe *dp,
				      struct zmod_dyn_probe_probe_custom_arg *args)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_obj(dp, ZMOD_UTILS_DYN_PROBE_MAGIC);
	const struct zrt_backend_probe *main_probe = &dp->dp_main->p;
	if (args->url == nullptr || args->url[0] == '\0')
		return main_probe;
	const char *const headers[] = {
	    args->valid_header1 ? args->header1 : nullptr,
	    args->valid_header2 ? args->header2 : nullptr,
	    args->valid_header3 ? args->header3 : nullptr,
	    args->valid_header4 ? args->header4 : nullptr,
	    args->valid_header5 ? args->header5 : nullptr,
	    args->valid_header6 ? args->header6 : nullptr,
	    args->valid_header7 ? args->header7 : nullptr,
	    args->valid_header8 ? args->header8 : nullptr,
	    args->valid_header9 ? args->header9 : nullptr,
	    args->valid_header10 ? args->header10 : nullptr,
	};
	if (!url_is_clean(args->url)) {
		log_error(ctx, "invalid character in url");
		return main_probe;
	}
	for (const char *h : headers) {
		if (h != nullptr && !header_is_clean(h)) {
			log_error(ctx, "invalid character in header");
			return main_probe;
		}
	}

	const char *text = request_text(ctx->ws, args->url, headers);
	if (text == nullptr)
		return main_probe;

	read_lock(dp);
	struct dyn_probe_entry *e = EntryTree::find(dp->tree, &text);
	const bool full = e == nullptr && dp->n_entry >= kDynProbeMaxCustom;
	unlock(dp);
	if (e != nullptr) {
		utils_log(ctx, SLT_ZCL_Log, "dyn_probe: Reused custom probe");
		return &e->p;
	}
	if (full) {
		log_error(ctx, "too many custom probes");
		return main_probe;
	}

	const struct zrt_backend_probe &m = dp->dp_main->p;
	Settings s{};
	s.request = text;
	s.expected_response = m.exp_status;
	s.timeout = m.timeout;
	s.interval = m.interval;
	s.initial = m.initial;
	s.window = m.window;
	s.threshold = m.threshold;
	s.expect_close = m.exp_close != 0;
	struct dyn_probe_entry *made;
	if (const char *error = dyn_probe_entry_alloc(s, &made)) {
		log_error(ctx, error);
		return main_probe;
	}

	// Another task may have made the same text, or the last free place, meanwhile.
	write_lock(dp);
	e = EntryTree::find(dp->tree, &text);
	const char *outcome;
	if (e != nullptr) {
		outcome = "dyn_probe: Reused custom probe";
	} else if (dp->n_entry >= kDynProbeMaxCustom) {
		outcome = nullptr;
	} else {
		ZAS_assert(EntryTree::insert(dp->tree, made) == nullptr);
		dp->n_entry++;
		e = made;
		made = nullptr;
		outcome = "dyn_probe: Created new probe";
	}
	unlock(dp);
	if (made != nullptr)
		free_entry(made);
	if (outcome == nullptr) {
		log_error(ctx, "too many custom probes");
		return main_probe;
	}
	utils_log(ctx, SLT_ZCL_Log, outcome);
	return &e->p;
}
