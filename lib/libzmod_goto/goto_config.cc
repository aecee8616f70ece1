// A domain's configuration: the host string parsed into host, port and host header, and
// the order that makes equal configurations one cached domain.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "goto.h"
#include "zeltrop/zas.h"

namespace {

// Turns a host string into the host, port and host header that a configuration owns, and orders
// configurations so that the domain set treats equal ones as one domain. Parsing settles the TLS
// flags first, since the default port depends on them, and comparison then works on the parsed
// fields. Two small helpers build a context for calls off a task and write the module's log lines.
char *Copy(const char *s)
{
	char *c = strdup(s);
	ZAS_check_nonzero(c);
	return c;
}

// The old value must be null or heap memory, so a configuration has to start with its strings
// zeroed.
void Replace(char **field, char *value)
{
	free(*field);
	*field = value;
}

// Compares rather than subtracts, because an unsigned difference such as 0 - 1 would wrap to a
// large positive value.
template <typename T>
int Order(T a, T b)
{
	return a < b ? -1 : (a > b ? 1 : 0);
}

// Durations may come from run-time text that is no number. A NaN is neither less nor
// greater than anything, so by value alone it would equal every duration and the cached
// domains would have no consistent order; it sorts after every number instead.
int OrderDuration(double a, double b)
{
	const bool a_nan = std::isnan(a), b_nan = std::isnan(b);
	// Two NaNs compare equal here, so a configuration holding one still matches itself.
	if (a_nan || b_nan)
		return Order(a_nan, b_nan);
	return Order(a, b);
}

// An unset text sorts before a set one.
int OrderText(const char *a, const char *b)
{
	if (a == nullptr || b == nullptr)
		return Order(a != nullptr, b != nullptr);
	return strcmp(a, b);
}

}  // namespace

int key_init_backend(struct goto_config *cfg, const char *s, const char *port,
		     const char *host_header)
{
	if (s == nullptr)
		return -1;
	const bool port_given = port != nullptr && *port != '\0';
	const char *scheme_port = nullptr;
	if (strncmp(s, "http://", 7) == 0) {
		cfg->https = 0;
		s += 7;
		scheme_port = port_given ? nullptr : "80";
	} else if (strncmp(s, "https://", 8) == 0) {
		cfg->https |= GOTO_TLS;
		s += 8;
		scheme_port = port_given ? nullptr : "443";
	} else if ((cfg->https & GOTO_TLS) == 0) {
		// Without TLS the other flags mean nothing. Clearing them keeps such configurations equal
		// and lets a nonzero word stand for https.
		cfg->https = 0;
	}

	std::string rest(s, strcspn(s, "/"));
	std::string host = rest;
	std::string string_port;
	bool from_string = false;
	const size_t close = rest.find(']');
	// "[::1]:8080" gives host "::1" and port "8080". Outside brackets the last colon splits off
	// the port, so an IPv6 address with a port needs the brackets.
	if (!rest.empty() && rest[0] == '[' && close != std::string::npos) {
		host = rest.substr(1, close - 1);
		if (rest.size() > close + 2 && rest[close + 1] == ':') {
			string_port = rest.substr(close + 2);
			from_string = true;
		}
	} else {
		const size_t colon = rest.rfind(':');
		if (colon != std::string::npos) {
			host = rest.substr(0, colon);
			string_port = rest.substr(colon + 1);
			from_string = true;
		}
	}

	Replace(&cfg->host, Copy(host.c_str()));
	Replace(&cfg->hosthdr,
		host_header != nullptr && *host_header != '\0' ? Copy(host_header) : nullptr);
	const char *chosen = from_string       ? string_port.c_str()
			     : scheme_port     ? scheme_port
			     : port_given      ? port
			     : cfg->https != 0 ? "443"
					       : "80";
	Replace(&cfg->port, Copy(chosen));
	return 0;
}

// Only the strings are owned; the rules, probe and ACL are left alone. Nulling the pointers makes
// a second call harmless.
void goto_config_free(struct goto_config *cfg)
{
	free(cfg->host);
	free(cfg->port);
	free(cfg->hosthdr);
	free(cfg->certificate);
	free(cfg->extra_string);
	cfg->host = cfg->port = cfg->hosthdr = cfg->certificate = cfg->extra_string = nullptr;
}

const char *goto_scheme(const struct goto_config *cfg)
{
	return cfg->https != 0 ? "https" : "http";
}

// The first difference decides. Probes and ACLs count by address, not content. A field added to
// the configuration must be compared here too, or domains that differ only in it would share one
// entry.
int cmp_be(const struct goto_config *a, const struct goto_config *b)
{
	int r;
	if ((r = Order(a->af, b->af)) != 0 || (r = Order(a->https, b->https)) != 0 ||
	    (r = OrderDuration(a->connect_timeout, b->connect_timeout)) != 0 ||
	    (r = OrderDuration(a->first_byte_timeout, b->first_byte_timeout)) != 0 ||
	    (r = OrderDuration(a->between_bytes_timeout, b->between_bytes_timeout)) != 0 ||
	    (r = OrderDuration(a->last_byte_timeout, b->last_byte_timeout)) != 0 ||
	    (r = Order(a->max_connections, b->max_connections)) != 0 ||
	    (r = Order(reinterpret_cast<uintptr_t>(a->probe),
		       reinterpret_cast<uintptr_t>(b->probe))) != 0 ||
	    (r = Order(reinterpret_cast<uintptr_t>(a->acl), reinterpret_cast<uintptr_t>(b->acl))) !=
		0 ||
	    (r = OrderDuration(a->ttl_config, b->ttl_config)) != 0)
		return r;
	const char *const texts[][2] = {
	    {a->host, b->host},
	    {a->port, b->port},
	    {a->hosthdr, b->hosthdr},
	    {a->ttl_rule, b->ttl_rule},
	    {a->ignore_update, b->ignore_update},
	    {a->certificate, b->certificate},
	    {a->port_rule, b->port_rule},
	    {a->extra_string, b->extra_string},
	};
	for (const auto &t : texts)
		if ((r = OrderText(t[0], t[1])) != 0)
			return r;
	return 0;
}

// The set relies on this order, so the configuration of a domain must not change while it is in
// the tree.
bool goto_domain_less::operator()(const struct goto_domain *a, const struct goto_domain *b) const
{
	return cmp_be(&a->cfg, &b->cfg) < 0;
}

// The zeroed log pointer makes goto_log fall back to the global log.
struct zrt_ctx goto_bare_ctx(struct zcl *zcl)
{
	struct zrt_ctx ctx;
	memset(&ctx, 0, sizeof ctx);
	ctx.magic = ZRT_CTX_MAGIC;
	ctx.zcl = zcl;
	return ctx;
}

void goto_log(ZRT_CTX ctx, const char *fmt, ...)
{
	char *text = nullptr;
	va_list ap;
	va_start(ap, fmt);
	// The message is formatted first and then passed as an argument to "%s", so a percent sign in
	// it is not read as a format.
	const int n = vasprintf(&text, fmt, ap);
	va_end(ap);
	ZAS_assert_text(n >= 0, "vasprintf");
	if (ctx != nullptr && ctx->zsl != nullptr)
		ZSLb(ctx->zsl, SLT_ZCL_Log, "zmod-goto: %s", text);
	else
		ZSL(SLT_ZCL_Log, 0, "zmod-goto: %s", text);
	free(text);
}
