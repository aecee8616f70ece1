/*
 * Credentials from the instance-metadata service: a session token (PUT), the role
 * listing and the role's temporary credentials (GETs carrying the token), renewed by the
 * IAM worker before they expire. The session token, the secret key and the credentials'
 * session token are never logged, and their buffers are wiped before they are freed.
 */
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <cmath>

#include <curl/curl.h>
#include <openssl/crypto.h>

#include "s3_int.h"
#include "zeltrop/zas.h"
#include "zeltrop/ztim.h"
#include "zjson/ztl_json.h"

namespace {

const char kTokenPath[] = "/latest/api/token";
const char kRolePath[] = "/latest/meta-data/iam/security-credentials";
const char kTokenTtlHeader[] = "x-aws-ec2-metadata-token-ttl-seconds: 21600";
const char kImdsTokenHeader[] = "x-aws-ec2-metadata-token";
/* The session token is asked for this long, and renewed this much before it ends. */
const double kTokenLifetime = 21600;
const double kRenewAhead = 300;
const long kTransferTimeoutMs = 2000;
/* No answer of the service comes near this; a longer one is refused, not grown into. */
const size_t kImdsMaxAnswer = 64 * 1024;
const size_t kExpirationMax = 128;

struct imds_expected {
	const char *text;
	size_t len;
};

struct imds_field {
	const char *name;
	imds_expected expected[2];
};

/* Every field must be a non-empty string; where values are listed, one of them. */
const imds_field imds_fields[] = {
    {"Code", {{"Success", 7}, {nullptr, 0}}},
    {"LastUpdated", {{nullptr, 0}, {nullptr, 0}}},
    {"Type", {{"AWS-HMAC", 8}, {nullptr, 0}}},
    {"AccessKeyId", {{nullptr, 0}, {nullptr, 0}}},
    {"SecretAccessKey", {{nullptr, 0}, {nullptr, 0}}},
    {"Token", {{nullptr, 0}, {nullptr, 0}}},
    {"Expiration", {{nullptr, 0}, {nullptr, 0}}},
    {nullptr, {{nullptr, 0}, {nullptr, 0}}},
};

void log_error(const char *fmt, ...) ZT_PRINTF(1, 2);
void log_error(const char *fmt, ...)
{
	char text[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(text, sizeof text, fmt, ap);
	va_end(ap);
	ZSL(SLT_ZCL_Error, 0, "zmod_s3: Error, %s", text);
}

// Texts of the service's answers travel on in header lines of later requests, where a
// line break would start a line of the answer's choosing and a NUL would cut the text.
bool breaks_line(const char *text, size_t len)
{
	for (size_t i = 0; i < len; i++)
		if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0')
			return true;
	return false;
}

const char *param_text(const char *p)
{
	return p != nullptr ? p : "";
}

/* Base address of one of the three requests: one local endpoint each in test mode. */
const char *imds_base(const char *test_url)
{
	if (s3_test_mode())
		return param_text(test_url);
	return param_text(cache_param->s3_imds_url);
}

size_t recv_data_cb(char *ptr, size_t size, size_t nmemb, void *userdata)
{
	auto *sb = static_cast<zsb *>(userdata);
	const size_t n = size * nmemb;
	if (static_cast<size_t>(ZSB_len(sb)) + n > kImdsMaxAnswer)
		return 0;
	ZAS_check_zero(ZSB_bcat(sb, ptr, static_cast<ssize_t>(n)));
	return n;
}

/* An answer's body, wiped when freed: it may hold a token or a secret key. */
struct imds_answer {
	zsb *body = nullptr;
	long status = 0;

	imds_answer()
	{
		body = ZSB_new(nullptr, nullptr, 256, ZSB_GROWABLE);
		ZAS_check_nonzero(body);
	}
	~imds_answer()
	{
		OPENSSL_cleanse(ZSB_data(body), static_cast<size_t>(ZSB_len(body)));
		ZSB_delete(body);
	}
	imds_answer(const imds_answer &) = delete;
	imds_answer &operator=(const imds_answer &) = delete;
	const char *data() const { return ZSB_data(body); }
	size_t len() const { return static_cast<size_t>(ZSB_len(body)); }
};

/*
 * One transfer. False with the failure logged as "<what>: curl error: %s" or
 * "<what>: status code %ld, expected 200"; true with a 200 answer (its body may be
 * empty).
 */
bool imds_request(const char *what, const char *url, const char *header, bool put,
		  imds_answer *answer)
{
	CURL *curl = curl_easy_init();
	ZAS_check_nonzero(curl);
	struct curl_slist *headers = curl_slist_append(nullptr, header);
	ZAS_check_nonzero(headers);
	curl_easy_setopt(curl, CURLOPT_URL, url);
	curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
	curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
	curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
	curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, recv_data_cb);
	curl_easy_setopt(curl, CURLOPT_WRITEDATA, answer->body);
	curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTransferTimeoutMs);
	curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kTransferTimeoutMs);
	if (put)
		curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
	const CURLcode rc = curl_easy_perform(curl);
	if (rc == CURLE_OK)
		curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer->status);
	curl_easy_cleanup(curl);
	curl_slist_free_all(headers);
	ZAS_check_zero(ZSB_finish(answer->body));
	if (rc != CURLE_OK) {
		log_error("%s: curl error: %s", what, curl_easy_strerror(rc));
		return false;
	}
	if (answer->status != 200) {
		log_error("%s: status code %ld, expected 200", what, answer->status);
		return false;
	}
	return true;
}

/* "x-aws-ec2-metadata-token: <token>", wiped by the caller. */
char *token_header(const struct s3_signing_fields *sf)
{
	char *h = nullptr;
	ZAS_check_nonzero(asprintf(&h, "%s: %s", kImdsTokenHeader, param_text(sf->imds_token)) >=
			  0);
	return h;
}

/* A GET carrying the session token; frees `url`. */
bool imds_get(const char *what, char *url, const struct s3_signing_fields *sf, imds_answer *answer)
{
	char *header = token_header(sf);
	const bool ok = imds_request(what, url, header, false, answer);
	free(url);
	s3_free_secret(&header);
	return ok;
}

void fetch_imds_token(struct s3_signing_fields *sf)
{
	char *url = nullptr;
	ZAS_check_nonzero(asprintf(&url, "%s%s", imds_base(cache_param->s3_imds_test_token_url),
				   kTokenPath) >= 0);
	imds_answer answer;
	const bool ok = imds_request("fetch_imds_token", url, kTokenTtlHeader, true, &answer);
	free(url);
	if (!ok)
		return;
	if (answer.len() == 0) {
		log_error("%s", "fetch_imds_token: response vb is empty");
		return;
	}
	if (breaks_line(answer.data(), answer.len())) {
		log_error("%s", "fetch_imds_token: response holds a byte no header may hold");
		return;
	}
	char *token = static_cast<char *>(malloc(answer.len() + 1));
	ZAS_check_nonzero(token);
	memcpy(token, answer.data(), answer.len());
	token[answer.len()] = '\0';
	s3_free_secret(&sf->imds_token);
	sf->imds_token = token;
	sf->imds_token_exp = ZTIM_real() + kTokenLifetime - kRenewAhead;
	ZSL(SLT_ZCL_Log, 0, "zmod_s3: updated imds token for role '%s'", param_text(sf->iam_role));
}

/* 1 with `iam_role` the listing's first line, 0 otherwise. */
int fetch_iam_role(struct s3_signing_fields *sf)
{
	char *url = nullptr;
	ZAS_check_nonzero(
	    asprintf(&url, "%s%s", imds_base(cache_param->s3_imds_test_role_url), kRolePath) >= 0);
	imds_answer answer;
	if (!imds_get("fetch_iam_role", url, sf, &answer))
		return 0;
	const char *body = answer.data();
	const size_t first = strcspn(body, "\n");
	if (answer.len() == 0 || first == 0) {
		log_error("%s", "fetch_iam_role: no IAM role attached to this EC2 instance?");
		return 0;
	}
	ZSL(SLT_Debug, 0, "zmod_s3: fetch_iam_role: response body '%s'", body);
	char *role = strndup(body, first);
	ZAS_check_nonzero(role);
	free(sf->iam_role);
	sf->iam_role = role;
	ZSL(SLT_ZCL_Log, 0, "zmod_s3: fetch_iam_role: using role '%s'", role);
	return 1;
}

bool expected_value(const imds_field &f, const char *v, size_t len)
{
	if (f.expected[0].text == nullptr)
		return true;
	for (const imds_expected &e : f.expected)
		if (e.text != nullptr && e.len == len && strncasecmp(e.text, v, len) == 0)
			return true;
	return false;
}

/* The renewal time of an Expiration value, or NaN when it cannot be used. */
double get_expiration(const char *value, size_t len, double now)
{
	if (len > kExpirationMax - 1) {
		log_error("fetch_iam_secret: bad Expiration '%.*s', too long",
			  static_cast<int>(len), value);
		return std::nan("");
	}
	char buf[kExpirationMax];
	memcpy(buf, value, len);
	buf[len] = '\0';
	if (len > 0 && !isdigit(static_cast<unsigned char>(buf[len - 1])))
		buf[len - 1] = '\0';
	const double exp = ZTIM_parse(buf);
	if (exp == 0) {
		log_error("fetch_iam_secret: could not parse Expiration '%s'", buf);
		return std::nan("");
	}
	if (exp < now) {
		log_error("fetch_iam_secret: not using expired secret, Expiration '%s'", buf);
		return std::nan("");
	}
	const double renew = exp - kRenewAhead;
	if (now > renew)
		ZSL(SLT_ZCL_Log, 0,
		    "zmod_s3: fetch_iam_secret: secret nearly expired, Expiration '%s'", buf);
	return renew;
}

bool check_secret_fields(const ztl_json_object *json)
{
	for (const imds_field *f = imds_fields; f->name != nullptr; f++) {
		size_t len = 0;
		const char *v = get_json_str_p(json, f->name, &len);
		if (v == nullptr || len == 0) {
			log_error("json secret missing field %s", f->name);
			return false;
		}
		if (!expected_value(*f, v, len)) {
			log_error("json secret field %s has unexpected value %.*s", f->name,
				  static_cast<int>(len), v);
			return false;
		}
	}
	// The key id and the token are sent in header lines of every signed request.
	for (const char *name : {"AccessKeyId", "Token"}) {
		size_t len = 0;
		const char *v = get_json_str_p(json, name, &len);
		if (breaks_line(v, len)) {
			log_error("json secret field %s holds a byte no header may hold", name);
			return false;
		}
	}
	return true;
}

void fetch_iam_secret(struct s3_signing_fields *sf, double now)
{
	char *url = nullptr;
	ZAS_check_nonzero(asprintf(&url, "%s%s/%s", imds_base(cache_param->s3_imds_test_creds_url),
				   kRolePath, param_text(sf->iam_role)) >= 0);
	imds_answer answer;
	if (!imds_get("fetch_iam_secret", url, sf, &answer))
		return;
	if (answer.len() == 0) {
		log_error("%s", "fetch_iam_secret: response body is empty");
		return;
	}
	struct s3_iam_secret secret;
	if (!s3_parse_iam_secret(answer.data(), answer.len(), now, &secret))
		return;
	sf_wrlock(sf);
	char *old_kid = sf->key_id, *old_key = sf->key, *old_tok = sf->iam_token;
	sf->iam_secret_exp = secret.exp;
	sf->key_id = secret.key_id;
	sf->key = secret.key;
	sf->iam_token = secret.token;
	sf_unlock(sf);
	free(old_kid);
	s3_free_secret(&old_key);
	s3_free_secret(&old_tok);
	ZSL(SLT_ZCL_Log, 0, "zmod_s3: updated iam secret for role '%s'", param_text(sf->iam_role));
}

}  // namespace

const char *get_json_str_p(const ztl_json_object *json, const char *name, size_t *len)
{
	*len = 0;
	if (name == nullptr || *name == '\0')
		return nullptr;
	const ztl_json_token *root = ztl_json_root_token(json);
	if (root == nullptr || ztl_json_type(root) != ZTL_JSON_TOKEN_OBJECT)
		return nullptr;
	const ztl_json_token *tok = ztl_json_search(json, root, name, strlen(name), 0);
	if (tok == nullptr || ztl_json_type(tok) != ZTL_JSON_TOKEN_STRING)
		return nullptr;
	return ztl_json_string_buf(tok, len, 1);
}

char *dup_json_str(const ztl_json_object *json, const char *name)
{
	size_t len = 0;
	const char *v = get_json_str_p(json, name, &len);
	if (v == nullptr || len == 0)
		return nullptr;
	char *d = static_cast<char *>(malloc(len + 1));
	ZAS_check_nonzero(d);
	memcpy(d, v, len);
	d[len] = '\0';
	return d;
}

bool s3_parse_iam_secret(const char *body, size_t len, double now, struct s3_iam_secret *out)
{
	memset(out, 0, sizeof *out);
	ztl_json_object *json = ztl_json_object_alloc();
	ztl_json_parse_chunk(json, body, len);
	ztl_json_finish(json);
	bool ok = false;
	if (ztl_json_state(json) > ZTL_JSON_OBJECT_DONE) {
		log_error("fetch_iam_secret: error parsing json, state = %ld",
			  static_cast<long>(ztl_json_state(json)));
	} else if (check_secret_fields(json)) {
		size_t exp_len = 0;
		const char *exp = get_json_str_p(json, "Expiration", &exp_len);
		out->exp = get_expiration(exp, exp_len, now);
		if (!std::isnan(out->exp)) {
			out->key_id = dup_json_str(json, "AccessKeyId");
			out->key = dup_json_str(json, "SecretAccessKey");
			out->token = dup_json_str(json, "Token");
			ok = out->key_id != nullptr && out->key != nullptr && out->token != nullptr;
			if (!ok)
				s3_iam_secret_free(out);
		}
	}
	ztl_json_object_free(json);
	return ok;
}

void s3_iam_secret_free(struct s3_iam_secret *s)
{
	free(s->key_id);
	s->key_id = nullptr;
	s3_free_secret(&s->key);
	s3_free_secret(&s->token);
}

void update_iam_secret(struct s3_signing_fields *sf)
{
	ZAS_check_obj(sf, S3_SIGNING_FIELDS_MAGIC);
	const double now = ZTIM_real();
	if (s3_empty(sf->imds_token) || now >= sf->imds_token_exp)
		fetch_imds_token(sf);
	if (s3_empty(sf->imds_token))
		return;
	sf_rdlock(sf);
	const bool fresh = !s3_empty(sf->key) && now < sf->iam_secret_exp;
	sf_unlock(sf);
	if (fresh)
		return;
	fetch_iam_secret(sf, now);
}

void s3_set_iam_role(ZRT_CTX ctx, struct s3_signing_fields *sf, const char *role)
{
	ZAS_check_obj(sf, S3_SIGNING_FIELDS_MAGIC);
	if (!s3_empty(role)) {
		free(sf->iam_role);
		sf->iam_role = s3_dup_or_die(role);
		update_iam_secret(sf);
		return;
	}
	fetch_imds_token(sf);
	if (!s3_empty(sf->imds_token) && fetch_iam_role(sf) == 1) {
		update_iam_secret(sf);
		return;
	}
	ZRT_fail(ctx, "set_iam_role: failed to fetch role from IAM");
}

/* Signing fields of the program in order, while the worker runs. */
void s3_sf_iterate(struct s3_thread *thr,
		   void (*cb)(struct s3_thread *, struct s3_signing_fields *))
{
	struct s3_zcl *zcl = thr->zcl;
	ZAS_check_obj(zcl, S3_ZCL_MAGIC);
	for (uint32_t i = 0; i < zcl->sf_ptr_list.len; i++) {
		if (!thr->run.load())
			return;
		cb(thr, static_cast<struct s3_signing_fields *>(zcl->sf_ptr_list.entries[i]));
	}
}

void s3_iam_handler_cb(struct s3_thread *thr, struct s3_signing_fields *sf)
{
	(void)thr;
	ZAS_check_obj(sf, S3_SIGNING_FIELDS_MAGIC);
	if (!s3_empty(sf->iam_role))
		update_iam_secret(sf);
}

void s3_iam_handler(struct s3_thread *thr)
{
	ZAS_check_obj(thr, S3_THREAD_MAGIC);
	s3_sf_iterate(thr, s3_iam_handler_cb);
}
