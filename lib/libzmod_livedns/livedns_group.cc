// DNS groups: the dns_group object, the program defaults and the ENUM translation.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "livedns.h"
#include "zeltrop/zas.h"

namespace {

// Turns ZCL calls into configuration calls on the asynchronous DNS library, for one named group or
// for the defaults of a whole program. A group setter checks its argument, fills a GroupConfig
// with the single setting it changes and ends in ConfigureGroup, the one place that calls
// ADNS_config and records the TLS flag. Default setters take the same checks and records but end
// in DefaultConfig, which needs no group and no lock. The tag made at construction names the group
// in library calls, so it is registered before any configuration and withdrawn before its memory
// goes.
struct EnumValue {
	const char *text;
	int value;
};

// Compares addresses, not characters: an ENUM value arrives as the module's own zmod_enum_
// pointer, so an equal text stored elsewhere would not match. A value missing from the table ends
// in the assertion, so a value added to a setting needs its table entry too.
int Translate(ZCL_ENUM e, std::initializer_list<EnumValue> table)
{
	for (const EnumValue &v : table)
		if (e == v.text)
			return v.value;
	ZAS_assert_text(false, "an ENUM value of the setting");
	return 0;
}

struct zmod_livedns_dns_group *GroupOf(struct zmod_livedns_dns_group *g)
{
	ZAS_check_obj(g, LIVEDNS_DNS_GROUP_MAGIC);
	return g;
}

// Everything a setter does not change is none, 0 or UNSET: the library keeps its own.
struct GroupConfig {
	const char *host = nullptr;
	const char *port = nullptr;
	double ttl = 0;
	const struct adns_rules *rules = nullptr;
	const struct endpoint_hints *hints = nullptr;
	enum endpoint_ssl_verify_peer verify = ENDPOINT_SSL_VERIFY_PEER_UNSET;
};

// config_mtx held. A refused call leaves the library's flag as it was (it stops before
// the flag), so only an accepted one is recorded.
void ConfigureGroup(ZRT_CTX ctx, struct zmod_livedns_dns_group *g, const GroupConfig &c,
		    uint32_t is_ssl)
{
	// Fields left at their defaults go out as they are, which the library takes as no change; only
	// the TLS flag has no such neutral value and must be right in each call.
	const enum adns_err err =
	    ADNS_config(g->tag, g->zcl, c.host, c.port, c.ttl, c.rules, c.hints, is_ssl, c.verify);
	if (err != ADNS_ERR_NONE) {
		ZRT_fail(ctx, "zmod_livedns: dns_group configuration failed (%s)", ADNS_err(err));
		return;
	}
	g->is_ssl.store(is_ssl);
}

// A setter that leaves the TLS flag as the group last had it.
void ConfigureKeepingTls(ZRT_CTX ctx, struct zmod_livedns_dns_group *g, const GroupConfig &c)
{
	std::lock_guard<std::mutex> lock(g->config_mtx);
	// For example, once a host has been accepted with flag 1, a TTL of 30 goes out with flag 1
	// again. After a port setter has recorded 0, the same TTL goes out with 0.
	ConfigureGroup(ctx, g, c, g->is_ssl.load());
}

// The text may carry host, port and scheme, so one call can set all three, and the flag comes from
// the text and not from the group. This is also the only path that passes on ssl_verify_peer: a
// group built without a host keeps that choice until its host is set.
void ConfigureHost(ZRT_CTX ctx, struct zmod_livedns_dns_group *g, const char *text)
{
	char *host = nullptr, *port = nullptr;
	uint32_t is_ssl = 0;
	endpoint_parse_host(text, &host, &port, &is_ssl);
	GroupConfig c;
	c.host = host;
	c.port = port;
	c.verify = g->ssl_verify_peer;
	{
		// Parsing works on locals, so the lock is needed only from here, and the block ends it
		// before the two strings are freed.
		std::lock_guard<std::mutex> lock(g->config_mtx);
		ConfigureGroup(ctx, g, c, is_ssl);
	}
	// The parsed strings belong to this function and are freed whether or not the library took the
	// call; free accepts the null of a part that was not set.
	free(host);
	free(port);
}

// Defaults are keyed by the calling program alone: there is no tag, no TLS flag to preserve and
// nothing of a group to lock. Callers pass null or 0 for what they do not set, as in GroupConfig.
void DefaultConfig(ZRT_CTX ctx, const char *port, double ttl, const struct adns_rules *rules,
		   const struct endpoint_hints *hints)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(ctx->zcl);
	const enum adns_err err = ADNS_config_default(ctx->zcl, port, ttl, rules, hints);
	if (err != ADNS_ERR_NONE)
		ZRT_fail(ctx, "zmod_livedns: Default configuration failed (%s)", ADNS_err(err));
}

bool TtlOk(ZRT_CTX ctx, ZCL_DURATION ttl)
{
	// Exactly 1.0 passes and 0.5 fails the task. The bound also keeps 0 out, which further down
	// means that the TTL is not being changed, so a zero from ZCL would otherwise be dropped
	// without a word.
	if (ttl < 1.0) {
		ZRT_fail(ctx, "zmod_livedns: ttl must be >= 1s");
		return false;
	}
	return true;
}

// Runs before translation, because Translate would answer a null with its assertion; here it only
// fails the task.
bool RuleOk(ZRT_CTX ctx, ZCL_ENUM rule)
{
	if (rule == nullptr || *rule == '\0') {
		ZRT_fail(ctx, "zmod_livedns: rule was empty");
		return false;
	}
	return true;
}

// All fields zero except the magic, so that a setter can fill in one rule and leave the others
// unset. NoHints does the same for the backend and probe templates.
struct adns_rules NoRules()
{
	struct adns_rules r;
	memset(&r, 0, sizeof r);
	r.magic = ADNS_RULES_MAGIC;
	return r;
}

struct endpoint_hints NoHints()
{
	struct endpoint_hints h;
	memset(&h, 0, sizeof h);
	h.magic = ENDPOINT_HINTS_MAGIC;
	return h;
}

// Hints holding a copy of a plain backend's record; false (reported) for anything else.
bool BackendHints(ZRT_CTX ctx, ZCL_BACKEND be, struct endpoint_hints *h)
{
	if (be == nullptr) {
		ZRT_fail(ctx, "zmod_livedns: backend was empty");
		return false;
	}
	ZAS_check_obj(be, DIRECTOR_MAGIC);
	// A director with a resolve function chooses among others, and its priv is not a backend
	// record. This test must come before the cast below, which is valid only for a plain backend;
	// the magic check then confirms the type.
	if (be->resolve != nullptr || be->priv == nullptr) {
		ZRT_fail(ctx, "zmod_livedns: only ZCL backends can be used as a backend template");
		return false;
	}
	const auto *rec = static_cast<const struct backend *>(be->priv);
	ZAS_check_obj(rec, BACKEND_MAGIC);
	*h = NoHints();
	h->backend = *rec;
	return true;
}

// As in BackendHints, h is written only on success. Callers leave it uninitialised and must return
// on false without reading it.
bool ProbeHints(ZRT_CTX ctx, ZCL_PROBE probe, struct endpoint_hints *h)
{
	if (probe == nullptr) {
		ZRT_fail(ctx, "zmod_livedns: probe was empty");
		return false;
	}
	ZAS_check_obj(probe, ZRT_BACKEND_PROBE_MAGIC);
	*h = NoHints();
	h->probe = *probe;
	return true;
}

}  // namespace

// Each setting has its own table since they share ENUM texts: zmod_enum_auto stands for
// ADNS_IPV_AUTO here, but for ADNS_MODE_AUTO and ADNS_NSSWITCH_AUTO in the mode and nsswitch
// tables.
int livedns_ipv_rule(ZCL_ENUM e)
{
	return Translate(e, {{zmod_enum_auto, ADNS_IPV_AUTO},
			     {zmod_enum_ipv4, ADNS_IPV_IPV4},
			     {zmod_enum_ipv6, ADNS_IPV_IPV6},
			     {zmod_enum_all, ADNS_IPV_ALL}});
}

int livedns_ttl_rule(ZCL_ENUM e)
{
	return Translate(e, {{zmod_enum_force, ADNS_TTL_FORCE},
			     {zmod_enum_abide, ADNS_TTL_ABIDE},
			     {zmod_enum_morethan, ADNS_TTL_MORETHAN},
			     {zmod_enum_lessthan, ADNS_TTL_LESSTHAN}});
}

int livedns_port_rule(ZCL_ENUM e)
{
	return Translate(e,
			 {{zmod_enum_abide, ADNS_PORT_ABIDE}, {zmod_enum_force, ADNS_PORT_FORCE}});
}

int livedns_mode_rule(ZCL_ENUM e)
{
	return Translate(e, {{zmod_enum_auto, ADNS_MODE_AUTO},
			     {zmod_enum_host, ADNS_MODE_HOST},
			     {zmod_enum_dns, ADNS_MODE_DNS},
			     {zmod_enum_srv, ADNS_MODE_SRV}});
}

int livedns_update_rule(ZCL_ENUM e)
{
	return Translate(e, {{zmod_enum_always, ADNS_UPDATE_ALWAYS},
			     {zmod_enum_ignore_empty, ADNS_UPDATE_IGNORE_EMPTY},
			     {zmod_enum_ignore_error, ADNS_UPDATE_IGNORE_ERROR}});
}

int livedns_nsswitch_rule(ZCL_ENUM e)
{
	return Translate(e, {{zmod_enum_auto, ADNS_NSSWITCH_AUTO},
			     {zmod_enum_dns_only, ADNS_NSSWITCH_DNS_ONLY},
			     {zmod_enum_dns_first, ADNS_NSSWITCH_DNS_FIRST},
			     {zmod_enum_files_only, ADNS_NSSWITCH_FILES_ONLY},
			     {zmod_enum_files_first, ADNS_NSSWITCH_FILES_FIRST}});
}

int livedns_hash_rule(ZCL_ENUM e)
{
	return Translate(
	    e, {{zmod_enum_socket, ADNS_HASH_SOCKET}, {zmod_enum_service, ADNS_HASH_SERVICE}});
}

int livedns_layer(ZCL_ENUM e)
{
	return Translate(e, {{zmod_enum_host, ADNS_REFRESH_HOST},
			     {zmod_enum_cache, ADNS_REFRESH_CACHE},
			     {zmod_enum_info, ADNS_REFRESH_INFO}});
}

// One rule setter and its default: the rule record holds only the translated field.
#define LIVEDNS_RULE(name, field, type, translate)                                                 \
	extern "C" ZCL_VOID zmod_dns_group_set_##name(                                             \
	    ZRT_CTX ctx, struct zmod_livedns_dns_group *g, ZCL_ENUM rule)                          \
	{                                                                                          \
		ZAS_check_obj(ctx, ZRT_CTX_MAGIC);                                                 \
		GroupOf(g);                                                                        \
		if (!RuleOk(ctx, rule))                                                            \
			return;                                                                    \
		struct adns_rules r = NoRules();                                                   \
		r.field = static_cast<type>(translate(rule));                                      \
		GroupConfig c;                                                                     \
		c.rules = &r;                                                                      \
		ConfigureKeepingTls(ctx, g, c);                                                    \
	}                                                                                          \
	extern "C" ZCL_VOID zmod_set_default_##name(ZRT_CTX ctx, ZCL_ENUM rule)                    \
	{                                                                                          \
		if (!RuleOk(ctx, rule))                                                            \
			return;                                                                    \
		struct adns_rules r = NoRules();                                                   \
		r.field = static_cast<type>(translate(rule));                                      \
		DefaultConfig(ctx, nullptr, 0, &r, nullptr);                                       \
	}

// This line defines zmod_dns_group_set_ipv_rule and zmod_set_default_ipv_rule. Called with
// zmod_enum_ipv4, both build a record whose ipv is ADNS_IPV_IPV4 and whose other rules are zero;
// the first sends it to the group with its recorded TLS flag, the second to the program's
// defaults.
LIVEDNS_RULE(ipv_rule, ipv, enum adns_ipv_rule, livedns_ipv_rule)
LIVEDNS_RULE(ttl_rule, ttl, enum adns_ttl_rule, livedns_ttl_rule)
LIVEDNS_RULE(port_rule, port, enum adns_port_rule, livedns_port_rule)
LIVEDNS_RULE(mode_rule, mode, enum adns_mode_rule, livedns_mode_rule)
LIVEDNS_RULE(update_rule, update, enum adns_update_rule, livedns_update_rule)
LIVEDNS_RULE(nsswitch_rule, nsswitch, enum adns_nsswitch_rule, livedns_nsswitch_rule)
LIVEDNS_RULE(hash_rule, hash, enum adns_hash_rule, livedns_hash_rule)

extern "C" {

// Passes each event on with its program, as the library keeps its state per program, and returns 0
// so that the event is accepted.
int zmod_event(ZRT_CTX ctx, struct zmod_priv *priv, enum zcl_event_e event)
{
	(void)priv;
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(ctx->zcl);
	ADNS_event(ctx->zcl, event);
	return 0;
}

void zmod_dns_group__init(ZRT_CTX ctx, struct zmod_livedns_dns_group **gp, const char *zcl_name,
			  struct zmod_dns_group__init_arg *args)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(ctx->zcl);
	ZAS_check_nonzero(gp);
	ZAS_check_zero(*gp);
	ZAS_check_nonzero(zcl_name);
	ZAS_check_nonzero(args);
	auto *g = new struct zmod_livedns_dns_group();
	g->magic = LIVEDNS_DNS_GROUP_MAGIC;
	// The name "grp" gives 5 + 3 + 1 = 9 bytes: the tag "ADNS:grp" and its terminating zero.
	const size_t len = strlen("ADNS:") + strlen(zcl_name) + 1;
	g->tag = static_cast<char *>(malloc(len));
	ZAS_check_nonzero(g->tag);
	snprintf(g->tag, len, "%s:%s", "ADNS", zcl_name);
	g->zcl = ctx->zcl;
	*gp = g;
	// The object is handed out before this call, so a failure here still leaves the caller a group
	// that fini can release. The tag has to be known to the library before ConfigureHost below
	// uses it.
	const enum adns_err err = ADNS_tag(g->tag, g->zcl);
	if (err != ADNS_ERR_NONE) {
		ZRT_fail(ctx, "zmod_livedns: dns_group configuration failed (%s)", ADNS_err(err));
		return;
	}
	// Three outcomes, not two: an argument left out gives UNSET, which differs from an explicit
	// false. It must be settled before the host, since ConfigureHost reads it.
	if (args->valid_ssl_verify_peer)
		g->ssl_verify_peer = args->ssl_verify_peer ? ENDPOINT_SSL_VERIFY_PEER_TRUE
							   : ENDPOINT_SSL_VERIFY_PEER_FALSE;
	else
		g->ssl_verify_peer = ENDPOINT_SSL_VERIFY_PEER_UNSET;
	if (args->valid_host && args->host != nullptr && *args->host != '\0')
		ConfigureHost(ctx, g, args->host);
}

void zmod_dns_group__fini(struct zmod_livedns_dns_group **gp)
{
	ZAS_check_nonzero(gp);
	struct zmod_livedns_dns_group *g = *gp;
	*gp = nullptr;
	GroupOf(g);
	// The library is given the tag by pointer, so it is withdrawn while the string is still
	// allocated. There is no context here, hence the program saved at construction.
	ADNS_untag(g->tag, g->zcl);
	free(g->tag);
	g->magic = 0;
	delete g;
}

ZCL_VOID zmod_dns_group_set_host(ZRT_CTX ctx, struct zmod_livedns_dns_group *g, ZCL_STRING host)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	GroupOf(g);
	if (host == nullptr || *host == '\0') {
		ZRT_fail(ctx, "zmod_livedns: host was empty");
		return;
	}
	ConfigureHost(ctx, g, host);
}

ZCL_VOID zmod_dns_group_set_port(ZRT_CTX ctx, struct zmod_livedns_dns_group *g, ZCL_STRING port)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	GroupOf(g);
	if (port == nullptr || *port == '\0') {
		ZRT_fail(ctx, "zmod_livedns: port was empty");
		return;
	}
	// A port of its own leaves the scheme's TLS behind.
	GroupConfig c;
	c.port = port;
	std::lock_guard<std::mutex> lock(g->config_mtx);
	// Passes 0 instead of the recorded flag, and once accepted that 0 is what later TTL, rule and
	// template calls repeat.
	ConfigureGroup(ctx, g, c, 0);
}

ZCL_VOID zmod_dns_group_set_ttl(ZRT_CTX ctx, struct zmod_livedns_dns_group *g, ZCL_DURATION ttl)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	GroupOf(g);
	if (!TtlOk(ctx, ttl))
		return;
	GroupConfig c;
	c.ttl = ttl;
	ConfigureKeepingTls(ctx, g, c);
}

ZCL_VOID zmod_dns_group_set_backend_template(ZRT_CTX ctx, struct zmod_livedns_dns_group *g,
					     ZCL_BACKEND backend)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	GroupOf(g);
	struct endpoint_hints h;
	if (!BackendHints(ctx, backend, &h))
		return;
	GroupConfig c;
	c.hints = &h;
	ConfigureKeepingTls(ctx, g, c);
}

ZCL_VOID zmod_dns_group_set_probe_template(ZRT_CTX ctx, struct zmod_livedns_dns_group *g,
					   ZCL_PROBE probe)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	GroupOf(g);
	struct endpoint_hints h;
	if (!ProbeHints(ctx, probe, &h))
		return;
	GroupConfig c;
	c.hints = &h;
	ConfigureKeepingTls(ctx, g, c);
}

// Takes no config_mtx: it reads only the tag and the program, which stay fixed from construction
// to fini.
ZCL_VOID zmod_dns_group_refresh(ZRT_CTX ctx, struct zmod_livedns_dns_group *g, ZCL_ENUM layer,
				ZCL_BOOL wait)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	GroupOf(g);
	// A null layer is caught here for the same reason as in RuleOk: the translation would assert.
	if (layer == nullptr) {
		ZRT_fail(ctx, "zmod_livedns: layer was empty");
		return;
	}
	const enum adns_err err =
	    ADNS_refresh(g->tag, g->zcl, static_cast<enum adns_refresh_layer>(livedns_layer(layer)),
			 wait ? 1 : 0);
	if (err != ADNS_ERR_NONE)
		ZRT_fail(ctx, "zmod_livedns: dns_group refresh failed");
}

ZCL_STRING zmod_dns_group_get_tag(ZRT_CTX ctx, struct zmod_livedns_dns_group *g)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	GroupOf(g);
	// The copy lives in the task's workspace, so the caller neither frees it nor depends on the
	// group's own string. With the workspace full the task fails and the result is null.
	auto *copy = static_cast<char *>(WS_Copy(ctx->ws, g->tag, -1));
	if (copy == nullptr)
		ZRT_fail(ctx, "zmod_livedns: out of workspace");
	return copy;
}

ZCL_VOID zmod_set_default_port(ZRT_CTX ctx, ZCL_STRING port)
{
	if (port == nullptr || *port == '\0') {
		ZRT_fail(ctx, "zmod_livedns: port was empty");
		return;
	}
	// The 0 is the neutral TTL, so the default TTL is not touched.
	DefaultConfig(ctx, port, 0, nullptr, nullptr);
}

ZCL_VOID zmod_set_default_ttl(ZRT_CTX ctx, ZCL_DURATION ttl)
{
	if (!TtlOk(ctx, ttl))
		return;
	DefaultConfig(ctx, nullptr, ttl, nullptr, nullptr);
}

ZCL_VOID zmod_set_default_backend_template(ZRT_CTX ctx, ZCL_BACKEND backend)
{
	struct endpoint_hints h;
	if (!BackendHints(ctx, backend, &h))
		return;
	DefaultConfig(ctx, nullptr, 0, nullptr, &h);
}

ZCL_VOID zmod_set_default_probe_template(ZRT_CTX ctx, ZCL_PROBE probe)
{
	struct endpoint_hints h;
	if (!ProbeHints(ctx, probe, &h))
		return;
	DefaultConfig(ctx, nullptr, 0, nullptr, &h);
}

}  // extern "C"
