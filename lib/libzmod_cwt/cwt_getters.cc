// Claim getters: typed ones with a cache in the token, generic ones by claim name or
// number. They judge nothing: a missing or mistyped claim is logged, kept as the token's
// error and answered with the neutral value.
#include <cstdint>
#include <cstring>

#include "cwt.h"

namespace {

// Reads single claims of an imported token and hands them to the program as ZCL values. The entry
// points at the end differ in cache field, claim number and reader: typed_getter gives the reader
// a field of the token, so a later call can answer without a search, while generic_getter first
// resolves a name or number and gives the reader a local that is dropped afterwards. Both reach
// the token through getter_token, which only peeks at the wallet and neither creates one nor
// clears its errors. A token must therefore have been imported earlier in the task.
void getter_failed(ZRT_CTX ctx, struct token *t, const char *fn, const char *err)
{
	ZSLb(ctx->zsl, SLT_ZCL_Error, "cwt.%s: %s", fn, err);
	// Null comes from callers whose arguments were bad or who found no token. The error is kept as
	// a pointer, so it has to outlive the token, as string literals do.
	if (t != nullptr)
		t->err = err;
}

// The claim's item when it has the reader's type, else the error text.
const char *claim_item(zbor_value *v, const struct token *t, int key, bool (*accepts)(zbor_type))
{
	ZAS_check_obj(t, TOKEN_MAGIC);
	// A miss can leave v unset or holding another claim's value, so its type may be read only
	// after the search succeeded.
	const char *err = cwt_claim_search(v, &t->cwt, key);
	if (err == nullptr && !accepts(v->type))
		err = "Wrong CBOR type for claim";
	return err;
}

bool is_data(zbor_type type)
{
	return type == ZBOR_DATA;
}
bool is_int(zbor_type type)
{
	return type == ZBOR_INT;
}
bool is_text(zbor_type type)
{
	return type == ZBOR_TEXT;
}
// Fractions of a second are allowed in time claims. claim_TIME has to convert each type accepted
// here.
bool is_number(zbor_type type)
{
	return type == ZBOR_INT || type == ZBOR_FLOAT || type == ZBOR_DOUBLE;
}

// The cache is written only when both the search and the allocation succeeded. After an error it
// is still null, so null is returned and the next call tries again.
ZCL_BLOB claim_BLOB(ZRT_CTX ctx, struct token *t, ZCL_BLOB *cache, int key, const char *fn)
{
	if (*cache != nullptr)
		return *cache;
	zbor_value v;
	const char *err = claim_item(&v, t, key, is_data);
	if (err == nullptr) {
		auto *blob =
		    static_cast<struct zmod_priv *>(WS_Alloc(ctx->ws, sizeof(struct zmod_priv)));
		if (blob == nullptr) {
			err = "Out of workspace";
		} else {
			// The bytes stay the token's own, on the workspace for the task.
			blob->priv = const_cast<uint8_t *>(v.val.data.ptr);
			blob->len = static_cast<long>(v.val.data.len);
			// No free function: the blob owns neither its header nor the bytes it points at.
			blob->free = nullptr;
			*cache = blob;
		}
	}
	if (err != nullptr)
		getter_failed(ctx, t, fn, err);
	return *cache;
}

// Zero doubles as "not cached yet", so a claim whose value is 0 is searched again on each call,
// with the same result. An absent claim also gives 0, but leaves an error on the token.
ZCL_INT claim_INT(ZRT_CTX ctx, struct token *t, ZCL_INT *cache, int key, const char *fn)
{
	if (*cache != 0)
		return *cache;
	zbor_value v;
	const char *err = claim_item(&v, t, key, is_int);
	if (err != nullptr)
		getter_failed(ctx, t, fn, err);
	else
		*cache = static_cast<ZCL_INT>(v.val.i64);
	return *cache;
}

// CBOR text has a length and no terminator, hence the copy. An empty text still gets one byte and
// a non-null pointer, which keeps it apart from a missing claim and lets it be cached.
ZCL_STRING claim_STRING(ZRT_CTX ctx, struct token *t, ZCL_STRING *cache, int key, const char *fn)
{
	if (*cache != nullptr)
		return *cache;
	zbor_value v;
	const char *err = claim_item(&v, t, key, is_text);
	if (err == nullptr) {
		// The copy ends at a NUL inside the text, as any C string would.
		const void *nul = memchr(v.val.txt.ptr, '\0', v.val.txt.len);
		const size_t n =
		    nul == nullptr
			? v.val.txt.len
			: static_cast<size_t>(static_cast<const char *>(nul) - v.val.txt.ptr);
		// WS_Alloc takes an unsigned size. Without the test, n = 4294967295 would make n + 1 wrap
		// to 0 in the cast, and the copy would run past the allocation.
		char *s =
		    n + 1 > UINT32_MAX
			? nullptr
			: static_cast<char *>(WS_Alloc(ctx->ws, static_cast<unsigned>(n + 1)));
		if (s == nullptr) {
			err = "Out of workspace";
		} else {
			memcpy(s, v.val.txt.ptr, n);
			s[n] = '\0';
			*cache = s;
		}
	}
	if (err != nullptr)
		getter_failed(ctx, t, fn, err);
	return *cache;
}

// Uses 0.0 as the empty cache, as claim_INT does with 0. The type picks which member of the value
// holds the number, so it must be looked at before the conversion.
ZCL_TIME claim_TIME(ZRT_CTX ctx, struct token *t, ZCL_TIME *cache, int key, const char *fn)
{
	if (*cache != 0.0)
		return *cache;
	zbor_value v;
	const char *err = claim_item(&v, t, key, is_number);
	if (err != nullptr)
		getter_failed(ctx, t, fn, err);
	else
		*cache = v.type == ZBOR_INT     ? static_cast<double>(v.val.i64)
			 : v.type == ZBOR_FLOAT ? static_cast<double>(v.val.f32)
						: v.val.f64;
	return *cache;
}

// The token a getter reads, or NULL after logging why there is none.
struct token *getter_token(ZRT_CTX ctx, struct zmod_priv *slot, char valid_from, const char *from,
			   const char *fn)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	struct token *t;
	// wallet_peek gives null while the task has no wallet. token_search answers that with an
	// error, so t is set whenever err is null.
	const char *err = token_search(&t, wallet_peek(slot), valid_from != 0, from);
	if (err != nullptr) {
		getter_failed(ctx, nullptr, fn, err);
		return nullptr;
	}
	return t;
}

// The claim number of a generic getter's arguments.
const char *claim_resolve(int *key, bool name_given, const char *name, bool key_given,
			  ZCL_INT key_arg)
{
	// The flags, not the values, tell what was given, so a null name that was passed reaches the
	// name check below instead of counting as absent.
	if (name_given && key_given)
		return "Cannot have both claim name and key arguments";
	if (!name_given && !key_given)
		return "Missing both claim name and key arguments";
	// Zero is refused because cwt_claim_search asserts a non-zero key and cwt_claim_key returns 0
	// for an unknown name. Without the range test, 4294967297 would be cut to 1.
	if (key_given) {
		// Claim numbers are 32-bit: a wider key would silently name another claim.
		if (key_arg == 0 || key_arg < INT32_MIN || key_arg > INT32_MAX)
			return "Invalid key argument";
		*key = static_cast<int>(key_arg);
		return nullptr;
	}
	// cwt_claim_key asserts a name that is neither null nor empty, so both have to become ordinary
	// errors here.
	if (name == nullptr || *name == '\0')
		return "Invalid name argument";
	*key = cwt_claim_key(name);
	return *key == 0 ? "Unknown claim name" : nullptr;
}

// The member pointer names the token field that caches the claim. Field and key must belong
// together: once the field is filled, the reader returns it without looking at the key.
template <class T, class Arg>
T typed_getter(ZRT_CTX ctx, Arg *arg, T token::*cache, int key, const char *fn,
	       T (*reader)(ZRT_CTX, struct token *, T *, int, const char *))
{
	ZAS_check_nonzero(arg);
	struct token *t = getter_token(ctx, arg->priv_task, arg->valid_from, arg->from, fn);
	if (t == nullptr)
		return T();
	return reader(ctx, t, &(t->*cache), key, fn);
}

// The cache starts empty in each call, so the claim is searched every time; the key is known only
// at run time, and one claim may be asked for as different types. Blobs and texts are allocated
// anew on the workspace each time.
template <class T, class Arg>
T generic_getter(ZRT_CTX ctx, Arg *arg, const char *fn,
		 T (*reader)(ZRT_CTX, struct token *, T *, int, const char *))
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(arg);
	int key = 0;
	const char *err =
	    claim_resolve(&key, arg->valid_name != 0, arg->name, arg->valid_key != 0, arg->key);
	if (err != nullptr) {
		// Arguments are checked before a token is looked up, so these errors are logged without
		// being kept on a token.
		getter_failed(ctx, nullptr, fn, err);
		return T();
	}
	struct token *t = getter_token(ctx, arg->priv_task, arg->valid_from, arg->from, fn);
	if (t == nullptr)
		return T();
	T uncached = T();
	return reader(ctx, t, &uncached, key, fn);
}

}  // namespace

ZCL_STRING zmod_get_iss(ZRT_CTX ctx, struct zmod_get_iss_arg *arg)
{
	return typed_getter(ctx, arg, &token::claim_iss, CWT_CLAIM_ISS, "get_iss", claim_STRING);
}

ZCL_STRING zmod_get_sub(ZRT_CTX ctx, struct zmod_get_sub_arg *arg)
{
	return typed_getter(ctx, arg, &token::claim_sub, CWT_CLAIM_SUB, "get_sub", claim_STRING);
}

ZCL_TIME zmod_get_exp(ZRT_CTX ctx, struct zmod_get_exp_arg *arg)
{
	return typed_getter(ctx, arg, &token::claim_exp, CWT_CLAIM_EXP, "get_exp", claim_TIME);
}

ZCL_TIME zmod_get_nbf(ZRT_CTX ctx, struct zmod_get_nbf_arg *arg)
{
	return typed_getter(ctx, arg, &token::claim_nbf, CWT_CLAIM_NBF, "get_nbf", claim_TIME);
}

ZCL_TIME zmod_get_iat(ZRT_CTX ctx, struct zmod_get_iat_arg *arg)
{
	return typed_getter(ctx, arg, &token::claim_iat, CWT_CLAIM_IAT, "get_iat", claim_TIME);
}

ZCL_BLOB zmod_get_cti(ZRT_CTX ctx, struct zmod_get_cti_arg *arg)
{
	return typed_getter(ctx, arg, &token::claim_cti, CWT_CLAIM_CTI, "get_cti", claim_BLOB);
}

ZCL_INT zmod_get_catv(ZRT_CTX ctx, struct zmod_get_catv_arg *arg)
{
	return typed_getter(ctx, arg, &token::claim_catv, CWT_CLAIM_CATV, "get_catv", claim_INT);
}

ZCL_BLOB zmod_get_claim_blob(ZRT_CTX ctx, struct zmod_get_claim_blob_arg *arg)
{
	return generic_getter(ctx, arg, "get_claim_blob", claim_BLOB);
}

ZCL_INT zmod_get_claim_int(ZRT_CTX ctx, struct zmod_get_claim_int_arg *arg)
{
	return generic_getter(ctx, arg, "get_claim_int", claim_INT);
}

ZCL_STRING zmod_get_claim_string(ZRT_CTX ctx, struct zmod_get_claim_string_arg *arg)
{
	return generic_getter(ctx, arg, "get_claim_string", claim_STRING);
}

ZCL_TIME zmod_get_claim_time(ZRT_CTX ctx, struct zmod_get_claim_time_arg *arg)
{
	return generic_getter(ctx, arg, "get_claim_time", claim_TIME);
}
